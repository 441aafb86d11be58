#!/usr/bin/env bash
# Installs the release files the ways that README.md and doc/packaging.md
# give, running their lines as written (DIR the manifest's folder, VERSION
# its version), against a registry on loopback that records every request:
# npm's registry and pip's index both point at it, and any request fails
# the check, for a package name that resolved on a public registry would
# install someone else's code. Then:
#
# - npm ci from each lock file that those lines wrote, natively and with
#   --os/--cpu of every other target of .ci/release.py: each time only that
#   target's package, whose program's header is that platform's;
# - pip's choice from a requirements file of a project that keeps the
#   wheels in its own tree, for each target's platform (--dry-run);
# - python -m vorpel from the Linux x86-64 wheel in a venv: its exit codes
#   and lines, and the harness as one process, the program itself;
# - programPath() through import and require, and the type declarations.
#
#   .ci/check-channels.sh MANIFEST      dist/manifest.json; the files sit beside it
#
# Needs node and npm 10 or later (npm ci --os/--cpu), llvm-readobj, and
# Debian's python3 with venv (installed when missing).
set -euo pipefail
if (($# != 1)) || [ ! -f "$1" ]; then
  echo "usage: $0 MANIFEST" >&2
  exit 2
fi
manifest=$(realpath "$1")
dist=$(dirname "$manifest")
cd "$(dirname "$0")/.."
root=$PWD
source .ci/lib.sh

/usr/bin/python3 -c 'import ensurepip, venv' 2>/dev/null || ci_install python3-venv
ci_need node npm llvm-readobj=llvm
helper() { /usr/bin/python3 "$root/.ci/check_channels.py" "$@"; }
manifest_files() { python3 "$root/.ci/release.py" manifest files "$manifest" "$@"; }
version=$(python3 .ci/release.py manifest get "$manifest" version)

work=$(mktemp -d)
recorder=
cleanup() {
  [ -z "$recorder" ] || kill "$recorder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-channels: $*" >&2; exit 1; }

# Nothing of this machine's configuration: the documented lines meet npm
# and pip as a fresh machine has them, pointed at the recorder.
for variable in "${!PIP_@}" "${!npm_config_@}" "${!NPM_CONFIG_@}"; do unset "$variable"; done
requests=$work/requests.log
: >"$requests"
# Started by itself, not through helper, so that $! is the server's own id.
/usr/bin/python3 .ci/check_channels.py serve "$requests" >"$work/port" 2>"$work/recorder.log" &
recorder=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the recording registry did not start"
registry="http://127.0.0.1:$(cat "$work/port")/"
export PIP_CONFIG_FILE=/dev/null PIP_INDEX_URL="${registry}simple/"
: >"$work/npmrc"
export npm_config_userconfig=/dev/null npm_config_globalconfig=$work/npmrc npm_config_registry=$registry \
  npm_config_cache=$work/npm-cache
# npm's daily question whether a newer npm exists names npm alone; CI
# services turn it off, as the docs say.
export npm_config_update_notifier=false
echo "registry and index: $registry, recording every request"

# What a command printed, indented under it, without npm's empty lines.
indent() { sed '/^$/d; s/^/  /'; }

# Fails when the recorder has logged a request since the last call.
requests_seen=0
no_requests() {
  local count
  count=$(wc -l <"$requests")
  if ((count > requests_seen)); then
    echo "  requests to the registry:"
    tail -n "+$((requests_seen + 1))" "$requests" | sed 's/^/    /'
    fail "$1 asked the registry"
  fi
  echo "  requests to the registry: none"
}

# Runs a documented block's lines in the current folder, one by one as a
# reader would paste them.
run_documented() {
  local block line command
  block=$(helper block "$@")
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    echo "\$ $line"
    command=${line//DIR/$(printf %q "$dist")}
    bash -euo pipefail -c "${command//VERSION/$version}" 2>&1 | indent || fail "$line failed"
    no_requests "$line"
  done <<<"$block"
}

# The targets' rows: target, npm package, os, cpu, program.
mapfile -t rows < <(python3 .ci/release.py targets --json | /usr/bin/python3 -c 'import json, sys
for row in json.load(sys.stdin):
    print(row["target"], row["npm"]["package"], row["npm"]["os"], row["npm"]["cpu"], row["program"])')
((${#rows[@]})) || fail "no targets from .ci/release.py"
read -r host_os host_cpu < <(node -p 'process.platform + " " + process.arch')
host="$host_os $host_cpu"

new_project() {
  rm -rf "$1"
  mkdir -p "$1"
  echo '{ "name": "suite", "version": "1.0.0", "private": true }' >"$1/package.json"
}

# npm ci from the project's lock file for every target: that target's
# package alone, its program the platform's; on this machine it runs.
npm_ci_everywhere() {
  local project=$1 target package os cpu program platform installed
  for row in "${rows[@]}"; do
    read -r target package os cpu program <<<"$row"
    platform=()
    [ "$os $cpu" = "$host" ] || platform=(--os "$os" --cpu "$cpu")
    echo "\$ npm ci --no-audit${platform[*]/#/ }"
    (cd "$project" && npm ci --no-audit "${platform[@]}" 2>&1) | indent || fail "npm ci ${platform[*]} failed"
    no_requests "npm ci ${platform[*]}"
    installed=$(cd "$project/node_modules" && echo @vorpel/*)
    [ "$installed" = "$package" ] || fail "npm ci ${platform[*]} installed $installed, not $package alone"
    printf '  %s: ' "$package"
    helper program "$project/node_modules/$package/bin/$program" "$os" "$cpu"
    [ "$(realpath "$project/node_modules/.bin/vorpel")" = "$(realpath "$project/node_modules/$package/bin/$program")" ] ||
      fail "node_modules/.bin/vorpel is not $package's program after npm ci ${platform[*]}"
    if [ "$os $cpu" = "$host" ]; then
      [ "$("$project/node_modules/.bin/vorpel" --mode zandle --id ci)" = MOCK_ZANDLE_UP:ci ] ||
        fail "node_modules/.bin/vorpel --mode zandle did not print MOCK_ZANDLE_UP:ci"
      echo "  node_modules/.bin/vorpel --mode zandle --id ci: MOCK_ZANDLE_UP:ci"
    fi
  done
}

echo "== npm, the release files from $dist"
project=$work/npm-folder
new_project "$project"
(cd "$project" && run_documented npm-folder run)
echo "\$ npm install --no-audit      # later, in the same project"
(cd "$project" && npm install --no-audit 2>&1) | indent || fail "a later npm install failed"
no_requests "a later npm install"
npm_ci_everywhere "$project"

echo "== npm, the release files kept in the project's vendor/vorpel/"
project=$work/npm-vendored
new_project "$project"
mkdir -p "$project/vendor/vorpel"
for tarball in $(manifest_files --kind npm-main) $(manifest_files --kind npm-platform); do
  cp "$dist/$tarball" "$project/vendor/vorpel/"
done
fragment=$(helper block npm-vendored package.json)
echo "$fragment" >"$work/fragment.json"
helper merge-json "$work/fragment.json" "$project/package.json"
echo "package.json with the documented lines:"
indent <"$project/package.json"
(cd "$project" && run_documented npm-vendored run)
npm_ci_everywhere "$project"

echo "== programPath() through require and import; the type declarations"
(cd "$project" && npm ci --no-audit --silent)
no_requests "npm ci"
cat >"$project/paths.mjs" <<'EOF'
import { createRequire } from 'node:module';
import { programPath } from 'vorpel';
import vorpel from 'vorpel';
const required = createRequire(import.meta.url)('vorpel');
console.log(`import { programPath }: ${programPath()}`);
console.log(`require('vorpel').programPath(): ${required.programPath()}`);
if (programPath !== required.programPath || vorpel !== required) {
  throw new Error('import and require gave different modules');
}
EOF
(cd "$project" && node paths.mjs) | tee "$work/paths" | indent || fail "import or require of vorpel failed"
program=$(realpath "$project/node_modules/.bin/vorpel")
[ "$(awk '{print $NF}' "$work/paths" | sort -u)" = "$program" ] ||
  fail "programPath() through import or require is not $program"
# Each types entry of the installed package.json is a file of the
# package; the CommonJS one declares the function.
# shellcheck disable=SC2016
# (the backquotes are JavaScript's template strings, not the shell's)
(cd "$project" && node -e '
const path = require("node:path"), fs = require("node:fs");
const folder = path.dirname(require.resolve("vorpel/package.json"));
const manifest = require("vorpel/package.json");
const entries = [manifest.types, ...Object.values(manifest.exports["."]).map((entry) => entry.types)];
for (const entry of entries) {
  if (!entry || !fs.existsSync(path.join(folder, entry))) throw new Error(`no types file ${entry}`);
  console.log(`  types: ${entry}`);
}
if (!fs.readFileSync(path.join(folder, manifest.types), "utf8").includes("export function programPath(): string;")) {
  throw new Error(`${manifest.types} does not declare programPath(): string`);
}') || fail "the main package's type declarations are missing"

echo "== pip, the release files from $dist"
venv=$work/venv
/usr/bin/python3 -m venv "$venv"
export PATH="$venv/bin:$PATH"
(cd "$work" && run_documented pip-folder run)
printf '  %s: ' "$venv/bin/vorpel"
helper program "$venv/bin/vorpel" "$host_os" "$host_cpu"
[ "$(python -c 'import vorpel; print(vorpel.program_path())')" = "$venv/bin/vorpel" ] ||
  fail "vorpel.program_path() is not $venv/bin/vorpel"
echo "  vorpel.program_path(): $venv/bin/vorpel"

echo "== pip, the wheels kept in the project's vendor/vorpel/"
project=$work/pip-vendored
mkdir -p "$project/vendor/vorpel"
for wheel in $(manifest_files --kind wheel); do cp "$dist/$wheel" "$project/vendor/vorpel/"; done
requirements=$(helper block pip-vendored requirements-vorpel.txt)
echo "$requirements" >"$project/requirements-vorpel.txt"
pip uninstall --yes --quiet vorpel
(cd "$project" && run_documented pip-vendored run)
for row in "${rows[@]}"; do
  read -r target package os cpu program <<<"$row"
  mapfile -t tags < <(helper pip-tags "$os" "$cpu")
  ((${#tags[@]})) || fail "no pip platform tags for $target"
  (cd "$project" && pip install --dry-run --quiet --only-binary=:all: --target "$work/pip-target" \
    --report "$work/report.json" "${tags[@]/#/--platform=}" -r requirements-vorpel.txt >/dev/null)
  no_requests "pip --dry-run for $target" >/dev/null
  picked=$(helper picked "$work/report.json")
  echo "  $target (pip's tags ${tags[0]} and on): $picked"
  [ "$picked" = "$(manifest_files --kind wheel --target "$target")" ] || fail "pip took $picked for $target"
done
no_requests "pip --dry-run"

echo "== python -m vorpel, from the venv"
helper python-m "$venv/bin/python" "$venv/bin/vorpel" "$work"
no_requests "python -m vorpel"
echo "check-channels: every documented line installed with no request, and npm ci on every platform"
