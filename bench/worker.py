#!/usr/bin/env python3
"""What reading in the confined worker costs: the same kestrum binary with its worker beside it
(../lib/varnel/kestrum-worker) against a copy of it with none, which reads in its own process.
Prints rows in bench.py's columns; the peer column is the in-process run.

    bench/worker.py              # 200,000-member listing, a 20,000-file extraction, a tiny zip (forked, exec'd)
    bench/worker.py --runs 9
"""
import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import ROOT, compare, measure, small_tree  # noqa: E402


def archives(work: Path):
    many = work / 'many-200000.tar.gz'
    if not many.exists():
        with tarfile.open(many, 'w:gz', format=tarfile.PAX_FORMAT, compresslevel=1) as t:
            for i in range(200000):
                info = tarfile.TarInfo(f"dir{i // 1000:03d}/member{i:06d}.txt")
                info.size, info.mtime = 4, 1700000000
                t.addfile(info, io.BytesIO(b'data'))
    tree = work / 'tree.tar.gz'
    if not tree.exists():
        small_tree(work / 'src' / 'tree', False, 20000, 250_000_000)
        subprocess.run(['tar', '-I', 'pigz', '-cf', tree, '-C', work / 'src', 'tree'], check=True)
    tiny = work / 'tiny.zip'
    if not tiny.exists():
        (work / 'src' / 'tiny').mkdir(parents=True, exist_ok=True)
        (work / 'src' / 'tiny' / 'a.txt').write_text('hello\n')
        subprocess.run(['zip', '-qr', tiny, 'tiny'], cwd=work / 'src', check=True)
    return many, tree, tiny


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--work', default=os.environ.get('BENCH_DIR', '/tmp/varnel-bench') + '-worker', type=Path)
    p.add_argument('--kestrum', default=str(ROOT / 'build/tools/kestrum'))
    p.add_argument('--runs', type=int, default=7)
    args = p.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    many, tree, tiny = archives(args.work)

    # The same binary where no worker is beside it reads in process.
    alone = args.work / 'alone' / 'bin' / 'kestrum'
    alone.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(args.kestrum, alone)
    version = subprocess.run([alone, 'version'], capture_output=True, text=True).stdout
    assert '隔离：无' in version, version
    assert '隔离：无' not in subprocess.run([args.kestrum, 'version'], capture_output=True, text=True).stdout

    out = args.work / 'out'

    def clear():
        shutil.rmtree(out, ignore_errors=True)

    print('| operation | peer | worker s | in-process s | ratio | worker MiB | in-process MiB | | load |')
    print('|---|---|---|---|---|---|---|---|---|')
    for cores, prefix in (('all', []), ('2', ['taskset', '-c', '0,1'])):
        def cmd(tool, *rest):
            return [*prefix, str(tool), *map(str, rest)]
        compare(f'list 200,000 members ({cores})', cmd(args.kestrum, 'list', many), cmd(alone, 'list', many), args.runs,
                peer='in process')
        compare(f'extract 20,000 files ({cores})', cmd(args.kestrum, 'extract', tree, out), cmd(alone, 'extract', tree, out),
                args.runs, prepare=clear, peer='in process')
        # The first listing of a small archive: the difference is the worker's start. The tool
        # forks its worker; one named by KESTRUM_WORKER is exec'd, as the window's is.
        installed = Path(args.kestrum).resolve().parent.parent / 'lib' / 'varnel' / 'kestrum-worker'
        execd = {**os.environ, 'KESTRUM_WORKER': str(installed)}
        times = {'forked': [], "exec'd": [], 'in process': [], 'bsdtar': []}
        for i in range(args.runs * 4 + 2):
            t = (measure(cmd(args.kestrum, 'list', tiny))[0], measure(cmd(args.kestrum, 'list', tiny), env=execd)[0],
                 measure(cmd(alone, 'list', tiny))[0], measure(cmd('bsdtar', '-tf', tiny))[0])
            if i >= 2:
                for key, value in zip(times, t):
                    times[key].append(value)
        m = {key: statistics.median(value) for key, value in times.items()}
        for key in ('forked', "exec'd"):
            print(f"| tiny zip first listing, worker {key} ({cores}) | in process | {m[key] * 1000:.1f} ms | "
                  f"{m['in process'] * 1000:.1f} ms | +{(m[key] - m['in process']) * 1000:.1f} ms | | | "
                  f"bsdtar {m['bsdtar'] * 1000:.1f} ms | {os.getloadavg()[0]:4.1f} |", flush=True)

if __name__ == '__main__':
    main()
