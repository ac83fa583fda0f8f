#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Varnel need.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libarchive-dev libicu-dev liblzma-dev zlib1g-dev libzstd-dev libbz2-dev nettle-dev libb2-dev qt6-base-dev libgl-dev qtkeychain-qt6-dev libseccomp-dev
  # build: the Korean word list, counted into the table that tells CP949 names from GBK ones
  hunspell-ko
  # tests
  googletest libgtest-dev nlohmann-json3-dev 7zip libarchive-tools zip python3-py7zr pigz xz-utils zstd bzip2 lzop xvfb xauth dbus desktop-file-utils
  # tests as a normal user when run by root (scripts/test.sh)
  acl
  # sanitizer stacks with function names and lines (llvm-symbolizer)
  llvm
  # tests: a case-insensitive volume to extract onto (FUSE), openat2 taken away in a child;
  # the worker's confinement seen from outside
  ntfs-3g strace
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # packaging and its checks
  dpkg-dev file lintian appstream man-db groff-base bash-completion
  # running: Chinese and emoji glyphs, Qt's own dialogs in Chinese, the desktop's opener
  fonts-wqy-microhei fonts-noto-color-emoji qt6-translations-l10n xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
