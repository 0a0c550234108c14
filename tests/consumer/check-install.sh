#!/usr/bin/env bash
# Checks what a user gets from a build: the tree `cmake --install` puts down, a consumer
# project built against it once through pkg-config and once through find_package, and
# the Debian package unpacked into a fresh folder (its files, its declared dependencies,
# and its vqtool running from there).
# usage: check-install.sh BUILD_DIR PROJECT_VERSION   (CMAKE and CPACK may name the programs)
set -euo pipefail
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
build=$(cd "$1" && pwd)
version=$2
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || libdir=lib

step "install into $work/root"
"$cmake" --install "$build" --prefix "$work/root" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
root=$work/root
for f in "$libdir/libVQ_Library_64.so.$version" "$libdir/libVQ_Library_64.so.$major" "$libdir/libVQ_Library_64.so" \
         include/VQ_Library_64.h bin/vqtool share/man/man1/vqtool.1 "$libdir/pkgconfig/vq-library.pc" \
         "$libdir/cmake/VQLibrary/VQLibraryConfig.cmake" "$libdir/cmake/VQLibrary/VQLibraryConfigVersion.cmake" \
         "$libdir/cmake/VQLibrary/VQLibraryTargets.cmake"; do
  [ -e "$root/$f" ] || fail "not installed: $f"
done
if [ -e "$here/../../packaging/linux/70-vq-cards.rules" ]; then
  [ -e "$root/lib/udev/rules.d/70-vq-cards.rules" ] || fail "udev rules not installed"
fi
soname=$(objdump -p "$root/$libdir/libVQ_Library_64.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libVQ_Library_64.so.$major" ] || fail "soname is '$soname', want libVQ_Library_64.so.$major"

# Nothing may be missing from the installed program's view: it finds the library
# beside itself, without LD_LIBRARY_PATH.
step "installed vqtool"
out=$(env -u LD_LIBRARY_PATH -u VQ_LIBRARY "$root/bin/vqtool" version) || fail "installed vqtool version"
echo "$out"
[[ "$out" == "VQ_Library_64 $version "* ]] || fail "vqtool reports '$out', the project version is $version"
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$root/share/man/man1/vqtool.1" 2>&1)
  [ -z "$warnings" ] || fail "man page: $warnings"
fi

run_consumer() {  # name, program
  local out
  out=$(cd "$work" && LD_LIBRARY_PATH="$root/$libdir" "$2") || fail "$1 consumer did not read a line"
  echo "$out"
  [[ "$(sed -n 2p <<<"$out")" =~ ^[0-9A-F]{4} ]] || fail "$1 consumer printed no report line"
}

step "consumer through pkg-config"
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
[ "$(pkg-config --modversion vq-library)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-pc" "$here/main.c" $(pkg-config --cflags --libs vq-library) \
  || fail "pkg-config build"
run_consumer pkg-config "$work/consumer-pc"

step "consumer through find_package"
"$cmake" -S "$here" -B "$work/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$root" >"$work/consumer.log" 2>&1 \
  && "$cmake" --build "$work/consumer-build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package build"; }
run_consumer find_package "$work/consumer-build/vq_consumer"

step "Debian package"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/*.deb)
echo "$(basename "$deb")"
dpkg-deb -x "$deb" "$work/deb"
for f in "usr/$libdir/libVQ_Library_64.so.$version" "usr/$libdir/libVQ_Library_64.so.$major" usr/include/VQ_Library_64.h \
         usr/bin/vqtool usr/share/man/man1/vqtool.1 "usr/$libdir/pkgconfig/vq-library.pc" \
         "usr/$libdir/cmake/VQLibrary/VQLibraryConfig.cmake"; do
  [ -e "$work/deb/$f" ] || fail "not in the package: $f"
done
# The udev rules come with the USB transport; where udev can check a rules file, it must parse.
rules=usr/lib/udev/rules.d/70-vq-cards.rules
if [ -e "$here/../../packaging/linux/70-vq-cards.rules" ]; then
  [ -e "$work/deb/$rules" ] || fail "not in the package: $rules"
  if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    udevadm verify --resolve-names=never "$work/deb/$rules" || fail "udev rejects $rules"
  fi
fi
stray=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$' || true)
[ -z "$stray" ] || fail "package files outside /usr: $stray"

# Every declared dependency must be satisfiable on a machine of this kind: the
# package exists here in a version the constraint accepts.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libgcc-s1; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  clause=$(echo "$clause" | xargs)
  name=${clause%% *}
  have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || fail "dependency $name is not a package of this system"
  if [[ "$clause" =~ \((..?)\ ([^\)]+)\) ]]; then
    op=${BASH_REMATCH[1]}; want=${BASH_REMATCH[2]}
    case $op in '>=') op=ge;; '>>') op=gt;; '<=') op=le;; '<<') op=lt;; '=') op=eq;; esac
    dpkg --compare-versions "$have" "$op" "$want" || fail "dependency $clause: this system has $have"
  fi
done

out=$(env -u VQ_LIBRARY LD_LIBRARY_PATH="$work/deb/usr/$libdir" "$work/deb/usr/bin/vqtool" version) \
  || fail "vqtool from the unpacked package"
echo "$out"
[[ "$out" == "VQ_Library_64 $version "* ]] || fail "unpacked vqtool reports '$out'"
echo "installed tree and package: ok"
