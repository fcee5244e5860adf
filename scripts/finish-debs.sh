#!/bin/sh
# Finishes the .deb and .ddeb files that cpack made in DIR where CPack's DEB
# generator (CMake 3.25) falls short of Debian's rules, and rebuilds them:
# - the library package: CPack writes postinst and postrm scripts that only
#   call ldconfig; Debian uses the ldconfig trigger instead ("activate-noawait
#   ldconfig"), so the scripts go and a triggers file comes. Its shlibs names
#   the upstream version (liborbex32-1 (>= 1.0.0)), not CPack's 1.0.0-1, so
#   that a rebuild of the package alone does not raise every dependant's
#   requirement.
# - the -dbgsym packages: CPack lists the debug files in md5sums by their
#   absolute paths in its staging tree, installs them executable, and gives
#   the package no copyright or changelog; they get a correct md5sums, mode
#   0644, and /usr/share/doc/<package>-dbgsym as a link to the doc directory
#   of the package they belong to (as debhelper makes it), which they depend
#   on at the same version.
# - every package: md5sums made anew from the files, so it always matches.
# Usage: finish-debs.sh DIR (the build tree where cpack ran)
set -eu
dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

found=0
for deb in "$dir"/*.deb "$dir"/*.ddeb; do
    [ -e "$deb" ] || continue
    found=1
    root=$work/root
    rm -rf "$root"
    dpkg-deb --raw-extract "$deb" "$root"
    control=$root/DEBIAN
    package=$(dpkg-deb --field "$deb" Package)
    version=$(dpkg-deb --field "$deb" Version)
    upstream=${version%-*}

    if [ -f "$control/shlibs" ]; then
        for script in postinst postrm; do
            # Only CPack's own ldconfig script is dropped; any other is kept.
            if [ -f "$control/$script" ] && grep -v -E '^(#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|	ldconfig|fi|)$' \
                    "$control/$script" | grep -q .; then
                echo "$deb: $script does more than ldconfig; left as it is" >&2
            else
                rm -f "$control/$script"
            fi
        done
        printf 'activate-noawait ldconfig\n' >"$control/triggers"
        chmod 0644 "$control/triggers"
        sed -i -E "s/\(>= [^)]*\)/(>= $upstream)/" "$control/shlibs"
    fi

    case $package in
    *-dbgsym)
        find "$root/usr/lib/debug" -type f -name '*.debug' -exec chmod 0644 {} +
        mkdir -p "$root/usr/share/doc"
        ln -sfn "${package%-dbgsym}" "$root/usr/share/doc/$package"
        ;;
    esac

    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
        xargs -r md5sum) >"$control/md5sums"
    chmod 0644 "$control/md5sums"

    rm -f "$deb"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
    echo "finished $(basename "$deb")"
done
[ "$found" -eq 1 ] || { echo "finish-debs.sh: no .deb or .ddeb files in $dir" >&2; exit 1; }
