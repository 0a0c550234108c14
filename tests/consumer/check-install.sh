#!/usr/bin/env bash
# Checks what a user gets from a build: the tree `cmake --install` puts down, consumer
# programs (the library and the stability analysis) built against it once through
# pkg-config and once through find_package, and the Debian packages: their files and
# declared dependencies, lintian, the consumers and Python built and run against them
# unpacked, vqtool running from there, and no path of the build in any packaged file.
# usage: check-install.sh BUILD_DIR PROJECT_VERSION   (CMAKE and CPACK may name the programs)
set -euo pipefail
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
build=$(cd "$1" && pwd)
version=$2
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || libdir=lib
if command -v dpkg-architecture >/dev/null; then
  triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  [ "$libdir" = "lib/$triplet" ] || fail "libraries go to '$libdir', not the multiarch folder lib/$triplet"
fi
have_rules=0
[ -e "$source_dir/packaging/linux/70-vq-cards.rules" ] && have_rules=1

step "install into $work/root"
"$cmake" --install "$build" --prefix "$work/root" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
root=$work/root
for f in "$libdir/libVQ_Library_64.so.$version" "$libdir/libVQ_Library_64.so.$major" "$libdir/libVQ_Library_64.so" \
         "$libdir/libvq_stability.so.$version" "$libdir/libvq_stability.so.$major" "$libdir/libvq_stability.so" \
         include/VQ_Library_64.h include/vq_stability.h bin/vqtool share/man/man1/vqtool.1.gz \
         "$libdir/pkgconfig/vq-library.pc" "$libdir/pkgconfig/vq-stability.pc" \
         "$libdir/cmake/VQLibrary/VQLibraryConfig.cmake" "$libdir/cmake/VQLibrary/VQLibraryConfigVersion.cmake" \
         "$libdir/cmake/VQLibrary/VQLibraryTargets.cmake" lib/python3/dist-packages/vq/__init__.py; do
  [ -e "$root/$f" ] || fail "not installed: $f"
done
if [ "$have_rules" = 1 ]; then
  [ -e "$root/lib/udev/rules.d/70-vq-cards.rules" ] || fail "udev rules not installed"
fi
[ ! -e "$root/share/doc" ] || fail "a plain install carries the packages' documentation files: $(ls "$root/share/doc")"
soname=$(objdump -p "$root/$libdir/libVQ_Library_64.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libVQ_Library_64.so.$major" ] || fail "soname is '$soname', want libVQ_Library_64.so.$major"

