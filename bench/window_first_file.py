#!/usr/bin/env python3
"""Time from "全部解压…" in the archive window to the first file on disk, against bsdtar.

Generates a deterministic ~1.2 GB tree under the work folder, packs it as tar.xz twice (a
multi-block file by `xz -T0`, a single-block one by `xz -T1`), then runs the
`varnel_window_bench` harness on each. Run by hand; see bench/README.md.
"""
import argparse
import os
import random
import subprocess
import sys
import time
from pathlib import Path

LARGE_FILES = 4
LARGE_SIZE = 250 << 20
SMALL_FILES = 3000
CHUNK = 64 << 10


def text_base(r):
    words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9)))
             for _ in range(5000)]
    return (' '.join(r.choice(words) for _ in range(250000))).encode()[:1 << 20]


def write_semi(f, r, base, size):
    # Word text at random offsets with a little noise: compresses about 25:1, not to nothing.
    left = size
    while left > 0:
        off = r.randrange(0, len(base) - CHUNK)
        piece = base[off:off + CHUNK - 536] + r.randbytes(536)
        f.write(piece[:left])
        left -= len(piece)


def make_tree(root):
    r = random.Random(20261223)
    base = text_base(r)
    (root / 'large').mkdir(parents=True)
    for i in range(LARGE_FILES):
        with open(root / 'large' / f'part-{i}.bin', 'wb') as f:
            write_semi(f, r, base, LARGE_SIZE)
    for i in range(SMALL_FILES):
        d = root / 'small' / f'd{i % 40:02d}'
        d.mkdir(parents=True, exist_ok=True)
        with open(d / f'f{i:05d}.txt', 'wb') as f:
            write_semi(f, r, base, r.randint(1 << 10, 128 << 10))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--work', default=os.environ.get('BENCH_DIR', '/tmp/varnel-bench-window'))
    ap.add_argument('--harness', default='build/bench/varnel_window_bench')
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--only', default='', help='mt or st')
    ap.add_argument('--cores', default='', help='pin both sides with taskset, e.g. 0,1')
    args = ap.parse_args()
    work = Path(args.work)
    tree = work / 'tree'
    if not tree.exists():
        t = time.monotonic()
        make_tree(tree / 'big')
        print(f'tree: {time.monotonic() - t:.1f} s', flush=True)
    archives = {'mt': (work / 'big-mt.tar.xz', ['xz', '-T0', '-6']),
                'st': (work / 'big-st.tar.xz', ['xz', '-T1', '-1'])}  # -1: -6 on one thread takes minutes
    for key, (path, xz) in archives.items():
        if not path.exists():
            t = time.monotonic()
            tmp = path.with_suffix('.part')
            with open(tmp, 'wb') as out:
                tar = subprocess.Popen(['bsdtar', '-cf', '-', '-C', str(tree), 'big'], stdout=subprocess.PIPE)
                subprocess.run(xz + ['-c'], stdin=tar.stdout, stdout=out, check=True)
                tar.stdout.close()
                if tar.wait() != 0:
                    sys.exit('bsdtar failed')
            tmp.rename(path)
            print(f'{path.name}: {path.stat().st_size / 1e6:.0f} MB in {time.monotonic() - t:.1f} s', flush=True)
    env = dict(os.environ, QT_QPA_PLATFORM='offscreen', QT_QPA_PLATFORMTHEME='', LC_ALL='C.UTF-8')
    for key, (path, _) in archives.items():
        if args.only and key != args.only:
            continue
        pin = ['taskset', '-c', args.cores] if args.cores else []
        subprocess.run(pin + [args.harness, str(path), str(work / 'out'), str(args.runs)], env=env, check=True)


if __name__ == '__main__':
    main()
