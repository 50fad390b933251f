#!/usr/bin/env bash
# Installs what Kavro needs, builds it twice (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test in both builds; the worker tests also run under ThreadSanitizer, and the fuzz targets
# briefly.
set -euo pipefail
cd "$(dirname "$0")"
tools/install_deps.sh
jobs=$(nproc)
status=0
tools/check_format.sh || { echo "clang-format: files above differ from .clang-format (run clang-format -i)"; status=1; }
for folder in engine deepscan; do
  python3 tools/include_cycles.py "$folder" || { echo "$folder/: the include cycle above is to be broken"; status=1; }
done
run_suite() {
  local dir=$1 skip=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --timeout 600 ${skip:+-E "$skip"}) ||
    status=1
}
# The GUI tests compile for minutes (Qt's headers in every file): they run in the ASan+UBSan build only.
run_suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_BUILD_TESTS=ON -DKAVRO_GUI_TESTS=OFF
# The tests that copy files of 4 GiB and more run in the plain build only: under the sanitizers they take many
# minutes in code that the smaller cases already run there.
asan_skip='^(FatTree\.FilesOf4GiBAndMoreAreCopiedWhole|HeadlessUndelete\.ALargeDiskRecoversEveryFileInEveryGiB)$'
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan "$asan_skip" -DCMAKE_BUILD_TYPE=Debug -DKAVRO_SANITIZE=ON -DKAVRO_BUILD_TESTS=ON -DKAVRO_GUI_TESTS=ON
# The workers and the threads that poll them, under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRO_TSAN=ON -DKAVRO_BUILD_GUI=OFF -DKAVRO_BUILD_TESTS=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target appcore_tests
# The data-heavy headless runs (gigabytes of single-threaded copying) are left to the other two builds.
tsan_skip="HeadlessUndelete.ALargeDisk*:HeadlessUndelete.RecoversEvery*:HeadlessUnformat.*:HeadlessRecoverPartition.*"
tsan_skip+=":ResultsFile.ExportReadBack*:HeadlessExfatCases.*:HeadlessFat16.*:HeadlessNtfsData.*:HeadlessNtfsStreams.*"
tsan_skip+=":HeadlessOldFolders.*"
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/appcore_tests --gtest_brief=1 --gtest_filter="-$tsan_skip" || status=1
[ -x tools/run_fuzzers.sh ] && { tools/run_fuzzers.sh || status=1; }
exit $status
