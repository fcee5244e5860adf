#!/bin/sh
# What `make run` runs: orbex-acquire on the simulated AI, with the run
# directory run/ of the checkout (docs/acquire.md). Arguments are passed on,
# e.g. scripts/run-main.sh --json run/summary.json
set -eu
cd "$(dirname "$0")/.."
if [ ! -x build/bin/orbex-acquire ]; then
  echo "build/bin/orbex-acquire is missing: run 'make run' or 'make build' first" >&2
  exit 2
fi
status=0
build/bin/orbex-acquire "$@" || status=$?
if [ -n "${ORBEX_CAPTURE:-}" ]; then
  capture=$(realpath -m -- "$ORBEX_CAPTURE")
  if [ -s "$capture" ]; then
    case "$capture" in
      *.pcapng) echo "link capture: $capture (read it with build/bin/orbex-decode $capture," \
                  "or tshark -X lua_script:tools/wireshark/orbex32.lua -r $capture)" ;;
      *) echo "link capture: $capture (read it with build/bin/orbex-decode $capture)" ;;
    esac
  else
    echo "link capture: nothing was written to $capture" >&2
  fi
fi
exit "$status"
