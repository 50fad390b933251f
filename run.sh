#!/usr/bin/env bash
# Installs what Kavro needs, builds the program alone (no tests: ./test.sh builds and runs those) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
tools/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BUILD_GUI=ON -DKAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target kavro
if [ -x build/kavro ]; then exec tools/start_kavro.sh build/kavro "$@"; fi
echo "run.sh: the build did not produce build/kavro" >&2
exit 1
