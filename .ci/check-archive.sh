#!/usr/bin/env bash
# Checks release archives that a manifest lists: each unpacks into the one
# folder it is named after, owned by 0/0, with the files a user needs
# (README.md, LICENSE, the program, the manual page, the CMake package);
# find_package(vorpel) with the consumer project takes it, and the
# consumer's test runs where the program does (suite native).
#
#   .ci/check-archive.sh MANIFEST [TARGET...]     every archive by default
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh
(($# >= 1)) || { echo "usage: .ci/check-archive.sh MANIFEST [TARGET...]" >&2; exit 2; }
manifest=$(realpath "$1")
shift
folder=$(dirname "$manifest")
targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(python3 .ci/release.py targets)
ci_need cmake ninja=ninja-build g++ llvm-readobj=llvm

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-archive: $*" >&2
  exit 1
}

check_tree() {
  local tree=$1 program=$2 lacks
  lacks=$(ci_install_tree_lacks "$tree" "$program"; for file in README.md LICENSE; do [ -f "$tree/$file" ] || echo "$file"; done)
  [ -z "$lacks" ] || fail "${tree##*/} lacks: ${lacks//$'\n'/, }"
  cmp -s "$tree/LICENSE" LICENSE || fail "${tree##*/}/LICENSE is not the project's"
  ci_self_contained "$tree/bin/$program" || fail "${tree##*/}/bin/$program is not self-contained"
}

for target in "${targets[@]}"; do
  archive=$(python3 .ci/release.py manifest files "$manifest" --kind archive --target "$target")
  [ -n "$archive" ] || fail "$manifest lists no archive for $target"
  echo "== $archive"
  if [[ $archive == *.tar.gz ]]; then
    owners=$(tar --numeric-owner -tvzf "$folder/$archive" | awk '{print $2}' | sort -u)
    [ "$owners" = 0/0 ] || fail "$archive: entries owned by $owners, not only 0/0"
  fi
  tree=$(ci_unpack "$folder/$archive" "$work/$target") || fail "$archive does not unpack into one folder"
  check_tree "$tree" "$(python3 .ci/release.py field "$target" program)"
  if [ "$(python3 .ci/release.py field "$target" suite)" = native ]; then
    ci_check_consumer "$work/consumer-$target" "$tree" true || fail "find_package(vorpel) failed against $archive"
  else
    ci_check_consumer "$work/consumer-$target" "$tree" false || fail "find_package(vorpel) failed against $archive"
    echo "find_package(vorpel) takes it; its consumer test runs only where programs of $target run natively"
  fi
done
echo "check-archive: ${#targets[@]} archives passed"