# Nothing may be missing from the installed program's view: it finds the library
# beside itself, without LD_LIBRARY_PATH.
step "installed vqtool"
out=$(env -u LD_LIBRARY_PATH -u VQ_LIBRARY "$root/bin/vqtool" version) || fail "installed vqtool version"
echo "$out"
[[ "$out" == "VQ_Library_64 $version "* ]] || fail "vqtool reports '$out', the project version is $version"
# ...and not some other copy the system happens to have.
grep -q "^library file: $root/" <<<"$out" || fail "installed vqtool loaded another library: $out"
if command -v groff >/dev/null; then
  warnings=$(zcat "$root/share/man/man1/vqtool.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "man page: $warnings"
fi

run_consumers() {  # name, folder of the programs, library folder
  local out
  out=$(cd "$work" && LD_LIBRARY_PATH="$3" "$2/vq_consumer") || fail "$1 consumer did not read a line"
  echo "$out"
  [[ "$(sed -n 2p <<<"$out")" =~ ^[0-9A-F]{4} ]] || fail "$1 consumer printed no report line"
  out=$(cd "$work" && LD_LIBRARY_PATH="$3" "$2/vq_consumer_stability") || fail "$1 stability consumer failed"
  echo "$out"
}

build_with_pkgconfig() {  # name, output folder, pkg-config arguments...
  local name=$1 out=$2
  shift 2
  mkdir -p "$out"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "$out/vq_consumer" "$here/main.c" $(pkg-config "$@" --cflags --libs vq-library) \
    || fail "$name: pkg-config build"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "$out/vq_consumer_stability" "$here/stability.c" \
    $(pkg-config "$@" --cflags --libs vq-stability) || fail "$name: pkg-config build of the stability consumer"
}

build_with_cmake() {  # name, output folder, prefix path
  "$cmake" -S "$here" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$3" >"$work/consumer.log" 2>&1 \
    && "$cmake" --build "$2" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "$1: find_package build"; }
}

step "consumers through pkg-config"
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
for pc in vq-library vq-stability; do
  [ "$(pkg-config --modversion $pc)" = "$version" ] || fail "pkg-config version of $pc"
  # The paths are the plain ones of the prefix, not climbed up from the .pc file's folder.
  cflags=$(pkg-config --cflags $pc | xargs)
  [ "$cflags" = "-I$root/include" ] || fail "pkg-config --cflags $pc prints '$cflags', want -I$root/include"
done
build_with_pkgconfig installed "$work/consumer-pc"
run_consumers pkg-config "$work/consumer-pc" "$root/$libdir"

step "consumers through find_package"
build_with_cmake installed "$work/consumer-build" "$root"
run_consumers find_package "$work/consumer-build" "$root/$libdir"

step "Debian packages"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
runtime=libvq-library$major
declare -A deb
for p in "$runtime:$arch" "libvq-library-dev:$arch" "vq-tools:$arch" "python3-vq:all"; do
  name=${p%%:*}
  deb[$name]=$work/pkg/${name}_${version}_${p##*:}.deb
  [ -e "${deb[$name]}" ] || fail "no package ${name}_${version}_${p##*:}.deb; cpack made: $(ls "$work/pkg")"
  echo "$(basename "${deb[$name]}"): Depends: $(dpkg-deb -f "${deb[$name]}" Depends)"
done
files_of() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
expect_in() {  # package, paths...
  local package=$1 list
  shift
  list=$(files_of "${deb[$package]}")
  for f in "$@"; do
    grep -qxF "$f" <<<"$list" || fail "not in $package: $f"
  done
}
expect_in "$runtime" "/usr/$libdir/libVQ_Library_64.so.$version" "/usr/$libdir/libVQ_Library_64.so.$major" \
  "/usr/$libdir/libvq_stability.so.$version" "/usr/$libdir/libvq_stability.so.$major" \
  "/usr/share/doc/$runtime/copyright" "/usr/share/doc/$runtime/changelog.gz"
expect_in libvq-library-dev /usr/include/VQ_Library_64.h /usr/include/vq_stability.h \
  "/usr/$libdir/libVQ_Library_64.so" "/usr/$libdir/libvq_stability.so" \
  "/usr/$libdir/pkgconfig/vq-library.pc" "/usr/$libdir/pkgconfig/vq-stability.pc" \
  "/usr/$libdir/cmake/VQLibrary/VQLibraryConfig.cmake" "/usr/$libdir/cmake/VQLibrary/VQLibraryTargets.cmake"
expect_in vq-tools /usr/bin/vqtool /usr/share/man/man1/vqtool.1.gz /usr/share/doc/vq-tools/reference.md
expect_in python3-vq /usr/lib/python3/dist-packages/vq/__init__.py
if [ "$have_rules" = 1 ]; then
  expect_in "$runtime" /usr/lib/udev/rules.d/70-vq-cards.rules
fi
# What a program that links the library installs must not bring the tools' libraries.
if files_of "${deb[$runtime]}" | grep -E '^/usr/(bin|include)/|\.so$'; then
  fail "the runtime package holds development files or programs"
fi
for name in "${!deb[@]}"; do
  stray=$(files_of "${deb[$name]}" | grep -v '^/usr/' | grep -vx '/' || true)
  [ -z "$stray" ] || fail "$name: files outside /usr: $stray"
done
runtime_depends=$(dpkg-deb -f "${deb[$runtime]}" Depends)
[[ "$runtime_depends" != *mosquitto* ]] || fail "the runtime package depends on libmosquitto: $runtime_depends"
for lib in libc6 libstdc++6 libgcc-s1; do
  [[ "$runtime_depends" == *"$lib"* ]] || fail "$runtime Depends lacks $lib"
done
# The analysis library's spectra go through FFTW3, which dpkg-shlibdeps finds in it.
[[ "$runtime_depends" == *libfftw3-double3* ]] || fail "$runtime Depends lacks libfftw3-double3: $runtime_depends"
[[ "$(dpkg-deb -f "${deb[vq-tools]}" Depends)" == *"$runtime (= $version)"* ]] || fail "vq-tools does not depend on $runtime"
# The monitor's page draws with the system's dygraphs: without it `vqtool monitor` will not start.
[[ "$(dpkg-deb -f "${deb[vq-tools]}" Depends)" == *libjs-dygraphs* ]] || fail "vq-tools does not depend on libjs-dygraphs"
[ "$(dpkg-deb -f "${deb[python3-vq]}" Architecture)" = all ] || fail "python3-vq is not Architecture: all"
dpkg-deb -I "${deb[$runtime]}" triggers 2>/dev/null | grep -q '^activate-noawait ldconfig' \
  || fail "$runtime lacks the ldconfig trigger"
head -1 "$source_dir/packaging/debian/changelog" | grep -qF "($version)" \
  || fail "packaging/debian/changelog does not start with version $version"

# Every declared dependency must be satisfiable on a machine of this kind: the package
# exists here, or among these packages, in a version the constraint accepts.
for name in "${!deb[@]}"; do
  IFS=',' read -ra clauses <<<"$(dpkg-deb -f "${deb[$name]}" Depends)"
  for clause in "${clauses[@]}"; do
    clause=$(echo "$clause" | xargs)
    dep=${clause%% *}
    if [ -n "${deb[$dep]:-}" ]; then
      have=$version
    else
      have=$(dpkg-query -W -f='${Version}' "$dep" 2>/dev/null) || fail "$name: dependency $dep is not a package of this system"
    fi
    if [[ "$clause" =~ \((..?)\ ([^\)]+)\) ]]; then
      op=${BASH_REMATCH[1]}; want=${BASH_REMATCH[2]}
      case $op in '>=') op=ge;; '>>') op=gt;; '<=') op=le;; '<<') op=lt;; '=') op=eq;; esac
      dpkg --compare-versions "$have" "$op" "$want" || fail "$name: dependency $clause: this system has $have"
    fi
  done
