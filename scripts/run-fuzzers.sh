#!/usr/bin/env bash
# Builds every fuzz/fuzz_<name>.cpp with clang and runs it for a fixed time on its
# seed corpus (fuzz/corpus/<name>/). Any crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
ls fuzz/fuzz_*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
make deps >/dev/null
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_BUILD_FUZZ=ON -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=OFF -DVQ_BUILD_TOOLS=OFF \
  -DVQ_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
# Only the fuzz programs: clang does not put the sanitizer runtime into shared objects, so the
# library itself cannot link with --no-undefined in this build, and the fuzzers do not need it.
targets=()
for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j 2 --target "${targets[@]}"
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="fuzz/corpus/${name#fuzz_}"
  work="build-fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "--- $name"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="build-fuzz/$name-" "$work" 2>&1 | tail -n 3
done
