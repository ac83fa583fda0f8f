#!/usr/bin/env python3
"""Side-by-side timings of the kestrum tool against bsdtar and 7zz.

Generates a deterministic corpus outside the repository (fixed seeds), then runs each operation
alternating kestrum and its peer, and prints the median whole-process time and peak memory of
both, and their ratio. Run by hand; never part of the test suite. See README.md.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import time
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BEFORE = None  # --before: an earlier build run in the same rounds


def small_tree(dest: Path, names_gbk: bool, count: int, total: int, korean: bool = False):
    """A source-like tree: folders of text files that compress well."""
    rng = random.Random(20261222)
    words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(2, 10))) for _ in range(3000)]
    cjk = '文件目录测试数据源码模块接口配置工具图像声音视频文档表格简体中文压缩解压'
    hangul = ['문서', '자료', '사진', '보고서', '계획', '회의', '파일', '목록', '설정', '도구', '영상', '정리']
    per_file = total // count
    for i in range(count):
        folder = f"pkg{i // 400:03d}/mod{(i // 40) % 10:02d}"
        name = f"file{i:05d}.c"
        if names_gbk:
            folder = f"包{i // 400:03d}/模块{(i // 40) % 10:02d}"
            name = ''.join(rng.choice(cjk) for _ in range(4)) + f"{i:05d}.c"
        if korean:
            folder = f"폴더{i // 400:03d}/모듈{(i // 40) % 10:02d}"
            name = ' '.join(rng.choice(hangul) for _ in range(2)) + f"{i:05d}.c"
        path = dest / folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        size = max(16, int(rng.gauss(per_file, per_file / 3)))
        lines, n = [], 0
        while n < size:
            line = '    ' * rng.randint(0, 3) + ' '.join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ';\n'
            lines.append(line)
            n += len(line)
        path.write_text(''.join(lines)[:size])


def large_files(dest: Path, count: int, total: int):
    rng = random.Random(7)
    dest.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        with open(dest / f"blob{i:02d}.bin", 'wb') as f:
            remaining = total // count
            while remaining > 0:
                chunk = min(remaining, 1 << 22)
                f.write(rng.randbytes(chunk))
                remaining -= chunk


def tiny_tree(dest: Path, count: int):
    """`count` files of a dozen bytes in folders of 1,000: creation's per-file work alone."""
    if (dest / '.done').exists():
        return
    shutil.rmtree(dest, ignore_errors=True)
    print(f"generating {count} tiny files in {dest} …", file=sys.stderr)
    for i in range(count):
        folder = dest / f"dir{i // 1000:03d}"
        if i % 1000 == 0:
            folder.mkdir(parents=True)
        (folder / f"member{i:06d}.txt").write_bytes(f"member {i}\n".encode())
    (dest / '.done').touch()


def sh(*args, **kw):
    subprocess.run(args, check=True, **kw)


def generate(work: Path, scale: float):
    src = work / 'src'
    if (work / '.done').exists():
        return
    shutil.rmtree(work, ignore_errors=True)
    src.mkdir(parents=True)
    print(f"generating corpus in {work} …", file=sys.stderr)
    small_tree(src / 'small', False, int(20000 * scale), int(250e6 * scale))
    large_files(src / 'large', 20, int(700e6 * scale))
    small_tree(src / 'gbk', True, int(20000 * scale), int(250e6 * scale))
    arc = work / 'archives'
    arc.mkdir()
    for tree in ('small', 'large'):
        sh('bsdtar', '--format', 'zip', '--options', 'zip:compression-level=6', '-cf', arc / f'{tree}.zip', '-C', src, tree)
        sh('bsdtar', '-czf', arc / f'{tree}.tar.gz', '-C', src, tree)
        sh('bsdtar', '-cJf', arc / f'{tree}.tar.xz', '-C', src, tree)
        sh('bsdtar', '--zstd', '-cf', arc / f'{tree}.tar.zst', '-C', src, tree)
        sh('7zz', 'a', '-mx=5', arc / f'{tree}-7zz.7z', tree, cwd=src, stdout=subprocess.DEVNULL)
        sh(KESTRUM, 'create', '--format=7z', '--level=5', arc / f'{tree}-kestrum.7z', src / tree)
    # Legacy-encoded names: zip and tar with GBK bytes and no UTF-8 mark.
    sh('bsdtar', '--format', 'zip', '--options', 'zip:hdrcharset=CP936', '-cf', arc / 'gbk.zip', '-C', src, 'gbk',
       env={**os.environ, 'LC_ALL': 'C.UTF-8'})
    sh('bsdtar', '--format', 'ustar', '--options', 'hdrcharset=CP936', '-czf', arc / 'gbk.tar.gz', '-C', src, 'gbk',
       env={**os.environ, 'LC_ALL': 'C.UTF-8'})
    (work / '.done').touch()


