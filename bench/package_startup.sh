#!/usr/bin/env bash
# Start-up of each vorpel that a package puts on PATH, against the release
# archive's program, in alternating pairs (bench/tools/start_pairs.c): the
# venv's bin/vorpel that pip installs, npm's node_modules/.bin/vorpel and
# the path that require('vorpel').programPath() gives; then `npx vorpel`,
# which goes through npm, against the same program.
#
#   bench/package_startup.sh [PAIRS]     (default 4000; dist/ from .ci/tool.py build-release)
# Every copy is written out, dropped from the page cache and read back once
# before it is timed, so that all start from pages cached alike.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-4000}
version=$(sed -n 's/^project(vorpel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/start_pairs" bench/tools/start_pairs.c
dist=$PWD/dist
tar -xzf "$dist/vorpel-$version-linux-x86_64.tar.gz" -C "$work"
archive="$work/vorpel-$version-linux-x86_64/bin/vorpel"
/usr/bin/python3 -m venv "$work/venv"
PIP_CONFIG_FILE=/dev/null "$work/venv/bin/pip" install --quiet --no-index --find-links "$dist" vorpel
mkdir "$work/project"
echo '{ "name": "timing", "version": "1.0.0", "private": true }' >"$work/project/package.json"
(cd "$work/project" && npm install --silent --offline --cache "$work/npm-cache" --registry http://127.0.0.1:9/ \
  --userconfig /dev/null --no-audit --no-fund "$dist/vorpel-$version.tgz" "$dist/vorpel-linux-x64-$version.tgz")
exported=$(cd "$work/project" && node -p 'require("vorpel").programPath()')

python3 - "$archive" "$work/venv/bin/vorpel" "$exported" <<'EOF'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    while os.read(fd, 1 << 20):
        pass
    os.close(fd)
EOF

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $pairs pairs each, --mode zandle"
for program in "$work/venv/bin/vorpel" "$work/project/node_modules/.bin/vorpel" "$exported" "$archive"; do
  echo "== ${program#"$work"/} ÷ the archive's program"
  "$work/start_pairs" "$pairs" "$program" --mode zandle -- "$archive" --mode zandle
done
echo "== npx vorpel (in the project, offline) ÷ the archive's program, 50 pairs"
(cd "$work/project" && "$work/start_pairs" 50 "$(command -v npx)" --offline --no-install vorpel --mode zandle -- "$archive" --mode zandle)
