#!/usr/bin/env bash
# The hosted runners' suite script, run here where it can be: packs the
# test builds that the earlier stages left (.ci/hosted-pack.sh) and runs
# .ci/hosted-suite.sh against the release archives of dist/, as the hosted
# jobs do: Linux x86-64 natively, Linux aarch64 under qemu-user and Windows
# under Wine. The macOS packs are made and checked, not run.
#
#   .ci/hosted-local.sh     after the test, dist, windows, aarch64 and macos stages
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source .ci/lib.sh

packs=build/hosted-packs
step_pack() { rm -rf "$packs" && bash .ci/hosted-pack.sh "$packs"; }
step_linux_x86_64() { bash .ci/hosted-suite.sh linux-x86_64 dist "$packs"; }
step_linux_aarch64() {
  VORPEL_TESTS_EMULATOR="$PWD/cmake/qemu-aarch64-run.sh" bash .ci/hosted-suite.sh linux-aarch64 dist "$packs"
}
step_windows_x86_64() { bash .ci/hosted-suite.sh windows-x86_64 dist "$packs"; }
ci_steps hosted pack linux_x86_64 linux_aarch64 windows_x86_64 -- "$@"