def extras(work: Path):
    """Archives added after a corpus was first generated; made when missing."""
    arc, src = work / 'archives', work / 'src'
    multi = arc / 'small-mt.tar.xz'
    if not multi.exists():
        # What `xz -T0` makes: blocks of 3 x the dictionary size, here 24 MiB at level 6.
        sh('bsdtar', '-cf', arc / 'small-mt.tar', '-C', src, 'small')
        sh('xz', '-T0', '-6', '-f', arc / 'small-mt.tar')
    large = arc / 'large-mt.tar.xz'
    if not large.exists():
        sh('bsdtar', '-cf', arc / 'large-mt.tar', '-C', src, 'large')
        sh('xz', '-T0', '-6', '-f', arc / 'large-mt.tar')
    nonsolid = arc / 'small-7zz-nonsolid.7z'
    if not nonsolid.exists():
        # A folder per file: 20,000 LZMA2 streams of one piece each.
        sh('7zz', 'a', '-mx=5', '-ms=off', nonsolid, 'small', cwd=src, stdout=subprocess.DEVNULL)
    cp949 = arc / 'cp949.tar.gz'
    if not cp949.exists():
        # Korean names stored as CP949 bytes: no reading but the right one is plausible text.
        small_tree(src / 'cp949', False, len(list((src / 'gbk').rglob('*.c'))), 25_000_000, korean=True)
        sh('bsdtar', '--format', 'ustar', '--options', 'hdrcharset=CP949', '-czf', cp949, '-C', src, 'cp949',
           env={**os.environ, 'LC_ALL': 'C.UTF-8'})
    gbk_names = arc / 'gbk-names.tar.gz'
    if not gbk_names.exists():
        # The GBK tree's names over cp949.tar.gz's data: what detection costs shows over the inflating.
        small_tree(src / 'gbk-names', True, len(list((src / 'gbk').rglob('*.c'))), 25_000_000)
        sh('bsdtar', '--format', 'ustar', '--options', 'hdrcharset=CP936', '-czf', gbk_names, '-C', src, 'gbk-names',
           env={**os.environ, 'LC_ALL': 'C.UTF-8'})
    for count in (2000, 200000):
        many = arc / f'many-{count}.tar'
        if not many.exists():
            import tarfile
            import io
            with tarfile.open(many, 'w', format=tarfile.PAX_FORMAT) as t:
                for i in range(count):
                    info = tarfile.TarInfo(f"dir{i // 1000:03d}/member{i:06d}.txt")
                    info.size, info.mtime = 4, 1700000000
                    t.addfile(info, io.BytesIO(b'data'))
    if not (arc / 'many-200000.tar.gz').exists():
        with open(arc / 'many-200000.tar.gz', 'wb') as f:
            sh('gzip', '-6', '-c', arc / 'many-200000.tar', stdout=f)

    # 200,000 tiny members in a zip: extraction's memory must not hold the directory per thread.
    many_zip = arc / 'many-200000.zip'
    if not many_zip.exists():
        import zipfile
        with zipfile.ZipFile(many_zip, 'w', zipfile.ZIP_DEFLATED) as z:
            for i in range(200000):
                z.writestr(zipfile.ZipInfo(f"dir{i // 1000:03d}/member{i:06d}.txt", (2023, 11, 14, 22, 13, 20)), b'data')

    # Split sets as 7-Zip cuts them, for test and extract of volumes.
    for name in ('large.zip', 'large-7zz.7z'):
        if not (arc / f'{name}.001').exists():
            sh('split', '-b', '32m', '-d', '-a', '3', '--numeric-suffixes=1', arc / name, arc / f'{name}.')


