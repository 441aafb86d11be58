#!/usr/bin/env bash
# A target's whole suite against its release archive's own program, on
# the target's machine: checks the release folder's SHA256SUMS
# (.ci/check-sums.sh), unpacks the target's archive (.ci/unpack.sh) and
# runs the packed tests of .ci/hosted-pack.sh against its program
# (.ci/run-tests.sh). Runs on Linux, macOS and Windows (Git Bash).
#
#   .ci/hosted-suite.sh TARGET DIST PACKS
#   VORPEL_TESTS_EMULATOR=cmake/qemu-aarch64-run.sh .ci/hosted-suite.sh linux-aarch64 dist build/hosted-tests
set -euo pipefail
cd "$(dirname "$0")/.."
(($# == 3)) || { echo "usage: .ci/hosted-suite.sh TARGET DIST PACKS" >&2; exit 2; }
target=$1
dist=$2
packs=$3
work=build/hosted/$target

# The scripts call python3 and sha256sum; Windows' Python is python, and
# macOS may have only shasum, so Homebrew's coreutils give the GNU tools.
if ! command -v python3 >/dev/null && command -v python >/dev/null; then
  python3() { python "$@"; }
  export -f python3
fi
if ! command -v sha256sum >/dev/null && command -v brew >/dev/null; then
  brew install coreutils >/dev/null
  PATH="$(brew --prefix coreutils)/libexec/gnubin:$PATH"
fi

bash .ci/check-sums.sh "$dist"
archive=$(python3 .ci/release.py manifest files "$dist/manifest.json" --kind archive --target "$target")
[ -n "$archive" ] || { echo "hosted-suite: no archive for $target in $dist/manifest.json" >&2; exit 1; }
tree=$(bash .ci/unpack.sh "$dist/$archive" "$PWD/$work/archive")
program="$tree/bin/$(python3 .ci/release.py field "$target" program)"
echo "== $target: the program under test is $program, from $archive"

rm -rf "$work/tests" && mkdir -p "$work/tests"
tar -xf "$packs/$target.tar" -C "$work/tests"
bash .ci/run-tests.sh "$work/tests/$target" "$program"
