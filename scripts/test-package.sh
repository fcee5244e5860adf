#!/bin/sh
# The checks of `make test-package` once its builds are made:
# 1. each BUILD_DIR is installed into a prefix of its own and its orbex-acquire
#    is run from there (--version, then a short acquisition on the simulated AI
#    in a fresh run directory), with no LD_LIBRARY_PATH: the tools find
#    liborbex32.so.1 through their runpath;
# 2. the .deb files in PACKAGE_DIR are unpacked and the packaged orbex-acquire,
#    stripped and without a runpath, runs against the packaged library;
# 3. lintian checks every .deb and .ddeb and fails on any error or warning.
# Usage: test-package.sh PACKAGE_DIR BUILD_DIR...
set -eu
packages=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_acquire LABEL PROGRAM [ENV...]: --version, then a quiet run; both must succeed.
run_acquire() {
    label=$1
    program=$2
    shift 2
    version=$(env -u LD_LIBRARY_PATH "$@" "$program" --version 2>&1) || {
        echo "$label: $program --version failed: $version"; exit 1
    }
    run=$(mktemp -d "$work/run.XXXXXX")
    if ! env -u LD_LIBRARY_PATH "$@" "$program" --run-dir "$run/run" --quiet >"$run/out.txt" 2>&1; then
        echo "$label: $program --run-dir $run/run --quiet failed:"; cat "$run/out.txt"; exit 1
    fi
    grep -q '^Result: ok' "$run/out.txt" || { echo "$label: the run did not end ok:"; cat "$run/out.txt"; exit 1; }
    [ -s "$run/run/RUN0001.DAT" ] || { echo "$label: the run wrote no RUN0001.DAT"; ls -l "$run/run"; exit 1; }
    echo "$label: $version; acquisition ok ($(grep -c . "$run/run/AiError.Log") error log lines)"
}

for build in "$@"; do
    prefix=$work/prefix-$(basename "$build")
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
        echo "installing $build failed:"; cat "$work/install.log"; exit 1
    }
    run_acquire "$(basename "$build") installed in a staging prefix" "$prefix/bin/orbex-acquire"
done

set -- "$packages"/*.deb
[ -e "$1" ] || { echo "no .deb files in $packages"; exit 1; }
root=$work/unpacked
for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done
tool=$root/usr/bin/orbex-acquire
file "$tool" | grep -q ', stripped' || { echo "packaged orbex-acquire is not stripped: $(file "$tool")"; exit 1; }
libdir=$(dirname "$(find "$root/usr/lib" -name 'liborbex32.so.1' | head -n 1)")
run_acquire "packaged" "$tool" LD_LIBRARY_PATH="$libdir"

lintian --fail-on error,warning "$packages"/*.deb "$packages"/*.ddeb
echo "lintian: no errors or warnings in $(ls "$packages"/*.deb "$packages"/*.ddeb | wc -l) packages"