def measure(cmd, cwd=None, prepare=None, env=None):
    """Whole-process wall time (s) and peak resident memory (MiB) of one run.

    GNU time does the measuring: a child forked from Python would report Python's own
    memory as its peak."""
    if prepare:
        prepare()
    report = Path(os.environ.get('TMPDIR', '/tmp')) / 'varnel-bench-time.txt'
    start = time.perf_counter()
    proc = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', report, *cmd], cwd=cwd, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"failed: {' '.join(map(str, cmd))}\n{proc.stderr.decode()}")
    return elapsed, int(report.read_text().split()[-1]) / 1024


def compare(label, ours, theirs, runs, prepare=None, peer='bsdtar', warmups=1, outputs=None):
    """`outputs`: the files the two commands write, whose sizes are compared (taken right after
    each run, since `prepare` clears them)."""
    sizes = [0, 0]

    def run(cmd, side):
        result = measure(cmd, prepare=prepare)
        if outputs:
            sizes[side] = outputs[side].stat().st_size
        return result

    # The earlier build takes this build's place in the same command, in every round.
    before = [BEFORE if str(x) == KESTRUM else x for x in ours] if BEFORE else None
    for _ in range(warmups):
        run(ours, 0)
        if before:
            measure(before, prepare=prepare)
        run(theirs, 1)
    a, b, c = [], [], []
    for _ in range(runs):
        a.append(run(ours, 0))
        if before:
            c.append(measure(before, prepare=prepare))
        b.append(run(theirs, 1))
    ta, tb = statistics.median(x[0] for x in a), statistics.median(x[0] for x in b)
    ma, mb = max(x[1] for x in a), max(x[1] for x in b)
    flag = '  <-- over 1.1x' if ta > 1.1 * tb else ''
    size = f"{sizes[0] / max(sizes[1], 1):5.3f}" if outputs else ''
    load = os.getloadavg()[0]
    earlier = ''
    if before:
        tc, mc = statistics.median(x[0] for x in c), max(x[1] for x in c)
        earlier = f" {tc:8.3f} ({tc / max(tb, 1e-6):4.2f}) | {mc:7.0f} |"
    print(f"| {label:<34} | {peer:<12} | {ta:8.3f} | {tb:8.3f} | {ta / max(tb, 1e-6):5.2f} | {ma:7.0f} | {mb:7.0f} | {size} |{earlier} {load:4.1f} |{flag}",
          flush=True)


