#!/usr/bin/env bash
# Builds the Windows DLL and its test programs from this tree with MinGW-w64 and runs
# the tests under Wine, headless, in a fresh Wine prefix inside the build folder.
# Installs what it needs (as root).
# Usage: [VQ_WINE_SERIAL=0] [BUILD_WIN=folder] run-windows-tests.sh [--build-only | ctest options, e.g. -R Replay]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_WIN="${BUILD_WIN:-build-win}"
JOBS="${JOBS:-2}"
PACKAGES="g++-mingw-w64-x86-64-posix wine wine64 cmake ninja-build googletest"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Run as root (or install:$missing)" >&2
    exit 1
  fi
  echo "Installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# Line tables (-g1) instead of full debug information: a crash under Wine needs file and line,
# and the full information took a quarter of the build's time.
# ccache, where it is installed, serves the cross build as it serves the native one.
launcher=""
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_WIN" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DVQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_WIN" -j "$JOBS"
[ "${1:-}" = "--build-only" ] && exit 0
BUILD_WIN="$(realpath "$BUILD_WIN")"

# Headless: no display, no Mono or Gecko set-up prompts, no Wine diagnostics.
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$BUILD_WIN/wineprefix"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

# The Wine server would inherit the output pipe of whichever program starts it, and
# ctest would wait for that pipe to close. A persistent server started here, detached
# from every pipe, serves all test programs and is ended below.
wineserver -p </dev/null >/dev/null 2>&1
relay_pid=""
trap 'wineserver -k >/dev/null 2>&1 || true; [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true' EXIT
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true

# Serial lines for the emulated cards: Linux pseudo-terminals that the relay links to COM
# ports of this prefix, so that the tests with an emulated serial line run on the DLL through
# Wine's serial functions instead of skipping. VQ_WINE_SERIAL=0 leaves them out.
if [ "${VQ_WINE_SERIAL:-1}" = 1 ]; then
  port_file="$WINEPREFIX/serial-relay.port"
  /usr/bin/python3 scripts/wine-serial-relay.py "$port_file" </dev/null >/dev/null 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
  if [ ! -s "$port_file" ]; then
    echo "The serial relay did not start within 5 s: no emulated serial line for the tests" >&2
    exit 1
  fi
  export VQ_WINE_SERIAL_RELAY="127.0.0.1:$(cat "$port_file")"
fi

# Windows programs end their lines with CR LF; pipefail (set above) keeps ctest's exit code.
# No retries: a test passes on its first run or fails. Then every skip is printed with its
# reason, and one that tests/expected-skips.txt does not allow under Wine fails the run.
rm -rf "$BUILD_WIN/pytest"
status=0
ctest --test-dir "$BUILD_WIN" --output-on-failure -j "$JOBS" --output-junit "$BUILD_WIN/junit.xml" "$@" 2>&1 | tr -d '\r' ||
  status=$?
/usr/bin/python3 scripts/check-skips.py --platform wine "$BUILD_WIN/junit.xml" || status=1
exit "$status"
