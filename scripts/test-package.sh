#!/bin/sh
# The checks of `make test-package` once its builds are made:
# 1. each BUILD_DIR is installed into a prefix of its own and its orbex-acquire
#    is run from there (--version, then a short acquisition on the simulated AI
#    in a fresh run directory), with no LD_LIBRARY_PATH: the tools find
#    liborbex32.so.1 through their runpath; and Debian's python3 imports the
#    Python package orbex32 from the prefix and runs a link with it;
# 2. the .deb files in PACKAGE_DIR are unpacked and the packaged orbex-acquire,
#    stripped and without a runpath, runs against the packaged library; the
#    packaged orbex32 (python3-orbex32: architecture all, sources only) is
#    imported and runs a link in the same way, and its modules byte-compile as
#    its postinst has them compiled; every relation between the packages
#    (Depends, Recommends, Suggests) is met by the versions built;
# 3. lintian checks every .deb and .ddeb and fails on any error or warning.
# Usage: test-package.sh PACKAGE_DIR BUILD_DIR...
set -eu
packages=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts=$(cd "$(dirname "$0")" && pwd)
# Debian's interpreter, the one the package is for, not a python3 found first
# on the PATH (a pyenv one, say).
python=/usr/bin/python3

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

# run_python LABEL PREFIX LIBRARY: Debian's python3, with PYTHONPATH the
# prefix's lib/python3/dist-packages and the library file LIBRARY, imports
# orbex32 from there, finds the prefix's sample firmware and starts and stops
# a link on the simulated AI (scripts/check-python-install.py). -B: nothing is
# byte-compiled into the prefix; -s: no orbex32 of the user's own site-packages.
run_python() {
    label=$1
    site=$2/lib/python3/dist-packages
    library=$3
    [ -f "$site/orbex32/__init__.py" ] || { echo "$label: no orbex32 package in $site"; exit 1; }
    run=$(mktemp -d "$work/python.XXXXXX")
    if ! (cd "$run" && env -u ORBEX_DEVICE -u ORBEX_SIM_TRANSPUTER -u ORBEX_FIRMWARE_DIR PYTHONPATH="$site" ORBEX32_LIBRARY="$library" \
            "$python" -s -B "$scripts/check-python-install.py" "$site" "$2" "$run/run") >"$run/out.txt" 2>&1; then
        echo "$label: $python with PYTHONPATH=$site ORBEX32_LIBRARY=$library failed:"; cat "$run/out.txt"; exit 1
    fi
    echo "$label: $(tail -n 1 "$run/out.txt")"
}

for build in "$@"; do
    prefix=$work/prefix-$(basename "$build")
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
        echo "installing $build failed:"; cat "$work/install.log"; exit 1
    }
    label="$(basename "$build") installed in a staging prefix"
    run_acquire "$label" "$prefix/bin/orbex-acquire"
    run_python "$label" "$prefix" "$(find "$prefix" -name 'liborbex32.so.1' | head -n 1)"
done

set -- "$packages"/*.deb
[ -e "$1" ] || { echo "no .deb files in $packages"; exit 1; }
root=$work/unpacked
for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done
tool=$root/usr/bin/orbex-acquire
file "$tool" | grep -q ', stripped' || { echo "packaged orbex-acquire is not stripped: $(file "$tool")"; exit 1; }
libdir=$(dirname "$(find "$root/usr/lib" -name 'liborbex32.so.1' | head -n 1)")
run_acquire "packaged" "$tool" LD_LIBRARY_PATH="$libdir"

# The Python package is one for every architecture and every python3, so it
# holds the sources alone: Debian's python3 compiles them when the package is
# configured (its postinst runs py3compile -p, its prerm py3clean -p).
set -- "$packages"/python3-orbex32_*_all.deb
[ -e "$1" ] || { echo "no python3-orbex32 package of architecture all in $packages"; exit 1; }
if dpkg-deb -c "$1" | grep -E '\.py[co]$|/__pycache__/'; then
    echo "$1 holds compiled Python files (above)"; exit 1
fi
run_python "packaged" "$root/usr" "$libdir/liborbex32.so.1"
site=$root/usr/lib/python3/dist-packages
# The postinst's work, done on the unpacked files: a module that every
# installed python3 cannot compile would leave the package unconfigured.
if command -v py3compile >/dev/null 2>&1; then
    py3compile "$site/orbex32" || { echo "py3compile failed on the packaged modules in $site/orbex32"; exit 1; }
    py3clean "$site/orbex32"
    left=$(find "$site" -name '__pycache__' -o -name '*.py[co]')
    [ -z "$left" ] || { echo "py3clean left compiled files behind: $left"; exit 1; }
    echo "packaged: every module of orbex32 byte-compiles with py3compile, and py3clean removes them all"
fi

# Each relation of a package to another one built here is met by the version
# built, so that the packages install together.
set -- "$packages"/*.deb "$packages"/*.ddeb
for deb in "$@"; do
    printf '%s %s\n' "$(dpkg-deb --field "$deb" Package)" "$(dpkg-deb --field "$deb" Version)"
done >"$work/versions"
: >"$work/relations"
relation_pattern='^\([^ (]*\) *(\([<>=]*\) *\([^)]*\))$'
for deb in "$@"; do
    for field in Depends Recommends Suggests; do
        dpkg-deb --field "$deb" "$field" | tr ',' '\n' | sed -e 's/^ *//' -e 's/ *$//' | while read -r relation; do
            name=$(printf '%s\n' "$relation" | sed -n "s/$relation_pattern/\1/p")
            [ -n "$name" ] || continue
            built=$(awk -v name="${name%%:*}" '$1 == name { print $2 }' "$work/versions")
            [ -n "$built" ] || continue
            operator=$(printf '%s\n' "$relation" | sed -n "s/$relation_pattern/\2/p")
            wanted=$(printf '%s\n' "$relation" | sed -n "s/$relation_pattern/\3/p")
            dpkg --compare-versions "$built" "$operator" "$wanted" || {
                echo "$(basename "$deb"): $field: $relation, but the $name built is $built"; exit 1
            }
            echo "$relation" >>"$work/relations"
        done || exit 1
    done
done
echo "packaged: the $(wc -l <"$work/relations") versioned relations between the packages are met by the versions built"

lintian --fail-on error,warning "$packages"/*.deb "$packages"/*.ddeb
echo "lintian: no errors or warnings in $(ls "$packages"/*.deb "$packages"/*.ddeb | wc -l) packages"
