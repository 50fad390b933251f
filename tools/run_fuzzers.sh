#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang in build-fuzz and runs them side by side, each
# for a short while (KAVRO_FUZZ_SECONDS, default 60), over its seed corpus. Exits non-zero when a target finds a
# crash, a leak, undefined behaviour or a hang; the input that did it is left in build-fuzz/findings/. When clang
# cannot build libFuzzer programs on this machine it says why and exits 0.
#
# Seeds of a target <name>_fuzz, copied as they are: tests/fuzz/corpus/<name>/ and the files of
# tests/fixtures/<name>/ (scripts excepted).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${KAVRO_FUZZ_SECONDS:-60}

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run_fuzzers: no fuzz targets in tests/fuzz"
  exit 0
fi

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "run_fuzzers: clang is not installed; fuzzing skipped"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
CPP
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1; then
  echo "run_fuzzers: clang cannot link -fsanitize=fuzzer here (is libclang-rt-14-dev installed?); fuzzing skipped"
  sed 's/^/  /' "$probe/log" | head -5
  exit 0
fi

# The libraries are instrumented too (coverage for the fuzzer, ASan and UBSan for the findings); only the fuzz
# programs themselves link the libFuzzer driver.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRO_FUZZ=ON -DKAVRO_BUILD_GUI=OFF -DKAVRO_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/findings
pids=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  for dir in "tests/fuzz/corpus/$name" "tests/fixtures/$name"; do
    [ -d "$dir" ] || continue
    for seed in "$dir"/*; do
      [ -f "$seed" ] || continue
      case "$seed" in *.sh | *.py) continue ;; esac
      cp "$seed" "$corpus/seed-$(basename "$seed")"
    done
  done
  echo "run_fuzzers: $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 >"build-fuzz/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=build-fuzz/$target.log
  if wait "${pids[$i]}"; then
    echo "run_fuzzers: $target: $(grep -E '^Done' "$log" || echo 'done')"
  else
    echo "run_fuzzers: $target found a problem (log: $log)"
    tail -40 "$log"
    status=1
  fi
done
exit $status
