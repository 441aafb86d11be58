#!/usr/bin/env bash
# Installs the wheel and the npm packages that a manifest lists for each
# target whose program runs natively here, with nothing from a registry,
# and runs the whole suite against what each install gives; then the
# examples, and that uninstalling leaves nothing behind.
#   - pip into a fresh venv of Debian's python3 (its pytest through
#     --system-site-packages): bin/vorpel and vorpel.program_path() must be
#     the archive's program; the pytest and cargo examples run against it;
#   - npm into a fresh project as the docs give it (every platform package
#     as an optional dependency, then the main one), plainly and with
#     --ignore-scripts:
#     node_modules/.bin/vorpel and programPath() must be the archive's
#     program; the node example runs in the project.
# pip runs with --no-index and no configuration, npm with --offline, a fresh
# cache and a registry address that cannot answer: a package name that
# resolved on a public registry would install someone else's code.
#
#   .ci/check-installs.sh MANIFEST
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source .ci/lib.sh
(($# == 1)) || { echo "usage: .ci/check-installs.sh MANIFEST" >&2; exit 2; }
manifest=$(realpath "$1")
out=$(dirname "$manifest")
ci_need /usr/lib/python3/dist-packages/pytest/__init__.py=python3-pytest deb:python3-venv npm cargo
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1
unreachable_registry=http://127.0.0.1:9/
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-installs: $*" >&2
  exit 1
}

one() { python3 .ci/release.py manifest files "$manifest" "$@"; }

# Fails when a file of vorpel's is left under the folder; npm leaves the
# scope's folder, empty.
nothing_left() {
  local folder=$1 left
  left=$(find "$folder" -iname '*vorpel*' \( ! -type d -o ! -empty \))
  [ -z "$left" ] || fail "uninstalling left behind:"$'\n'"$left"
  echo "nothing of vorpel left in $folder"
}

pip_check() {
  local target=$1 program=$2 venv="$work/venv-$1" path
  echo "== pip install --no-index from $out into a fresh venv (Debian's python3, its pytest through --system-site-packages)"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install --no-index --find-links "$out" vorpel
  cmp "$venv/bin/vorpel" "$program" || fail "the venv's bin/vorpel is not the archive's program"
  path=$("$venv/bin/python" -c 'import vorpel; print(vorpel.program_path())')
  [ "$path" = "$venv/bin/vorpel" ] || fail "vorpel.program_path() gave $path, not $venv/bin/vorpel"
  echo "vorpel on the venv's PATH is the archive's program; vorpel.program_path() gives it"
  bash .ci/suite.sh "$target" "$venv/bin/vorpel"
  echo "== examples/python: pytest with the venv's python"
  (cd examples/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
  echo "== examples/rust: cargo test, vorpel from PATH (the venv's)"
  PATH="$venv/bin:$PATH" CARGO_TARGET_DIR="$work/cargo" cargo test --offline --quiet --manifest-path examples/rust/Cargo.toml
  echo "== pip uninstall"
  "$venv/bin/pip" uninstall --yes vorpel
  nothing_left "$venv"
}

# Arguments: the target, its program, then npm's extra options.
npm_check() {
  local target=$1 program=$2 project bin exported main platforms packages npm_options
  shift 2
  project="$work/npm-project-$target$*"
  project=${project// /}
  npm_options=(--offline --cache "$project.cache" --registry "$unreachable_registry" --userconfig /dev/null
               --no-audit --no-fund "$@")
  main=$(one --kind npm-main)
  mapfile -t platforms < <(one --kind npm-platform)
  mapfile -t packages < <(python3 .ci/release.py targets --json | node -p 'JSON.parse(require("fs").readFileSync(0))
    .map(row => row.npm.package).join("\n")')
  mkdir -p "$project"
  echo '{ "name": "vorpel-consumer", "version": "1.0.0", "private": true }' >"$project/package.json"
  # As the docs have it: every platform package as optional, then the main.
  echo "== npm install $* --offline, fresh cache, registry $unreachable_registry: ${platforms[*]}, then $main"
  (cd "$project" && npm install "${npm_options[@]}" --save-optional "${platforms[@]/#/$out/}" &&
    npm install "${npm_options[@]}" --save-dev "$out/$main")
  grep -q '"resolved": "http' "$project/package-lock.json" && fail "npm resolved a package from a registry"
  bin="$project/node_modules/.bin/vorpel"
  cmp "$bin" "$program" || fail "node_modules/.bin/vorpel is not the archive's program"
  exported=$(cd "$project" && node -p 'require("vorpel").programPath()')
  [ "$(realpath "$exported")" = "$(realpath "$bin")" ] || fail "programPath() gave $exported, not .bin/vorpel's target"
  echo "node_modules/.bin/vorpel is the archive's program ($(readlink "$bin")); programPath() gives $exported"
  (cd "$project" && node -e 'Object.defineProperty(process, "platform", { value: "sunos" });
    try { require("vorpel").programPath(); } catch (error) { console.log(error.message); process.exit(0); }
    process.exit(1)' | grep "no package for this platform (sunos-$(node -p process.arch))") ||
    fail "programPath() on a platform with no package does not name it"
  bash .ci/suite.sh "$target" "$bin"
  bash .ci/suite.sh "$target" "$exported"
  echo "== examples/node: node --test in the project"
  cp -r examples/node "$project/example"
  (cd "$project/example" && node --test)
  echo "== npm uninstall"
  (cd "$project" && npm uninstall "${npm_options[@]}" vorpel "${packages[@]}")
  rm -rf "$project/example"
  nothing_left "$project/node_modules"
}

mapfile -t natives < <(python3 .ci/release.py targets --suite native)
for target in "${natives[@]}"; do
  archive=$(one --kind archive --target "$target")
  [ -n "$archive" ] || { echo "== no $target archive: its packages are not installed here"; continue; }
  tree=$(ci_unpack "$out/$archive" "$work/archive-$target")
  program="$tree/bin/$(python3 .ci/release.py field "$target" program)"
  pip_check "$target" "$program"
  npm_check "$target" "$program"
  npm_check "$target" "$program" --ignore-scripts
done
echo "check-installs: all checks passed"
