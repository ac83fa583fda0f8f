#!/usr/bin/env bash
# Builds the Debian package from the finished build, unpacks it into a scratch root (never a
# system install) and checks what a user's system would receive.
# usage: check-package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# With no locale at all, as on a fresh machine: packing must not depend on the caller's.
env -u LANG -u LANGUAGE -u LC_ALL -u LC_CTYPE cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb="$scratch/out/varnel_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"
dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root"

for f in usr/bin/varnel usr/bin/kestrum \
    usr/share/applications/varnel.desktop \
    usr/share/icons/hicolor/scalable/apps/varnel.svg \
    usr/share/metainfo/io.github.varnel.Varnel.metainfo.xml \
    usr/share/kio/servicemenus/varnel-extract.desktop usr/share/kio/servicemenus/varnel-compress.desktop \
    "usr/share/varnel/nautilus-scripts/解压到这里" "usr/share/varnel/nautilus-scripts/压缩…" \
    usr/share/man/man1/varnel.1.gz usr/share/man/man1/kestrum.1.gz \
    usr/share/bash-completion/completions/kestrum \
    usr/share/doc/varnel/copyright usr/share/doc/varnel/changelog.gz; do
    [ -s "$root/$f" ] || fail "missing $f"
done
for f in usr/bin/varnel usr/bin/kestrum usr/lib/varnel/kestrum-worker usr/share/kio/servicemenus/varnel-extract.desktop "usr/share/varnel/nautilus-scripts/解压到这里"; do
    [ -x "$root/$f" ] || fail "not executable: $f"
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = varnel ] || fail "Package: $(field Package)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
for lib in libarchive13 libicu libqt6widgets6 libqt6dbus6 libnettle liblzma5 libb2-1; do
    field Depends | grep -q "$lib" || fail "Depends lacks $lib: $(field Depends)"
done
field Recommends | grep -q fonts-noto-color-emoji || fail "Recommends lacks fonts-noto-color-emoji: $(field Recommends)"
grep -qx 'License: MIT' "$root/usr/share/doc/varnel/copyright" || fail "copyright is not MIT"
grep -q '<project_license>MIT</project_license>' "$root/usr/share/metainfo/io.github.varnel.Varnel.metainfo.xml" || fail "metainfo licence is not MIT"

desktop-file-validate "$root/usr/share/applications/varnel.desktop"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.github.varnel.Varnel.metainfo.xml" >/dev/null \
    || appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.github.varnel.Varnel.metainfo.xml"
grep -q '<summary xml:lang="zh-CN">' "$root/usr/share/metainfo/io.github.varnel.Varnel.metainfo.xml" || fail "no Chinese summary"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/io.github.varnel.Varnel.metainfo.xml" || fail "release is not $version"

# Every MIME type offered must be one shared-mime-info knows, as a type or an alias.
known=$(cat /usr/share/mime/types; cut -d' ' -f1 /usr/share/mime/aliases)
for file in usr/share/applications/varnel.desktop usr/share/kio/servicemenus/varnel-extract.desktop; do
    for type in $(sed -n 's/^MimeType=//p' "$root/$file" | tr ';' ' '); do
        case $type in all/allfiles | inode/directory) continue ;; esac
        grep -qxF "$type" <<<"$known" || fail "$file: shared-mime-info does not know $type"
    done
done

# Man pages format without a single warning, in a UTF-8 locale and in the C locale.
for page in varnel kestrum; do
    for locale in C.UTF-8 C; do
        warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page.1 under $locale: $warnings"
    done
    warnings=$(zcat "$root/usr/share/man/man1/$page.1.gz" | LC_ALL=C groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page.1 under groff -ww: $warnings"
done

# The completion offers the commands and the formats.
complete_words() {
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             _kestrum; echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/kestrum" "$@"
}
[ "$(complete_words kestrum t)" = test ] || fail "completion of 't': $(complete_words kestrum t)"
[ "$(complete_words kestrum create --format=t)" = "tar.gz tar.xz" ] || fail "completion of --format=t"

# The packaged programs run and know their version, with no display for varnel.
for program in kestrum varnel; do
    env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --version | grep -q "^$program $version" || fail "$program --version"
    env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --help | grep -q "^usage: $program" || fail "$program --help"
done

# The packaged tool finds its packaged worker: reads are confined, not in process.
"$root/usr/bin/kestrum" version | grep -q "^隔离：" || fail "kestrum version names no confinement"
"$root/usr/bin/kestrum" version | grep -q "^隔离：无" && fail "the packaged kestrum reads in process"

# Every tag down to the pedantic ones, beside those overridden with a reason.
lintian --pedantic --fail-on error,warning,info,pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --pedantic --fail-on error,warning,info,pedantic "$deb" >/dev/null 2>&1 || fail "lintian"
echo "package ok: $(basename "$deb")"
