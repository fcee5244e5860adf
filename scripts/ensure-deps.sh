#!/bin/sh
# Installs what the build needs on Debian 12, or, when not root, prints the
# exact apt-get line and stops. `ensure-deps.sh run` asks only for what the
# library and the tools need (make run); with no argument, also what the
# tests, the benchmarks, the fuzz targets and the reference need (make test):
# tshark (with capinfos) runs the link's Wireshark dissector in the tests.
set -eu
packages="cmake make g++ pkg-config libcli11-dev nlohmann-json3-dev libncurses-dev"
if [ "${1:-all}" != run ]; then
  packages="$packages libgtest-dev libgmock-dev libbenchmark-dev tmux clang libclang-rt-14-dev doxygen
dpkg-dev file lintian python3-pytest tshark"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  # Without a terminal to ask on, wireshark-common (brought by tshark) keeps
  # its default of no packet capture for users outside the wireshark group.
  echo "Missing packages. Run as root:"
  echo "  DEBIAN_FRONTEND=noninteractive apt-get install -y$missing"
  exit 1
fi
