#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Varnel and starts it with any files given.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_BUILD_APP=ON >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target varnel
exec "$here/build/varnel/varnel" "$@"
