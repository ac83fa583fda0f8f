#!/usr/bin/env python3
"""RAR through Kestrum's container layer against unrar, unar and bsdtar: list, extract and test
of a 90 MB RAR5 -m3, a solid -md128m one, an encrypted -hp one and libarchive's RAR 4 samples,
on every core and on two (taskset -c 0,1). Whole processes, alternating A B A B after a warm-up,
median times, ratio of medians, peak RSS. Needs rar (to make the archives once), unrar, unar,
bsdtar and a built kestrum tool. Run by hand; see README.md.

    bench/rar.py [--runs 3] [--work /tmp/varnel-bench-rar-layer] [--tool build/tools/kestrum] [--only RAR4]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / 'bench'))
from rar5 import source_bytes  # noqa: E402  the same 90 MB mix

PASSWORD = 'bench'


def make(work: Path):
    work.mkdir(parents=True, exist_ok=True)
    single = work / 'mix90.bin'
    if not single.exists():
        single.write_bytes(source_bytes())
    parts = work / 'parts'
    if not parts.exists():
        parts.mkdir()
        data = single.read_bytes()
        for i in range(30):
            (parts / f'part{i:02d}.bin').write_bytes(data[i * 3_000_000:(i + 1) * 3_000_000])
    made = {}
    for name, switches, files, cwd, pw in [
            ('m3.rar', ['-m3'], [single.name], work, False),
            ('solid128.rar', ['-m3', '-s', '-md128m'], sorted(p.name for p in parts.iterdir()), parts, False),
            ('hp.rar', ['-m3', f'-hp{PASSWORD}'], sorted(p.name for p in parts.iterdir()), parts, True)]:
        target = work / name
        if not target.exists():
            subprocess.run(['rar', 'a', '-idq', '-ep', *switches, str(target), *files], cwd=cwd, check=True)
        made[name] = (target, pw)
    return made


def run(cmd, stdin=None, cores=None):
    if cores:
        cmd = ['taskset', '-c', cores, *cmd]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stdin is not None:
        proc.stdin.write(stdin.encode())
    proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f'failed: {" ".join(cmd)}')
    return elapsed, usage.ru_maxrss // 1024


def commands(tool, op, archive, pw, out):
    pws = PASSWORD + '\n' if pw else None
    k = [tool, op] + (['--password-stdin'] if pw else [])
    ours = (k + [str(archive)] + ([str(out)] if op == 'extract' else []), pws)
    p = [f'-p{PASSWORD}'] if pw else ['-p-']
    unrar = {'list': ['unrar', 'lb', *p, str(archive)], 'extract': ['unrar', 'x', '-inul', *p, str(archive), str(out) + '/'],
             'test': ['unrar', 't', '-inul', *p, str(archive)]}[op]
    up = ['-p', PASSWORD] if pw else []
    unar = {'list': ['lsar', *up, str(archive)], 'extract': ['unar', '-q', '-f', *up, '-o', str(out), str(archive)],
            'test': ['lsar', '-t', *up, str(archive)]}[op]
    peers = [('unrar', (unrar, None)), ('unar', (unar, None))]
    if not pw:
        bsdtar = {'list': ['bsdtar', 'tf', str(archive)], 'extract': ['bsdtar', 'xf', str(archive), '-C', str(out)],
                  'test': ['bsdtar', 'xOf', str(archive)]}[op]
        peers.append(('bsdtar', (bsdtar, None)))
    return ours, peers


def compare(ours, peer, runs, cores, out, slow):
    a_times, b_times, a_rss, b_rss = [], [], 0, 0
    n = 1 if slow else runs
    for i in range(n + (0 if slow else 1)):
        for which, (cmd, stdin) in (('a', ours), ('b', peer)):
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir(parents=True)
            try:
                t, rss = run(cmd, stdin, cores)
            except RuntimeError:
                return None
            if i == 0 and not slow:
                continue  # warm-up
            if which == 'a':
                a_times.append(t); a_rss = max(a_rss, rss)
            else:
                b_times.append(t); b_rss = max(b_rss, rss)
    a, b = statistics.median(a_times), statistics.median(b_times)
    return a, b, a / b, a_rss, b_rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--work', default='/tmp/varnel-bench-rar-layer')
    ap.add_argument('--tool', default=str(ROOT / 'build/tools/kestrum'))
    ap.add_argument('--peers', default='unrar,unar,bsdtar')
    ap.add_argument('--only', default='', help='rows of archives whose name contains this (e.g. RAR4)')
    args = ap.parse_args()
    work = Path(args.work)
    made = ('m3.rar', 'solid128.rar', 'hp.rar')  # what make() writes: only made when wanted
    archives = make(work) if any(args.only in name for name in made) else {}
    rar4 = sorted(Path('/work/shared/corpus/formats/libarchive').glob('test_read_format_rar_compress_*.rar'))
    for r in rar4:
        archives['RAR4 ' + r.stem.replace('test_read_format_rar_', '')] = (r, False)
    archives = {k: v for k, v in archives.items() if args.only in k}
    work.mkdir(parents=True, exist_ok=True)
    out = work / 'out'
    print('| archive | op | cores | peer | ours s | peer s | ratio | our RSS MB | peer RSS MB |')
    print('|---|---|---|---|---|---|---|---|---|')
    for name, (archive, pw) in archives.items():
        for op in ('list', 'extract', 'test'):
            for cores, label in ((None, 'all'), ('0,1', '2')):
                ours, peers = commands(args.tool, op, archive, pw, out)
                for peer_name, peer in peers:
                    if peer_name not in args.peers.split(','):
                        continue
                    r = compare(ours, peer, args.runs, cores, out, slow=peer_name == 'unar' and op != 'list')
                    if r is None:
                        print(f'| {name} | {op} | {label} | {peer_name} | – | fails | – | – | – |', flush=True)
                        continue
                    a, b, ratio, ar, br = r
                    print(f'| {name} | {op} | {label} | {peer_name} | {a:.3f} | {b:.3f} | {ratio:.2f} | {ar} | {br} |', flush=True)


if __name__ == '__main__':
    main()
