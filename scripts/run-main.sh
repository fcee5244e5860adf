#!/bin/sh
# What `make run` runs: the main job on the simulated AI.
set -eu
cd "$(dirname "$0")/.."
if [ -x build/tools/orbex-acquire ]; then
  exec build/tools/orbex-acquire "$@"
fi
exec build/tools/orbex-demo "$@"
