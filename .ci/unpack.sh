#!/usr/bin/env bash
# Unpacks a release archive (.tar.gz or .zip) into DIR, which it empties
# first; prints the one folder that the archive holds, named as it is.
#
#   .ci/unpack.sh ARCHIVE DIR
set -euo pipefail
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/lib.sh"
(($# == 2)) || { echo "usage: .ci/unpack.sh ARCHIVE DIR" >&2; exit 2; }
ci_unpack "$1" "$2"
