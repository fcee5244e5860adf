#!/bin/sh
# Checks that liborbex32.so exports exactly the functions the public headers
# declare and the version script lists, and that it carries its SONAME.
# Usage: check-abi.sh LIBRARY SOURCE_DIR
set -eu
library=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -h '^ORBEX_API' "$source"/include/*.h | sed -E 's/\(.*//; s/.*[ *]([A-Za-z_][A-Za-z0-9_]*)$/\1/' | sort -u >"$work/headers"
sed -n '/global:/,/local:/p' "$source/src/orbex32.map" | grep -E '^ +[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort -u >"$work/map"
nm -D --defined-only "$library" | awk '$2 ~ /[TW]/ {print $3}' | sed 's/@.*//' | sort -u >"$work/exported"

status=0
if ! diff -u "$work/headers" "$work/map" >"$work/d1"; then
    echo "headers (-) and version script (+) differ:"; cat "$work/d1"; status=1
fi
if ! diff -u "$work/map" "$work/exported" >"$work/d2"; then
    echo "version script (-) and library exports (+) differ:"; cat "$work/d2"; status=1
fi
if ! readelf -d "$library" | grep -q 'Library soname: \[liborbex32.so.1\]'; then
    echo "SONAME is not liborbex32.so.1"; status=1
fi
[ $status -eq 0 ] && echo "ABI: $(wc -l <"$work/exported") functions, headers = version script = exports"
exit $status
