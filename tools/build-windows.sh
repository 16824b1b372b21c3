#!/usr/bin/env bash
# Cross-builds the Windows side: first the third-party libraries from Debian's source packages
# (cached outside the tree, one stamp per package version and tool chain, so CI builds them only
# when missing), then configures and builds build-windows/ with cmake/mingw-w64.cmake.
#   tools/build-windows.sh            libraries + build-windows/
#   tools/build-windows.sh --deps     libraries only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
HOST=x86_64-w64-mingw32
CACHE=${DORNIX_MINGW_CACHE:-/var/cache/dornix-mingw}
JOBS=${DORNIX_JOBS:-$(nproc)}
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"

# The Windows side's own packages (wine, the resource and library build tools) are installed
# here, not by the Linux set-up.
missing=$(grep -hv '^\s*$' .ci/packages.txt .ci/packages-windows.txt | sort -u | while read -r p; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"; done)
if [ -n "$missing" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi

toolchain_id() {
  local gcc headers
  gcc=$($HOST-g++-posix -dumpfullversion)
  headers=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo unknown)
  echo "gcc${gcc}-crt${headers}" | tr -c 'A-Za-z0-9.\n-' '_'
}
PREFIX="$CACHE/prefix-$(toolchain_id)"
STAMPS="$PREFIX/.stamps"
mkdir -p "$STAMPS" "$CACHE/src"
export DORNIX_MINGW_PREFIX="$PREFIX"

# Source packages need a deb-src entry; add one for the release the machine runs if none exists.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat > /etc/apt/sources.list.d/dornix-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
}

src_version() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1; }

# Unpacks the Debian source package $1 (patches applied) into $2 and prints the tree's path.
unpack_source() {
  local pkg=$1 dir=$2 ver=$3
  mkdir -p "$dir"
  (cd "$CACHE/src" && { ls "${pkg}_${ver#*:}.dsc" >/dev/null 2>&1 ||
     apt-get source --download-only "$pkg=$ver" >/dev/null 2>&1 ||
     apt-get source --download-only "$pkg" >/dev/null; })
  local dsc
  dsc=$(ls "$CACHE/src/${pkg}_"*.dsc | sort -V | tail -1)
  dpkg-source --no-check -x "$dsc" "$dir/src" >/dev/null
  echo "$dir/src"
}

# Runs build_$2 (default build_$1) on the source package $1 when the stamp for the current
# source version is missing.
with_cache() {
  local pkg=$1 step=${2:-$1} ver stamp work
  ver=$(src_version "$pkg")
  [ -n "$ver" ] || { echo "no source package for $pkg" >&2; exit 1; }
  stamp="$STAMPS/$step-$(echo "$ver" | tr ':' '_')"
  if [ -f "$stamp" ]; then return; fi
  echo "== cross-building $step $ver"
  rm -rf "$CACHE/work-$step".*  # what a build that failed left
  work=$(mktemp -d "$CACHE/work-$step.XXXXXX")
  local t0=$SECONDS src
  src=$(unpack_source "$pkg" "$work" "$ver")
  trap 'echo "cross-building '"$step"' failed" >&2; rm -rf "'"$work"'"' EXIT
  "build_$step" "$src" "$work"
  trap - EXIT
  rm -rf "$work"
  touch "$stamp"
  echo "== $step done in $((SECONDS - t0)) s"
}

cmake_lib() {
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >/dev/null
  cmake --build "$build" -j"$JOBS" >/dev/null
  cmake --install "$build" >/dev/null
}

build_brotli() { cmake_lib "$1" "$2/build" -DBROTLI_DISABLE_TESTS=ON; }