done

if command -v lintian >/dev/null; then
  step "lintian"
  # Errors and warnings fail; an override says why where one is meant.
  lintian --fail-on error,warning "${deb[@]}" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
  cat "$work/lintian.log"
else
  echo "lintian not installed: the packages' lint is not checked" >&2
fi

step "the packages unpacked together"
unpacked=$work/deb
for name in "${!deb[@]}"; do dpkg-deb -x "${deb[$name]}" "$unpacked"; done
if [ "$have_rules" = 1 ] && command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify --resolve-names=never "$unpacked/usr/lib/udev/rules.d/70-vq-cards.rules" || fail "udev rejects the rules"
fi
pc=$unpacked/usr/$libdir/pkgconfig
grep -qx 'prefix=/usr' "$pc/vq-library.pc" || fail "vq-library.pc: $(grep '^prefix=' "$pc/vq-library.pc")"
PKG_CONFIG_PATH=$pc
build_with_pkgconfig unpacked "$work/consumer-deb-pc" --define-variable=prefix="$unpacked/usr"
run_consumers "pkg-config (packages)" "$work/consumer-deb-pc" "$unpacked/usr/$libdir"
build_with_cmake packages "$work/consumer-deb-build" "$unpacked/usr"
run_consumers "find_package (packages)" "$work/consumer-deb-build" "$unpacked/usr/$libdir"

out=$(env -u VQ_LIBRARY LD_LIBRARY_PATH="$unpacked/usr/$libdir" "$unpacked/usr/bin/vqtool" version) \
  || fail "vqtool from the unpacked package"
echo "$out"
[[ "$out" == "VQ_Library_64 $version "* ]] || fail "unpacked vqtool reports '$out'"
grep -q "^library file: $unpacked/" <<<"$out" || fail "unpacked vqtool loaded another library: $out"

# Debian's python3, as the package's users run it: the vq package from dist-packages,
# the libraries through the loader's path, from a folder without a vq of its own.
python=/usr/bin/python3
if [ -x "$python" ] && "$python" -c "import numpy" 2>/dev/null; then
  step "python3-vq"
  out=$(cd "$work" && env -u VQ_LIBRARY_PATH -u VQ_TEST_LIBRARY -u VQ_STABILITY_LIBRARY_PATH \
        PYTHONPATH="$unpacked/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$unpacked/usr/$libdir" \
        PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import numpy, vq, vq.stability as st
print(vq.__file__)
print(vq.version())
r = st.oadev(numpy.cumsum(numpy.sin(numpy.arange(64.0))) * 1e-9, tau0=1.0)
print("oadev points:", len(list(r)[0]))
') || fail "python3 with the unpacked python3-vq"
  echo "$out"
  [[ "$(sed -n 1p <<<"$out")" == "$unpacked/"* ]] || fail "python imported vq from elsewhere"
  [[ "$(sed -n 2p <<<"$out")" == *"$version"* ]] || fail "vq.version() from the unpacked packages: $(sed -n 2p <<<"$out")"
  # The packaged vqtool draws its plot with the packaged Python package, not the tree's.
  if "$python" -c "import matplotlib" 2>/dev/null; then
    (cd "$work" && env -u VQ_LIBRARY -u VQ_PYTHON -u VQ_LIBRARY_PATH -u VQ_TEST_LIBRARY \
       PYTHONPATH="$unpacked/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$unpacked/usr/$libdir" \
       PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg "$unpacked/usr/bin/vqtool" stability DemoData --channel 1 --cmd 23 \
       --seconds 2 --dev oadev --plot "$work/plot.png" >"$work/plot.log" 2>&1) \
      || { cat "$work/plot.log"; fail "vqtool stability --plot from the packages"; }
    [ -s "$work/plot.png" ] || fail "vqtool stability --plot drew nothing"
    echo "vqtool stability --plot: $(stat -c %s "$work/plot.png") bytes"
  fi
fi

step "no path of the build in a packaged file"
# Neither the build folder nor the source tree may show through an installed file: the
# packages must work once both are gone.
for path in "$build" "$source_dir"; do
  leaks=$(grep -rlF -- "$path" "$unpacked" || true)
  [ -z "$leaks" ] || fail "packaged files hold the path $path: ${leaks//$unpacked/}"
done
echo "installed tree and packages: ok"
