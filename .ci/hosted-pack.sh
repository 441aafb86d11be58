#!/usr/bin/env bash
# Packs each target's test build for the hosted runners: OUT/TARGET.tar,
# made by .ci/pack-tests.sh from the build that the local CI's stages leave
# (a tar keeps the executables' modes, which an artifact upload does not).
# A target of .ci/targets.json whose test build is not known here fails.
#
#   .ci/hosted-pack.sh OUT [TARGET...]      (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { echo "usage: .ci/hosted-pack.sh OUT [TARGET...]" >&2; exit 2; }
out=$1
shift
targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(python3 .ci/release.py targets)

# Where the stages build a target's tests (see .ci/run), by how its suite
# runs here: the test build, the aarch64 and Windows stages' builds, and
# for a target that no machine here runs, the ports stage's build of the
# preset named as the target.
test_build() {
  case $(python3 .ci/release.py field "$1" suite) in
    native) echo build/ci ;;
    qemu) echo "${VORPEL_AARCH64_BUILD:-build/aarch64}" ;;
    wine) echo "${VORPEL_WINDOWS_TESTS_BUILD:-build/windows-tests}" ;;
    none) echo "${VORPEL_PORTS_BUILD:-build}/$1" ;;
  esac
}

mkdir -p "$out"
for target in "${targets[@]}"; do
  build=$(test_build "$target")
  bash .ci/pack-tests.sh "$build" "$out/$target"
  tar -cf "$out/$target.tar" -C "$out" "$target"
  rm -rf "${out:?}/$target"
done
