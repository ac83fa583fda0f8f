#!/usr/bin/env python3
"""How many everyday legacy-named archives the kestrum tool lists right, per encoding.

Builds, for every line of tests/data/realistic-names.txt, a zip without the UTF-8 flag and a
ustar tar with bsdtar (hdrcharset=<charset>), lists each with every tool given and prints a table
of rows right per encoding and format. Run by hand, e.g. to compare two builds:

    bench/names_table.py build/tools/kestrum /tmp/old-kestrum
"""
import json
import os
import subprocess
import sys
import tempfile
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ENV = {**os.environ, 'LC_ALL': 'C.UTF-8'}


def rows():
    for line in (ROOT / 'tests/data/realistic-names.txt').read_text().splitlines():
        if line and not line.startswith('#'):
            charset, paths = line.split('\t')
            yield charset, paths.split(' | ')


def main():
    tools = sys.argv[1:] or [str(ROOT / 'build/tools/kestrum')]
    right = defaultdict(lambda: [0] * len(tools))
    total = defaultdict(int)
    with tempfile.TemporaryDirectory() as tmp:
        for n, (charset, paths) in enumerate(rows()):
            src = Path(tmp) / f'src{n}'
            for p in paths:
                (src / p).parent.mkdir(parents=True, exist_ok=True)
                if p.endswith('/'):
                    (src / p).mkdir(exist_ok=True)
                else:
                    (src / p).write_text('x')
            members = sorted({p.split('/')[0] + ('/' if '/' in p else '') for p in paths})
            # bsdtar stores each folder it walks as a member of its own.
            truth = {p.rstrip('/') for p in paths}
            truth |= {'/'.join(p.split('/')[:k]) for p in truth for k in range(1, p.count('/') + 1)}
            truth = sorted(truth)
            for fmt in ('zip', 'ustar'):
                archive = Path(tmp) / f'{n}.{fmt}'
                subprocess.run(['bsdtar', '--format', fmt, '--options', f'{fmt}:hdrcharset={charset}', '-cf', archive,
                                '-C', src, *{m.rstrip('/') for m in members}], check=True, env=ENV)
                total[(charset, fmt)] += 1
                for i, tool in enumerate(tools):
                    out = subprocess.run([tool, 'list', '--json', archive], capture_output=True, text=True, env=ENV)
                    try:
                        listed = sorted(e['path'] for e in json.loads(out.stdout)['entries'])
                    except ValueError:
                        listed = None
                    right[(charset, fmt)][i] += listed == truth
                    if listed != truth and i == len(tools) - 1:
                        print(f'{fmt} {charset}: {listed} ≠ {truth}', file=sys.stderr)
    print('| charset | format | archives | ' + ' | '.join(tools) + ' |')
    print('|---|---|---|' + '---|' * len(tools))
    for key in sorted(total):
        print(f'| {key[0]} | {key[1]} | {total[key]} | ' + ' | '.join(str(r) for r in right[key]) + ' |')


if __name__ == '__main__':
    main()
