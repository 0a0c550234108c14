#!/usr/bin/env bash
# The built library exports exactly the functions that the public header declares
# with VQ_API, under their plain names; the Windows DLL also imports nothing but
# system DLLs, since the C++ runtime and the thread library are linked in.
# Usage: check-exports.sh <header> <library> pe <objdump>
#        check-exports.sh <header> <library> elf <nm>
set -euo pipefail
header=$1 library=$2 kind=$3 tool=$4

expected=$(sed -n 's/^VQ_API[^(]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' "$header" | sort -u)
if [ -z "$expected" ]; then
  echo "no VQ_API declarations found in $header" >&2
  exit 1
fi

failed=0
case "$kind" in
  pe)
    dump=$("$tool" -p "$library")
    exported=$(printf '%s\n' "$dump" |
      awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
           on && /^[[:space:]]*\[ *[0-9]+\]/ { print $NF; next }
           on { on = 0 }' | sort -u)
    imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r' | sort -u)
    system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|iphlpapi|icmp|msvcrt|ucrtbase|ntdll|setupapi|cfgmgr32|hid|comctl32|shlwapi|version|winmm|bcrypt|api-ms-win-.*)\.dll$'
    foreign=$(printf '%s\n' "$imports" | grep -viE "$system" || true)
    if [ -n "$foreign" ]; then
      echo "imports beyond the system DLLs:" >&2
      printf '  %s\n' $foreign >&2
      failed=1
    fi
    echo "imports: $(printf '%s ' $imports)"
    ;;
  elf)
    exported=$("$tool" -D --defined-only "$library" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u)
    ;;
  *)
    echo "unknown library kind $kind" >&2
    exit 2
    ;;
esac

missing=$(comm -23 <(printf '%s\n' "$expected") <(printf '%s\n' "$exported"))
extra=$(comm -13 <(printf '%s\n' "$expected") <(printf '%s\n' "$exported") | sed '/^$/d')
if [ -n "$missing" ]; then
  echo "declared in the header but not exported:" >&2
  printf '  %s\n' $missing >&2
  failed=1
fi
if [ -n "$extra" ]; then
  echo "exported but not declared in the header:" >&2
  printf '  %s\n' $extra >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "exports: $(printf '%s\n' "$expected" | wc -l) functions, as declared"
