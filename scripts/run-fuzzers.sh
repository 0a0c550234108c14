#!/usr/bin/env bash
# Builds every fuzz/fuzz_<name>.cpp with clang and runs it for a fixed time on its
# seed corpus (fuzz/corpus/<name>/). Any crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
ls fuzz/fuzz_*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
make deps >/dev/null
# A finding's stack needs file and line only: line tables (-g1) instead of full debug information.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVQ_BUILD_FUZZ=ON -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=OFF -DVQ_BUILD_TOOLS=OFF \
  -DVQ_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
# Only the fuzz programs: clang does not put the sanitizer runtime into shared objects, so the
# library itself cannot link with --no-undefined in this build, and the fuzzers do not need it.
targets=()
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j 2 --target "${targets[@]}"
# One fuzzer runs on one core: two at a time, each for the full time. Every run's output is
# kept and shown in order; a fuzzer that found something fails the whole run.
run_one() {
  local name="$1" seconds="$2"
  local corpus="fuzz/corpus/${name#fuzz_}" work="build-fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  local status=0
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="build-fuzz/$name-" "$work" >"build-fuzz/$name.log" 2>&1 || status=$?
  echo "$status" >"build-fuzz/$name.status"
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-2}" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
failed=0
for name in "${targets[@]}"; do
  echo "--- $name"
  tail -n 3 "build-fuzz/$name.log"
  status=$(cat "build-fuzz/$name.status" 2>/dev/null || echo 1)
  if [ "$status" != 0 ]; then
    echo "$name failed (exit status $status); the end of its output (all of it: build-fuzz/$name.log):"
    tail -n 60 "build-fuzz/$name.log"
    failed=1
  fi
done
exit "$failed"
