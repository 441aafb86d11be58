#!/usr/bin/env bash
# Checks a folder of release files against its SHA256SUMS, and, as a user
# checks one download, one file with the sums alone beside it.
#
#   .ci/check-sums.sh DIR
set -euo pipefail
(($# == 1)) || { echo "usage: .ci/check-sums.sh DIR" >&2; exit 2; }
dir=$(realpath "$1")
echo "== sha256sum -c SHA256SUMS in $dir"
(cd "$dir" && sha256sum -c SHA256SUMS)
one=$(awk 'NR == 1 {print $2}' "$dir/SHA256SUMS")
download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
cp "$dir/SHA256SUMS" "$dir/$one" "$download/"
echo "== one download: $one and SHA256SUMS"
(cd "$download" && sha256sum -c --ignore-missing SHA256SUMS)
