#!/usr/bin/env bash
# Everything the Windows cross build needs, on top of scripts/setup.sh: the mingw-w64 cross
# compiler and Wine (32-bit and 64-bit), then the dependencies cross-built into
# build/deps-mingw: jsoncpp from Debian's source package, GoogleTest from /usr/src/googletest,
# and the header-only RapidJSON and SimpleIni from their Debian packages.
# Idempotent: what is installed or built already is left as it is. Needs root for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh

PACKAGES=(g++-mingw-w64-i686-posix wine wine32:i386 wine64 googletest dpkg-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-windows: missing packages (${missing[*]}) and not root; run as root" >&2
    exit 1
  fi
  echo "setup-windows: installing ${missing[*]}"
  # Wine's 32-bit half (the module is a 32-bit DLL) comes from the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup-windows: all packages present"
fi

deps="$root/build/deps-mingw"
toolchain="$root/windows/mingw-i686.cmake"
mkdir -p "$deps/include" "$deps/lib"

# Header-only libraries: the Debian package's headers, seen through the deps folder because the
# cross build searches nothing else.
ln -sfn /usr/include/rapidjson "$deps/include/rapidjson"
ln -sfn /usr/include/SimpleIni.h "$deps/include/SimpleIni.h"

# jsoncpp from Debian's source package. The deb-src entry lives in a private apt state folder,
# so the machine's own sources stay untouched.
if [ ! -f "$deps/lib/libjsoncpp.a" ]; then
  apt_dir="$root/build/deps-mingw-src/apt"
  src_dir="$root/build/deps-mingw-src/jsoncpp"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir"
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  echo "deb-src http://deb.debian.org/debian $suite main" > "$apt_dir/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  apt-get "${apt_opts[@]}" update -qq
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only -qq libjsoncpp-dev)
  rm -rf "$src_dir/tree"
  (cd "$src_dir" && dpkg-source -q -x libjsoncpp_*.dsc tree)
  obj="$src_dir/obj"
  mkdir -p "$obj"
  for f in "$src_dir"/tree/src/lib_json/*.cpp; do
    i686-w64-mingw32-g++-posix -std=c++17 -O2 -I"$src_dir/tree/include" \
      -c "$f" -o "$obj/$(basename "$f" .cpp).o"
  done
  rm -f "$deps/lib/libjsoncpp.a"
  i686-w64-mingw32-ar rcs "$deps/lib/libjsoncpp.a" "$obj"/*.o
  rm -rf "$deps/include/json"
  cp -r "$src_dir/tree/include/json" "$deps/include/json"
  echo "setup-windows: jsoncpp built"
fi

# GoogleTest and GMock, static, from the sources Debian ships.
if [ ! -f "$deps/lib/libgtest.a" ]; then
  cmake -G Ninja -S /usr/src/googletest -B "$root/build/deps-mingw-src/googletest" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$root/build/deps-mingw-src/googletest" -j "$(nproc)" >/dev/null
  cmake --install "$root/build/deps-mingw-src/googletest" >/dev/null
  echo "setup-windows: GoogleTest built"
fi
echo "setup-windows: dependencies ready in build/deps-mingw"
