#!/bin/sh
# What `make run` runs: orbex-acquire on the simulated AI, with the run
# directory run/ of the checkout (docs/acquire.md). Arguments are passed on,
# e.g. scripts/run-main.sh --json run/summary.json
set -eu
cd "$(dirname "$0")/.."
if [ ! -x build/bin/orbex-acquire ]; then
  echo "build/bin/orbex-acquire is missing: run 'make build' first" >&2
  exit 2
fi
exec build/bin/orbex-acquire "$@"
