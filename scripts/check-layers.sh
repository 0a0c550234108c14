#!/usr/bin/env bash
# Data flows one way through the layers of src/: a file may include from its own
# layer and the layers below it, never from one above. A transport includes no other
# transport: each is port operations over the shared device model.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(platform foundation protocol reports device transport source interface)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
bad=()
while IFS= read -r file; do
  rel=${file#src/}
  own=${rel%%/*}
  own_rank=$(rank "$own")
  [ "$own_rank" -lt 0 ] && { bad+=("$file: not in a layer folder"); continue; }
  own_kind=""
  [ "$own" = transport ] && { own_kind=${rel#transport/}; own_kind=${own_kind%%/*}; }
  while IFS= read -r inc; do
    target=${inc%%/*}
    target_rank=$(rank "$target")
    [ "$target_rank" -lt 0 ] && continue
    if [ "$target_rank" -gt "$own_rank" ]; then
      bad+=("$file includes $inc: $target is above $own")
    elif [ -n "$own_kind" ] && [ "$target" = transport ]; then
      kind=${inc#transport/}; kind=${kind%%/*}
      [ "$kind" != "$own_kind" ] && bad+=("$file includes $inc: one transport includes another")
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort)

# Outside src/: the tools use the public header, the analysis API and the test kit; only the
# reference-page generator reads the library's tables, and the test kit is the one place
# outside src/ built on the library's sources. The analysis takes the interval table alone.
# Nothing outside tests/ includes from it.
is_src_include() {
  local first=${1%%/*}
  [ "$(rank "$first")" -ge 0 ] && [ "$first" != "$1" ]
}
while IFS= read -r file; do
  while IFS= read -r inc; do
    case "$inc" in
      tests/* | ../*) bad+=("$file includes $inc: outside tests/, nothing reaches into it"); continue ;;
    esac
    is_src_include "$inc" || continue
    case "$file" in
      tools/vq_reference.cpp | testkit/*) ;;
      analysis/*) [ "$inc" = foundation/intervals.hpp ] || bad+=("$file includes $inc: the analysis takes only the interval table from src/") ;;
      *) bad+=("$file includes $inc: tools use the public header, the analysis API and the test kit") ;;
    esac
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find tools analysis testkit -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort)
if [ ${#bad[@]} -gt 0 ]; then
  echo "Includes against the layering (${layers[*]}):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "layer check: ok"
