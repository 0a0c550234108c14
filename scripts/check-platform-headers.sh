#!/usr/bin/env bash
# Operating-system headers belong to src/platform only; the rest of the tree must
# build unchanged on every platform.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|termios\.h|fcntl\.h|dlfcn\.h|pthread\.h|windows\.h|winsock2\.h|ws2tcpip\.h|sys/[a-z_]+\.h|netinet/[a-z_]+\.h|arpa/[a-z_]+\.h|netdb\.h|poll\.h|signal\.h|dirent\.h|pty\.h|io\.h|process\.h|setupapi\.h|hidsdi\.h|iphlpapi\.h|linux/[a-z_]+\.h)>'
hits=$(grep -rnE "$pattern" src tools tests testkit bench fuzz include 2>/dev/null | grep -v '^src/platform/' || true)
# Test emulators stand in for hardware and may use the pseudo-terminal and socket APIs directly.
hits=$(printf '%s\n' "$hits" | grep -v '^testkit/emulators/' | sed '/^$/d' || true)
platform_tests=$(grep -rnE '#[[:space:]]*if(def|ndef)?[[:space:]].*(_WIN32|__linux__|__unix__|_MSC_VER|__MINGW)' src tools tests testkit bench fuzz include 2>/dev/null | grep -v '^src/platform/' || true)
# Waits on an atomic (std::latch, std::barrier, the semaphores, std::jthread's stop tokens,
# atomic wait/notify) have no futex under MinGW: libstdc++ 12 parks them in a pool of
# condition variables that lost a wake-up under Wine (a poller of the replay tests slept on
# after its latch had opened). The Windows build shares this code: mutex and condition
# variable instead (tests/support/thread_barrier.hpp where threads start together).
atomic_waits=$(grep -rnE '#[[:space:]]*include[[:space:]]*<(latch|barrier|semaphore|stop_token)>|std::(latch|barrier|counting_semaphore|binary_semaphore|jthread|stop_token|stop_source|atomic_wait|atomic_notify_one|atomic_notify_all|atomic_flag_wait)\b' \
  src tools tests testkit bench analysis include 2>/dev/null | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [ -n "$atomic_waits" ]; then
  echo "Waits on atomics, which the MinGW build's libstdc++ does not wake reliably:" >&2
  printf '%s\n' "$atomic_waits" >&2
  exit 1
fi
if [ -n "$hits$platform_tests" ]; then
  echo "Operating-system headers or platform tests outside src/platform:" >&2
  printf '%s\n' "$hits" "$platform_tests" | sed '/^$/d' >&2
  exit 1
fi
echo "platform header check: ok"
