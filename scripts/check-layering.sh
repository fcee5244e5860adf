#!/bin/sh
# Checks that each part of the library includes only its own headers, those
# of the parts below it, and the public headers of include/: an #include
# that reaches up a layer fails, as the link of each part's check program
# fails on a call that does (src/CMakeLists.txt).
# Usage: check-layering.sh SOURCE_DIR PART=BELOW,BELOW... ...
#   e.g. check-layering.sh . platform= diag=platform link=diag,platform
# Every folder of src/ must be named as a part.
set -eu
source=$1
shift
status=0
named=" "
for rule in "$@"; do
    part=${rule%%=*}
    below=${rule#*=}
    allowed="$part $(printf '%s' "$below" | tr ',' ' ')"
    listed="$part${below:+, $(printf '%s' "$below" | sed 's/,/, /g')}"
    named="$named$part "
    if [ ! -d "$source/src/$part" ]; then
        echo "part $part has no folder src/$part"
        status=1
        continue
    fi
    for file in "$source/src/$part"/*.h "$source/src/$part"/*.cpp; do
        [ -e "$file" ] || continue
        # Prints file:line: the include and why it is refused, one per line.
        found=$(awk -v allowed=" $allowed " -v part="$part" -v listed="$listed" -v public="$source/include" -v name="src/$part/${file##*/}" '
            /^[ \t]*#[ \t]*include[ \t]*"/ {
                path = $0
                sub(/^[^"]*"/, "", path)
                sub(/".*$/, "", path)
                if (index(path, "/") > 0) {
                    folder = substr(path, 1, index(path, "/") - 1)
                    if (index(allowed, " " folder " ") == 0)
                        printf "%s:%d: includes %s: %s may include only the headers of %s and the public ones\n", name, FNR, path, part, listed
                } else if (system("test -f \"" public "/" path "\"") != 0) {
                    printf "%s:%d: includes %s, which is not a public header (include/); name its part\n", name, FNR, path
                }
            }' "$file")
        if [ -n "$found" ]; then
            printf '%s\n' "$found"
            status=1
        fi
    done
done
for folder in "$source"/src/*/; do
    folder=${folder%/}
    folder=${folder##*/}
    case "$named" in
    *" $folder "*) ;;
    *) echo "src/$folder is not named as a part: give it its place in the layering"; status=1 ;;
    esac
done
if [ $status -eq 0 ]; then
    named=${named# }
    echo "layering: the includes of every part point down (${named% })"
fi
exit $status