# Debian's source drops the generated Unicode tables; they are made again from unicode-data.
build_re2() {
  (cd "$1" && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
  cmake_lib "$1" "$2/build" -DRE2_BUILD_TESTING=OFF
}

# ICU: only the common library is linked (character properties, case mapping, the UTS #46
# host-name mapping), so only its sources are compiled, straight with the cross compiler: no
# native build of ICU's tools and data, which would cost far more than the rest together. The
# data it needs comes from build_icu_data.
build_icu() {
  local src=$1/source work=$2
  mkdir -p "$work/obj" "$PREFIX/lib" "$PREFIX/include/unicode"
  ls "$src"/common/*.cpp | xargs -P "$JOBS" -I{} sh -c '"$0" -O2 -w -std=c++17 -DU_COMMON_IMPLEMENTATION \
    -DU_STATIC_IMPLEMENTATION -DU_ENABLE_DYLOAD=0 -I"$1" -c "$2" -o "$3/$(basename "$2" .cpp).o"' \
    "$HOST-g++-posix" "$src/common" {} "$work/obj"
  rm -f "$PREFIX/lib/libsicuuc.a"
  $HOST-gcc-ar-posix rcs "$PREFIX/lib/libsicuuc.a" "$work"/obj/*.o
  cp "$src"/common/unicode/*.h "$PREFIX/include/unicode/"
}

# The data library: the normalisation items (the UTS #46 mapping of host names, NFKC) taken
# from the source package's prebuilt data and turned into an object with ICU's own tools
# (icu-devtools, the same release).
build_icu_data() {
  local src=$1 work=$2 dat
  dat=$(ls "$src"/source/data/in/icudt*l.dat)
  local name
  name=$(basename "$dat" .dat)  # icudt72l
  mkdir -p "$work/items"
  printf '%s\n' nfkc.nrm nfkc_cf.nrm uts46.nrm > "$work/list.txt"
  while read -r item; do icupkg -d "$work/items" -x "$item" "$dat"; done < "$work/list.txt"
  (cd "$work" && icupkg -s items -a list.txt new "$name.dat" && genccode --skip-dll-export -d . "$name.dat" >/dev/null)
  # The library looks the data up under the entry point without the endianness letter.
  sed -i "s/} ${name}_dat={/} ${name%l}_dat={/" "$work/${name}_dat.c"
  $HOST-gcc-posix -O1 -I"$PREFIX/include" -c "$work/${name}_dat.c" -o "$work/icudata.o"
  rm -f "$PREFIX/lib/libsicudt.a"
  $HOST-gcc-ar-posix rcs "$PREFIX/lib/libsicudt.a" "$work/icudata.o"
}

# SQLite: the amalgamation is made natively from the source tree, then compiled alone.
build_sqlite3() {
  local src=$1 work=$2
  mkdir -p "$work/native"
  (cd "$work/native" && "$src/configure" >/dev/null && make sqlite3.c >/dev/null)
  $HOST-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$work/native/sqlite3.c" -o "$work/sqlite3.o"
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  rm -f "$PREFIX/lib/libsqlite3.a"
  $HOST-gcc-ar-posix rcs "$PREFIX/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$work/native/sqlite3.h" "$src/src/sqlite3ext.h" "$PREFIX/include/" 2>/dev/null ||
    cp "$work/native/sqlite3.h" "$PREFIX/include/"
}

# libsodium: the random source and the signature check; on Windows it reads the system's own
# cryptographic generator. The minimal build holds all of that (signatures, the generic hash,
# random bytes, the codecs) at half the compile time.
build_libsodium() {
  # Debian's source carries no generated configure script.
  (cd "$1" && autoreconf -fi >/dev/null 2>&1 && CC=$HOST-gcc-posix ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
     --enable-minimal --disable-dependency-tracking >/dev/null && make -j"$JOBS" >/dev/null && make install >/dev/null)
}

ensure_deb_src
for pkg in brotli re2 icu sqlite3 libsodium; do with_cache "$pkg"; done
with_cache icu icu_data
# Header-only libraries come from the host's Debian packages as they are.
mkdir -p "$PREFIX/include"
# Copied only when they changed, so that a warm build does not compile everything again.
if ! diff -rq /usr/include/nlohmann "$PREFIX/include/nlohmann" >/dev/null 2>&1; then
  rm -rf "$PREFIX/include/nlohmann" && cp -r /usr/include/nlohmann "$PREFIX/include/"
fi
cmp -s /usr/include/httplib.h "$PREFIX/include/httplib.h" || cp /usr/include/httplib.h "$PREFIX/include/"

if [ "${1:-}" = "--deps" ]; then exit 0; fi

# The asset compressor runs on this machine: the Linux build's.
if [ ! -f build/build.ninja ]; then cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi
cmake --build build --target dornix_asset_gen >/dev/null

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORNIX_MINGW_PREFIX="$PREFIX" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DDORNIX_HOST_ASSET_GEN="$ROOT/build/tools/dornix_asset_gen"
cmake --build build-windows -j"$JOBS"
