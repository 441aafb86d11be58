#!/usr/bin/env bash
# The aarch64 Linux job on a Debian 12 machine: install what is missing,
# cross-build vorpel and its tests with g++-aarch64-linux-gnu (preset
# "aarch64", GoogleTest built from /usr/src/googletest), then run the unit
# and black-box tests under qemu-user through CTest.
#
#   .ci/aarch64.sh                      builds in build/aarch64
#   VORPEL_AARCH64_BUILD=/tmp/a .ci/aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

build=${VORPEL_AARCH64_BUILD:-build/aarch64}

ci_need cmake ninja=ninja-build aarch64-linux-gnu-g++=g++-aarch64-linux-gnu qemu-aarch64-static=qemu-user-static \
  unshare=util-linux /usr/src/googletest/CMakeLists.txt=googletest

# The black-box tests start aarch64 programs from aarch64 programs; that
# needs binfmt_misc, the machine's or a private one (cmake/qemu-aarch64-run.sh).
if [ "$(head -n 1 /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null)" = enabled ]; then
  echo "== aarch64 programs started by the tests: the machine's binfmt_misc entry"
elif unshare --user --map-root-user --mount \
    sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' 2>/dev/null; then
  echo "== aarch64 programs started by the tests: a private binfmt_misc per test"
else
  echo "error: no binfmt_misc entry for aarch64 and no private one possible (Linux < 6.7?);" >&2
  echo "       register qemu-aarch64 (systemd-binfmt, or update-binfmts of binfmt-support)" >&2
  exit 1
fi

SECONDS=0
echo "== configure and build (preset aarch64) in $build"
cmake --preset aarch64 -B "$build" >/dev/null
cmake --build "$build" | sed '/^\[[0-9]*\/[0-9]*\] /d'  # warnings and errors, no progress lines
echo "== built in ${SECONDS}s"

started=$SECONDS
echo "== unit and black-box tests under qemu-aarch64-static"
# The test preset's settings; a preset would ignore --test-dir.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 300 --parallel 2
echo "== tests ran in $((SECONDS - started))s"
