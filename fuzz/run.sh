#!/bin/sh
# Runs every fuzz program of a build (BUILD/fuzz/orbex-fuzz-*, and the decode
# target wherever the build put it) for SECONDS each, on top of its committed
# seed corpus fuzz/corpus/<name>_fuzz/.
#
#   fuzz/run.sh BUILD SECONDS [NAME...]      (NAME: device_stream, profile, ...)
#
# New inputs go to BUILD/fuzz-work/<name>/ (the committed corpus is only
# read), crashes of the last run to BUILD/fuzz-artifacts/<name>/, each
# program's output to BUILD/fuzz-logs/<name>.log; fuzz/<name>.dict and the
# extra flags in fuzz/<name>.options are used when there are such files.
# Prints one line per target: executions, corpus entries, crashes. Exits 1
# when any target crashed.
set -u
build=${1:?usage: fuzz/run.sh BUILD SECONDS [NAME...]}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS [NAME...]}
shift 2
only="$*"
here=$(cd "$(dirname "$0")" && pwd)

# The targets write their drive roots and AI.INI files in a temporary
# directory: on tmpfs the many small file operations (and fsync) cost little.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
  export TMPDIR
fi

programs=$(find "$build" -type f -name 'orbex-fuzz-*' -perm -u+x 2>/dev/null | sort)
if [ -z "$programs" ]; then
  echo "no fuzz programs under $build (configure with -DORBEX_FUZZ=ON and clang)" >&2
  exit 1
fi

failed=0
printf '%-16s %10s %8s %8s\n' target execs corpus crashes
for program in $programs; do
  name=$(basename "$program" | sed -e 's/^orbex-fuzz-//' -e 's/-/_/g')
  if [ -n "$only" ]; then
    case " $only " in *" $name "*) ;; *) continue ;; esac
  fi
  seeds="$here/corpus/${name}_fuzz"
  work="$build/fuzz-work/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  # First every committed seed once, whole (the options may cut inputs
  # shorter while fuzzing), then the fuzzing itself.
  status=0
  if [ -d "$seeds" ]; then
    ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$program" -runs=0 -artifact_prefix="$artifacts/" "$seeds" >"$log" 2>&1 || status=$?
  fi
  set -- -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
         -artifact_prefix="$artifacts/"
  [ -f "$here/$name.dict" ] && set -- "$@" -dict="$here/$name.dict"
  # shellcheck disable=SC2046
  [ -f "$here/$name.options" ] && set -- "$@" $(grep -v '^#' "$here/$name.options")
  [ -d "$seeds" ] && set -- "$@" "$work" "$seeds" || set -- "$@" "$work"
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$program" "$@" >>"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  entries=$(find "$work" -type f | wc -l)
  crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-16s %10s %8s %8s\n' "$name" "${execs:-?}" "$entries" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "  $name failed (exit $status); see $log and $artifacts/" >&2
    grep -m 5 -E 'invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" | sed 's/^/  /' >&2
  fi
done
exit $failed
