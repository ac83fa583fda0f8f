#!/usr/bin/env bash
# Remakes the tree-*.rar fixtures with rar 7.01 (the tests never need rar). Run from this folder.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src="$work/t"
mkdir -p "$src/dir"
printf 'hello\n' > "$src/a.txt"
printf '中文内容\n' > "$src/中文.txt"
seq 1 3000 > "$src/dir/seq.txt"
cp "$src/dir/seq.txt" "$src/dir/copy.txt"
python3 -c '
import sys
x = 1
out = bytearray()
for _ in range(8192):
    x = (x * 1103515245 + 12345) % 2**31
    out.append((x >> 16) & 0xff)
sys.stdout.buffer.write(out)' > "$src/noise.bin"
ln -s a.txt "$src/link"
touch -d '2024-03-01 12:34:56.123456789 UTC' "$src"/* "$src/dir"/* "$src/dir" "$src"
printf '压缩包的注释\n' > "$work/comment.txt"
here=$PWD
cd "$work"
r() { rm -f "$here/tree-$1"*; rar a -inul -ol -tsm4 -tsa4 "${@:2}" "$here/tree-$1" t; }
r stored.rar -m0
r m3.rar -m3
r solid.rar -m3 -s
r p.rar -m3 -p'密码'
r solid-p.rar -m3 -s -p'密码'
r hp.rar -m3 -hp'密码'
r stored-p.rar -m0 -p'密码'
r vol.rar -m0 -v12k

r oi.rar -m3 -oi:1000
r delta.rar -m3 -mc4D+
r comment.rar -m3 -z"$work/comment.txt"
r blake2.rar -m0 -htb
r blake2-p.rar -m3 -htb -p'密码'
# One big solid member from a few bytes: cancel is asked for inside it.
mkdir big
python3 -c 'import sys; sys.stdout.write("line of a large solid member\n" * 7000000)' > big/big.txt
rm -f "$here/tree-huge-solid.rar"; rar a -inul -m3 -s -md256m "$here/tree-huge-solid.rar" big