def main():
    global KESTRUM, BEFORE
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument('--work', default=os.environ.get('BENCH_DIR', '/tmp/varnel-bench'), type=Path)
    p.add_argument('--runs', type=int, default=3)
    p.add_argument('--scale', type=float, default=1.0, help='fraction of the full corpus size')
    p.add_argument('--kestrum', default=str(ROOT / 'build/tools/kestrum'))
    p.add_argument('--before', help='an earlier build of kestrum, run in the same rounds (its own worker beside it)')
    p.add_argument('--only', default='', help='run only rows whose label contains this text')
    p.add_argument('--skip', default='', help='leave out rows whose label contains any of these comma-separated texts')
    p.add_argument('--warmups', type=int, default=1, help='untimed runs of each command first')
    p.add_argument('--out', type=Path, help='where outputs go (default: out/ in --work); one per concurrent run')
    p.add_argument('--tiny', type=int, default=200000, help='files in the tree of tiny files (made in --work)')
    args = p.parse_args()
    KESTRUM, BEFORE = args.kestrum, args.before
    generate(args.work, args.scale)
    extras(args.work)
    arc, src, out = args.work / 'archives', args.work / 'src', args.out or args.work / 'out'

    def fresh():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)

    print(f"cores: {os.cpu_count()}, runs: {args.runs} (+{args.warmups} warm-up), corpus scale {args.scale}")
    print(f"load before: {os.getloadavg()[0]:.1f}")
    earlier = " before s (ratio) | MiB before |" if BEFORE else ""
    print(f"| operation                          | peer         | kestrum s | peer s | ratio | kestrum MiB | peer MiB | size ratio |{earlier} load |")
    print("|---|---|---|---|---|---|---|---|---|" + ("---|---|" if BEFORE else ""))
    rows = []
    for name in ('small.zip', 'small.tar.gz', 'small.tar.xz', 'small.tar.zst', 'small-7zz.7z', 'small-kestrum.7z',
                 'large.zip', 'large.tar.gz', 'large.tar.zst', 'large-7zz.7z'):
        rows.append((f'list {name}', [KESTRUM, 'list', arc / name], ['bsdtar', '-tf', arc / name], None, 'bsdtar'))
    rows.append(('list small-7zz.7z', [KESTRUM, 'list', arc / 'small-7zz.7z'], ['7zz', 'l', arc / 'small-7zz.7z'], None, '7zz'))
    rows.append(('list gbk.zip (auto)', [KESTRUM, 'list', arc / 'gbk.zip'], ['bsdtar', '-tf', arc / 'gbk.zip'], None, 'bsdtar'))
    rows.append(('list gbk.zip (--encoding=gbk)', [KESTRUM, 'list', '--encoding=gbk', arc / 'gbk.zip'],
                 ['bsdtar', '--options', 'hdrcharset=CP936', '-tf', arc / 'gbk.zip'], None, 'bsdtar'))
    # Detection reads the headers once whatever the encoding: against one plain bsdtar pass.
    for name in ('gbk.zip', 'gbk.tar.gz', 'cp949.tar.gz'):
        for pin, suffix in (([], ''), (['taskset', '-c', '0,1'], ' [2 cores]')):
            rows.append((f'list {name} (auto, names){suffix}', pin + [KESTRUM, 'list', arc / name],
                         pin + ['bsdtar', '-tf', arc / name], None, 'bsdtar'))
    # Detection against bsdtar told the charset, on 20,000 names over little data; and the
    # memory of a listing of 200,000 members.
    for pin, suffix in (([], ''), (['taskset', '-c', '0,1'], ' [2 cores]')):
        for name, charset in (('gbk-names.tar.gz', 'GBK'), ('cp949.tar.gz', 'CP949')):
            rows.append((f'list {name} (auto){suffix}', pin + [KESTRUM, 'list', arc / name],
                         pin + ['bsdtar', '--options', f'hdrcharset={charset}', '-tf', arc / name], None, f'bsdtar {charset}'))
        rows.append((f'list gbk-names.tar.gz (--encoding){suffix}', pin + [KESTRUM, 'list', '--encoding=gbk', arc / 'gbk-names.tar.gz'],
                     pin + ['bsdtar', '--options', 'hdrcharset=GBK', '-tf', arc / 'gbk-names.tar.gz'], None, 'bsdtar GBK'))
        rows.append((f'list many-200000.tar.gz{suffix}', pin + [KESTRUM, 'list', arc / 'many-200000.tar.gz'],
                     pin + ['bsdtar', '-tf', arc / 'many-200000.tar.gz'], None, 'bsdtar'))
        # Large members over little metadata: what handing the inflated chunks over costs.
        rows.append((f'list large.tar.gz{suffix}', pin + [KESTRUM, 'list', arc / 'large.tar.gz'],
                     pin + ['bsdtar', '-tf', arc / 'large.tar.gz'], None, 'bsdtar'))
    for name in ('small.zip', 'small.tar.gz', 'small.tar.xz', 'small.tar.zst', 'small-7zz.7z', 'large.zip', 'large.tar.gz'):
        rows.append((f'extract {name}', [KESTRUM, 'extract', arc / name, out], ['bsdtar', '-xf', arc / name, '-C', out], fresh, 'bsdtar'))
    rows.append(('extract small-7zz.7z', [KESTRUM, 'extract', arc / 'small-7zz.7z', out],
                 ['7zz', 'x', '-mmt=1', f'-o{out}', arc / 'small-7zz.7z'], fresh, '7zz -mmt=1'))
    rows.append(('extract gbk.zip (auto)', [KESTRUM, 'extract', arc / 'gbk.zip', out],
                 ['bsdtar', '--options', 'hdrcharset=CP936', '-xf', arc / 'gbk.zip', '-C', out], fresh, 'bsdtar'))
    rows.append(('extract gbk.tar.gz (auto)', [KESTRUM, 'extract', arc / 'gbk.tar.gz', out],
                 ['bsdtar', '--options', 'hdrcharset=CP936', '-xf', arc / 'gbk.tar.gz', '-C', out], fresh, 'bsdtar'))
    for name in ('large.tar.xz', 'large.tar.zst', 'large-7zz.7z', 'large-mt.tar.xz'):
        rows.append((f'extract {name}', [KESTRUM, 'extract', arc / name, out], ['bsdtar', '-xf', arc / name, '-C', out], fresh, 'bsdtar'))
    rows.append(('extract large-mt.tar.xz', [KESTRUM, 'extract', arc / 'large-mt.tar.xz', out],
                 ['xz', '-T0', '-dc', arc / 'large-mt.tar.xz'], fresh, 'xz -T0 -dc'))
    # 7-Zip at its defaults: multi-threaded.
    for name in ('small.zip', 'small-7zz.7z', 'small-kestrum.7z', 'large.zip', 'large-7zz.7z', 'large-kestrum.7z', 'gbk.zip'):
        rows.append((f'extract {name}', [KESTRUM, 'extract', arc / name, out], ['7zz', 'x', '-y', f'-o{out}', arc / name], fresh, '7zz'))
    rows.append(('extract small-kestrum.7z', [KESTRUM, 'extract', arc / 'small-kestrum.7z', out],
                 ['bsdtar', '-xf', arc / 'small-kestrum.7z', '-C', out], fresh, 'bsdtar'))
    # Peak memory must not follow the number of members.
    rows.append(('extract many-200000.tar', [KESTRUM, 'extract', arc / 'many-200000.tar', out],
                 ['bsdtar', '-xf', arc / 'many-200000.tar', '-C', out], fresh, 'bsdtar'))
    for peer, theirs in (('bsdtar', ['bsdtar', '-xf', arc / 'many-200000.zip', '-C', out]),
                         ('7zz', ['7zz', 'x', '-y', f'-o{out}', arc / 'many-200000.zip'])):
        rows.append(('extract many-200000.zip', [KESTRUM, 'extract', arc / 'many-200000.zip', out], theirs, fresh, peer))
    rows.append(('extract many-200000 vs 2000', [KESTRUM, 'extract', arc / 'many-200000.tar', out],
                 [KESTRUM, 'extract', arc / 'many-2000.tar', out], fresh, 'kestrum 2k'))
    # The same extractions on two cores, where a busy shared machine disturbs them least.
    for label, ours, theirs, peer in [
            ('extract small.tar.gz', [KESTRUM, 'extract', arc / 'small.tar.gz', out], ['bsdtar', '-xf', arc / 'small.tar.gz', '-C', out], 'bsdtar'),
            ('extract small.tar.zst', [KESTRUM, 'extract', arc / 'small.tar.zst', out], ['bsdtar', '-xf', arc / 'small.tar.zst', '-C', out], 'bsdtar'),
            ('extract small.zip', [KESTRUM, 'extract', arc / 'small.zip', out], ['bsdtar', '-xf', arc / 'small.zip', '-C', out], 'bsdtar'),
            ('extract small.zip', [KESTRUM, 'extract', arc / 'small.zip', out], ['7zz', 'x', '-y', f'-o{out}', arc / 'small.zip'], '7zz'),
            ('extract small-7zz.7z', [KESTRUM, 'extract', arc / 'small-7zz.7z', out], ['7zz', 'x', '-y', f'-o{out}', arc / 'small-7zz.7z'], '7zz'),
            ('extract small-kestrum.7z', [KESTRUM, 'extract', arc / 'small-kestrum.7z', out], ['7zz', 'x', '-y', f'-o{out}', arc / 'small-kestrum.7z'], '7zz'),
            ('extract large-7zz.7z', [KESTRUM, 'extract', arc / 'large-7zz.7z', out], ['7zz', 'x', '-y', f'-o{out}', arc / 'large-7zz.7z'], '7zz'),
            ('extract large-kestrum.7z', [KESTRUM, 'extract', arc / 'large-kestrum.7z', out], ['7zz', 'x', '-y', f'-o{out}', arc / 'large-kestrum.7z'], '7zz'),
            ('extract gbk.tar.gz (auto)', [KESTRUM, 'extract', arc / 'gbk.tar.gz', out],
             ['bsdtar', '--options', 'hdrcharset=CP936', '-xf', arc / 'gbk.tar.gz', '-C', out], 'bsdtar'),
            ('extract large.tar.gz', [KESTRUM, 'extract', arc / 'large.tar.gz', out], ['bsdtar', '-xf', arc / 'large.tar.gz', '-C', out], 'bsdtar'),
            ('extract large.zip', [KESTRUM, 'extract', arc / 'large.zip', out], ['bsdtar', '-xf', arc / 'large.zip', '-C', out], 'bsdtar'),
            ('extract large.zip', [KESTRUM, 'extract', arc / 'large.zip', out], ['7zz', 'x', '-y', f'-o{out}', arc / 'large.zip'], '7zz'),
            ('extract gbk.zip (auto)', [KESTRUM, 'extract', arc / 'gbk.zip', out],
             ['bsdtar', '--options', 'hdrcharset=CP936', '-xf', arc / 'gbk.zip', '-C', out], 'bsdtar'),
            ('extract large-mt.tar.xz', [KESTRUM, 'extract', arc / 'large-mt.tar.xz', out], ['bsdtar', '-xf', arc / 'large-mt.tar.xz', '-C', out], 'bsdtar'),
    ]:
        pin = ['taskset', '-c', '0,1']
        rows.append((f'{label} [2 cores]', pin + ours, pin + theirs, fresh, peer))
    rows.append(('extract gbk.zip (--encoding=gbk)', [KESTRUM, 'extract', '--encoding=gbk', arc / 'gbk.zip', out],
                 ['bsdtar', '--options', 'hdrcharset=CP936', '-xf', arc / 'gbk.zip', '-C', out], fresh, 'bsdtar'))

    # Multi-block xz (as `xz -T0` writes it): decoded on every core; the floor is xz itself.
    two = ['taskset', '-c', '0,1']
    mt = arc / 'small-mt.tar.xz'
    for pin, suffix in (([], ''), (two, ' (2 cores)')):
        rows.append((f'list small-mt.tar.xz{suffix}', pin + [KESTRUM, 'list', mt], pin + ['bsdtar', '-tf', mt], None, 'bsdtar'))
        rows.append((f'list small-mt.tar.xz{suffix}', pin + [KESTRUM, 'list', mt], pin + ['xz', '-T0', '-dc', mt], None, 'xz -T0 -dc'))
        rows.append((f'extract small-mt.tar.xz{suffix}', pin + [KESTRUM, 'extract', mt, out], pin + ['bsdtar', '-xf', mt, '-C', out], fresh, 'bsdtar'))
        rows.append((f'extract small-mt.tar.xz{suffix}', pin + [KESTRUM, 'extract', mt, out], pin + ['xz', '-T0', '-dc', mt], fresh, 'xz -T0 -dc'))
    # Listing output streams: memory flat in the number of members.
    for count in (2000, 200000):
        many = arc / f'many-{count}.tar'
        rows.append((f'list --json many-{count}.tar', [KESTRUM, 'list', '--json', many], ['bsdtar', '-tvf', many], None, 'bsdtar -tv'))
        rows.append((f'list many-{count}.tar', [KESTRUM, 'list', many], ['bsdtar', '-tf', many], None, 'bsdtar'))

    # Testing reads every member's data and writes nothing: against 7zz t (at its default
    # threads) and bsdtar reading all data to stdout, on all cores and on two.
    for pin, suffix in (([], ''), (two, ' (2 cores)')):
        for name in ('small.zip', 'small-7zz.7z', 'small-kestrum.7z', 'small-7zz-nonsolid.7z', 'large.zip', 'large.tar.gz',
                     'large-7zz.7z', 'large-kestrum.7z', 'large.zip.001', 'large-7zz.7z.001'):
            rows.append((f'test {name}{suffix}', pin + [KESTRUM, 'test', arc / name], pin + ['7zz', 't', arc / name], None, '7zz t'))
        # A tar in a compressed stream: its floor is the stream tool's own check.
        for name in ('small.tar.gz', 'small.tar.xz', 'small.tar.zst', 'large.tar.gz', 'large.tar.xz', 'large.tar.zst'):
            tool = {'gz': 'gzip', 'xz': 'xz', 'zst': 'zstd'}[name.rsplit('.', 1)[1]]
            rows.append((f'test {name}{suffix}', pin + [KESTRUM, 'test', arc / name], pin + [tool, '-t', arc / name], None, f'{tool} -t'))
        for name in ('small.zip', 'large.tar.gz'):
            rows.append((f'test {name}{suffix}', pin + [KESTRUM, 'test', arc / name], pin + ['bsdtar', '-xOf', arc / name], None, 'bsdtar -xO'))

    def mkout():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)

    pin = ['taskset', '-c', '0,1']
    for tree in ('small', 'large'):
        t = src / tree
        # zip, tar.gz and tar.xz against bsdtar and the multi-threaded peers at their defaults,
        # on every core and pinned to two; the last column is our archive's size over the peer's.
        for cores, prefix in (('', []), (' 2-core', pin)):
            def row(label, fmt, ext, peer, theirs):
                a, b = out / f'a.{ext}', out / f'b.{ext}'
                rows.append((f'create {tree} {label} -6{cores}', [*prefix, KESTRUM, 'create', f'--format={fmt}', '--level=6', a, t],
                             [*prefix, *theirs(b)], mkout, peer, (a, b)))
            row('zip', 'zip', 'zip', 'bsdtar', lambda b: ['bsdtar', '--format', 'zip', '--options',
                                                          'zip:compression=deflate,zip:compression-level=6', '-cf', b, '-C', src, tree])
            row('zip', 'zip', 'zip', '7zz', lambda b: ['7zz', 'a', '-tzip', '-mx=6', b, t])
            row('tar.gz', 'tar.gz', 'tgz', 'bsdtar', lambda b: ['bsdtar', '--format', 'pax', '-czf', b, '--options',
                                                                'gzip:compression-level=6', '-C', src, tree])
            row('tar.gz', 'tar.gz', 'tgz', 'tar | pigz', lambda b: ['sh', '-c', f'tar -cf - -C "{src}" {tree} | pigz -6 > "{b}"'])
            row('tar.xz', 'tar.xz', 'txz', 'bsdtar', lambda b: ['bsdtar', '--format', 'pax', '-cJf', b, '--options',
                                                                'xz:compression-level=6', '-C', src, tree])
            row('tar.xz', 'tar.xz', 'txz', 'tar | xz -T0', lambda b: ['sh', '-c', f'tar -cf - -C "{src}" {tree} | xz -6 -T0 > "{b}"'])
        # One thread writes the same bytes as many; this row shows what the cores buy.
        rows.append((f'create {tree} tar.gz -6 1 thread', ['env', 'KESTRUM_THREADS=1', KESTRUM, 'create', '--format=tar.gz',
                     '--level=6', out / 'a.tgz', t], [KESTRUM, 'create', '--format=tar.gz', '--level=6', out / 'b.tgz', t],
                     mkout, 'kestrum', (out / 'a.tgz', out / 'b.tgz')))
        # 7z against bsdtar (one thread) and 7zz at its default threads, on every core and on
        # two; then with a password (7zz encrypting the header too), and 7zz on one thread.
        a7, b7 = out / 'a.7z', out / 'b.7z'
        ours7z = [KESTRUM, 'create', '--format=7z', '--level=6', a7, t]
        for cores, prefix in (('', []), (' 2-core', pin)):
            rows.append((f'create {tree} 7z -6{cores}', [*prefix, *ours7z],
                         [*prefix, 'bsdtar', '--format', '7zip', '--options', '7zip:compression=lzma2,7zip:compression-level=6',
                          '-cf', b7, '-C', src, tree], mkout, 'bsdtar', (a7, b7)))
            rows.append((f'create {tree} 7z -6{cores}', [*prefix, *ours7z], [*prefix, '7zz', 'a', '-mx=6', b7, t], mkout, '7zz', (a7, b7)))
            rows.append((f'create {tree} 7z -6 -p{cores}',
                         [*prefix, 'sh', '-c', f'echo pw | "{KESTRUM}" create --format=7z --level=6 --password-stdin "{a7}" "{t}"'],
                         [*prefix, '7zz', 'a', '-mx=6', '-mhe=on', '-ppw', b7, t], mkout, '7zz', (a7, b7)))
        rows.append((f'create {tree} 7z -6', ours7z, ['7zz', 'a', '-mx=6', '-mmt=1', b7, t], mkout, '7zz -mmt=1', (a7, b7)))
    # Many tiny files: the per-file work of creation (walk, open, read) against zip -r, tar with
    # pigz and 7zz at their defaults, on every core and on two. The tree is made only when a
    # row wants it.
    tiny = args.work / 'tiny'
    for cores, prefix in (('', []), (' 2-core', pin)):
        label = f'create tiny-{args.tiny}'
        a, b = out / 'a', out / 'b'
        for fmt, ext, peer, theirs in (
                ('zip', 'zip', 'zip -r', ['sh', '-c', f'cd "{args.work}" && exec zip -qr "{b}.zip" tiny']),
                ('tar.gz', 'tgz', 'tar -I pigz', ['tar', '-I', 'pigz', '-cf', f'{b}.tgz', '-C', args.work, 'tiny']),
                ('7z', '7z', '7zz a', ['7zz', 'a', f'{b}.7z', tiny])):
            rows.append((f'{label} {fmt}{cores}', [*prefix, KESTRUM, 'create', f'--format={fmt}', f'{a}.{ext}', tiny],
                         [*prefix, *theirs], mkout, peer, (Path(f'{a}.{ext}'), Path(f'{b}.{ext}'))))
    selected = [r for r in rows if args.only in r[0] and not any(skip in r[0] for skip in args.skip.split(',') if skip)]
    if any(r[0].startswith('create tiny') for r in selected):
        tiny_tree(tiny, args.tiny)
    for label, ours, theirs, prepare, peer, *outputs in rows:
        if args.only in label and not any(skip in label for skip in args.skip.split(',') if skip):
            compare(label, ours, theirs, args.runs, prepare, peer, args.warmups, outputs[0] if outputs else None)
    shutil.rmtree(out, ignore_errors=True)


if __name__ == '__main__':
    main()
