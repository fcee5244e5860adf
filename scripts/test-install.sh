#!/bin/sh
# Installs the build into a staging prefix, then builds examples/minimal_host.c
# out of tree twice, with pkg-config and with find_package(Orbex32), and runs
# both against the simulated AI with the installed sample boot files.
# Usage: test-install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=$stage/prefix

cmake --install "$build" --prefix "$prefix" >"$stage/install.log"
libdir=$(dirname "$(find "$prefix" -name 'liborbex32.so.1' | head -n 1)")
[ -e "$libdir/liborbex32.so" ] || { echo "no liborbex32.so link in $libdir"; exit 1; }
[ -f "$prefix/include/orbex32.h" ] && [ -f "$prefix/include/orbex_host.h" ] || { echo "headers missing"; exit 1; }

# 1. pkg-config
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
cc -Wall -Wextra -Werror -o "$stage/host-pc" "$source/examples/minimal_host.c" \
    $(pkg-config --cflags --libs orbex32) -Wl,-rpath,"$libdir"

# 2. find_package
cmake -S "$source/examples" -B "$stage/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >"$stage/cmake.log"
cmake --build "$stage/cmake-build" >>"$stage/cmake.log"

boot=$prefix/share/orbex32/boot
for host in "$stage/host-pc" "$stage/cmake-build/minimal_host"; do
    run=$(mktemp -d "$stage/run.XXXXXX")
    cp "$boot"/*.TP "$run"/
    (cd "$run" && ORBEX_DEVICE=sim ORBEX_DRIVE_C="$run" timeout 60 "$host") >"$run/out.txt" 2>&1 || {
        echo "$host failed:"; cat "$run/out.txt"; exit 1
    }
    grep -q '^Boot file version: ' "$run/out.txt" || { echo "$host printed:"; cat "$run/out.txt"; exit 1; }
    echo "$(basename "$host"): $(grep '^Boot file version: ' "$run/out.txt")"
done
