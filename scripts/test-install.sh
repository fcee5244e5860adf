#!/bin/sh
# Installs the build into a prefix of its own, checks that the installed tools
# find the library through their relative runpath and that the .pc file names
# that prefix, then builds examples/minimal_host.c out of tree twice, with
# pkg-config and with find_package(Orbex32), and runs both against the
# simulated AI with the installed sample boot files. Last, a staged install
# for the prefix /usr (DESTDIR) must give tools without a runpath and a .pc
# file with prefix=/usr, as a distribution's packages have them.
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
grep -qx "prefix=$prefix" "$libdir/pkgconfig/orbex32.pc" || {
    echo "orbex32.pc does not name the install prefix $prefix:"; cat "$libdir/pkgconfig/orbex32.pc"; exit 1
}

# The tools start from the prefix, with no help from LD_LIBRARY_PATH.
reldir=${libdir#"$prefix"/}
for tool in "$prefix"/bin/orbex-*; do
    runpath=$(readelf -d "$tool" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = "\$ORIGIN/../$reldir" ] || { echo "$tool: runpath '$runpath', not \$ORIGIN/../$reldir"; exit 1; }
done
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/orbex-acquire" --version 2>&1) || {
    echo "installed orbex-acquire does not start: $version"; exit 1
}
echo "installed tool: $version"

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

# A staged install for the prefix /usr, as a package build makes it.
root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$stage/install-usr.log"
for tool in "$root"/usr/bin/orbex-*; do
    if readelf -d "$tool" | grep -q -E '\((RUNPATH|RPATH)\)'; then
        echo "$tool has a runpath under the prefix /usr:"; readelf -d "$tool" | grep -E 'R(UN)?PATH'; exit 1
    fi
done
pc=$(find "$root/usr" -name orbex32.pc)
grep -qx 'prefix=/usr' "$pc" || { echo "$pc does not say prefix=/usr:"; cat "$pc"; exit 1; }
echo "staged /usr install: tools without runpath, $(head -n 1 "$pc")"
