# The wheels' and npm packages' part of .ci/dist-check.sh, which sources
# it after unpacking the archives: it needs out, work, version, the map
# programs (target: the unpacked archive's program), the lists wheels and
# tarballs, and the functions fail and suite_native.
#
# Nothing may come from a registry: pip runs with --no-index and no
# configuration, npm with --offline, a fresh cache and a registry address
# that cannot answer. A package name that resolved on a public registry
# would install someone else's code.

declare -A wheel_platform=(
  [linux-x86_64]='manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64'
  [linux-aarch64]='manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64'
  [windows-x86_64]='win_amd64'
  [macos-arm64]='macosx_*_arm64'
  [macos-x86_64]='macosx_*_x86_64'
)
declare -A npm_platform=([linux-x86_64]=linux-x64 [linux-aarch64]=linux-arm64 [windows-x86_64]=win32-x64
                         [macos-arm64]=darwin-arm64 [macos-x86_64]=darwin-x64)
missing=()
[ -f /usr/lib/python3/dist-packages/pytest/__init__.py ] || missing+=(python3-pytest)
/usr/bin/python3 -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
command -v npm >/dev/null || missing+=(npm)
command -v cargo >/dev/null || missing+=(cargo)
ci_install "${missing[@]}"
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1
unreachable_registry=http://127.0.0.1:9/

# The one file that a glob in $out names.
one_file() {
  local found=("$out"/$1)
  ((${#found[@]} == 1)) && [ -f "${found[0]}" ] || fail "not one file $1 in $out: ${found[*]}"
  echo "${found[0]}"
}

echo "== the program in each wheel and npm package is its archive's"
for target in "${!programs[@]}"; do
  program=${programs[$target]}
  wheel=$(one_file "vorpel-$version-py3-none-${wheel_platform[$target]}.whl")
  tarball=$(one_file "vorpel-${npm_platform[$target]}-$version.tgz")
  python3 - "$wheel" "vorpel-$version.data/scripts/${program##*/}" >"$work/from-wheel" <<'EOF'
import sys, zipfile
sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))
EOF
  cmp "$work/from-wheel" "$program" || fail "${wheel##*/} does not hold ${program##*/} of its archive"
  tar -xzOf "$tarball" "package/bin/${program##*/}" | cmp - "$program" ||
    fail "${tarball##*/} does not hold ${program##*/} of its archive"
  echo "same program: ${wheel##*/}, ${tarball##*/}"
done

echo "== each wheel's RECORD lists every other file with its hash and size; entries and owners"
python3 - "${wheels[@]/#/$out/}" <<'EOF'
import base64, hashlib, sys, zipfile
for path in sys.argv[1:]:
    wheel = zipfile.ZipFile(path)
    names = wheel.namelist()
    record = [n for n in names if n.endswith(".dist-info/RECORD")]
    assert len(record) == 1, f"{path}: {len(record)} RECORD files"
    listed = {}
    for line in wheel.read(record[0]).decode().splitlines():
        name, digest, size = line.rsplit(",", 2)
        listed[name] = (digest, size)
    for name in names:
        data = wheel.read(name)
        want = ("", "") if name == record[0] else (
            "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode(),
            str(len(data)))
        assert listed.get(name) == want, f"{path}: RECORD has {listed.get(name)} for {name}, not {want}"
    assert sorted(listed) == sorted(names), f"{path}: RECORD lists {sorted(set(listed) - set(names))} too"
    scripts = [n for n in names if ".data/scripts/" in n]
    assert len(scripts) == 1 and wheel.getinfo(scripts[0]).external_attr >> 16 & 0o111, \
        f"{path}: not one executable script: {scripts}"
    print(f"ok: {path.rsplit('/', 1)[1]}")
EOF
for tarball in "${tarballs[@]}"; do
  listing=$(tar --numeric-owner -tvzf "$out/$tarball")
  owners=$(awk '{print $2}' <<<"$listing" | sort -u)
  [ "$owners" = 0/0 ] || fail "$tarball: entries owned by $owners, not only 0/0"
  awk '{print $6}' <<<"$listing" | grep -qv '^package/' && fail "$tarball: entries outside package/"
  tar -xzOf "$out/$tarball" package/package.json |
    node -e 'const m = JSON.parse(require("fs").readFileSync(0)); if (m.version !== process.argv[1] ||
      m.scripts) process.exit(1)' "$version" || fail "$tarball: not version $version, or it has scripts"
done
echo "ok: ${#tarballs[@]} npm packages, owner 0/0, all under package/, version $version, no scripts"

# pip on each kind of system takes its own wheel from a folder of all of
# them, and never another target's: the tags that pip gives such a system.
echo "== the wheel that pip takes on each platform"
/usr/bin/python3 -m venv "$work/tags-venv"
tags_pip() {
  local wanted=$1 args=() tag picked
  shift
  for tag in "$@"; do args+=(--platform "$tag"); done
  if "$work/tags-venv/bin/pip" install --dry-run --quiet --no-index --find-links "$out" --only-binary=:all: \
      --target "$work/tags-target" --report "$work/tags.json" "${args[@]}" vorpel >/dev/null 2>&1; then
    picked=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["install"][0]["download_info"]["url"].rsplit("/", 1)[1])' "$work/tags.json")
  else
    picked=none
  fi
  printf '%-34s %s\n' "${wanted}:" "$picked"
  if [ "$wanted" = none ]; then
    [ "$picked" = none ] || fail "pip took $picked for $*"
  else
    [[ $picked == vorpel-$version-py3-none-${wheel_platform[$wanted]}.whl ]] ||
      fail "pip took $picked, not the $wanted wheel, for $*"
  fi
}
range() { local prefix=$1 from=$2 to=$3 suffix=$4 i; for ((i = from; i >= to; i--)); do echo "$prefix$i$suffix"; done; }
macos_tags() {  # what pip gives macOS MAJOR on ARCH, newest first
  "$work/tags-venv/bin/python" -c 'import sys; from pip._vendor.packaging.tags import mac_platforms
print("\n".join(mac_platforms((int(sys.argv[1]), 0), sys.argv[2])))' "$1" "$2"
}
mapfile -t glibc_x86_64 < <(range manylinux_2_ 36 17 _x86_64; echo manylinux2014_x86_64; echo linux_x86_64)
mapfile -t glibc_aarch64 < <(range manylinux_2_ 36 17 _aarch64; echo manylinux2014_aarch64; echo linux_aarch64)
mapfile -t musl_x86_64 < <(range musllinux_1_ 2 0 _x86_64; echo linux_x86_64)
mapfile -t musl_aarch64 < <(range musllinux_1_ 2 0 _aarch64; echo linux_aarch64)
mapfile -t macos_arm64 < <(macos_tags 14 arm64)
mapfile -t macos_x86_64 < <(macos_tags 14 x86_64)
mapfile -t glibc_i686 < <(range manylinux_2_ 36 17 _i686; echo linux_i686)
tags_pip linux-x86_64 "${glibc_x86_64[@]}"
tags_pip linux-x86_64 "${musl_x86_64[@]}"
tags_pip linux-aarch64 "${glibc_aarch64[@]}"
tags_pip linux-aarch64 "${musl_aarch64[@]}"
tags_pip windows-x86_64 win_amd64
tags_pip macos-arm64 "${macos_arm64[@]}"
tags_pip macos-x86_64 "${macos_x86_64[@]}"
tags_pip none win32
tags_pip none win_arm64
tags_pip none "${glibc_i686[@]}"
tags_pip none manylinux_2_16_x86_64 linux_x86_64  # older than the wheel claims

# Fails when a file of vorpel's is left under the folder; npm leaves the
# scope's folder, empty.
nothing_left() {
  local folder=$1 left
  left=$(find "$folder" -iname '*vorpel*' \( ! -type d -o ! -empty \))
  [ -z "$left" ] || fail "uninstalling left behind:"$'\n'"$left"
  echo "nothing of vorpel left in $folder"
}

# The black-box suite's VORPEL_TEST_BINARY check is suite_native's; the
# build it runs is build/ci.
native_program=${programs[linux-x86_64]:-}
if [ -z "$native_program" ]; then
  echo "== no linux-x86_64 archive: the packages are not installed here"
  return 0
fi

echo "== pip install --no-index from $out into a fresh venv (Debian's python3, its pytest through --system-site-packages)"
venv="$work/venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-index --find-links "$out" vorpel
cmp "$venv/bin/vorpel" "$native_program" || fail "the venv's bin/vorpel is not the archive's program"
path=$("$venv/bin/python" -c 'import vorpel; print(vorpel.program_path())')
[ "$path" = "$venv/bin/vorpel" ] || fail "vorpel.program_path() gave $path, not $venv/bin/vorpel"
echo "vorpel on the venv's PATH is the archive's program; vorpel.program_path() gives it"
suite_native "$venv/bin/vorpel"
echo "== examples/python: pytest with the venv's python"
(cd examples/python && "$venv/bin/python" -m pytest -q -p no:cacheprovider)
echo "== examples/rust: cargo test, vorpel from PATH (the venv's)"
PATH="$venv/bin:$PATH" CARGO_TARGET_DIR="$work/cargo" cargo test --offline --quiet --manifest-path examples/rust/Cargo.toml
echo "== pip uninstall"
"$venv/bin/pip" uninstall --yes vorpel
nothing_left "$venv"

# Installs the main and linux-x64 packages into a fresh project, offline;
# checks the program and its path, runs the suite against both and the
# node example, then uninstalls. Arguments: npm's extra options.
npm_check() {
  local project="$work/npm-project$*" bin exported
  project=${project// /}
  mkdir -p "$project"
  echo '{ "name": "vorpel-consumer", "version": "1.0.0", "private": true }' >"$project/package.json"
  echo "== npm install $* --offline, fresh cache, registry $unreachable_registry: the main and linux-x64 packages"
  (cd "$project" && npm install --offline --cache "$project.cache" --registry "$unreachable_registry" \
    --userconfig /dev/null --no-audit --no-fund "$@" "$out/vorpel-$version.tgz" "$out/vorpel-linux-x64-$version.tgz")
  grep -q '"resolved": "http' "$project/package-lock.json" && fail "npm resolved a package from a registry"
  bin="$project/node_modules/.bin/vorpel"
  cmp "$bin" "$native_program" || fail "node_modules/.bin/vorpel is not the archive's program"
  exported=$(cd "$project" && node -p 'require("vorpel").programPath()')
  [ "$(realpath "$exported")" = "$(realpath "$bin")" ] || fail "programPath() gave $exported, not .bin/vorpel's target"
  echo "node_modules/.bin/vorpel is the archive's program ($(readlink "$bin")); programPath() gives $exported"
  (cd "$project" && node -e 'Object.defineProperty(process, "platform", { value: "sunos" });
    try { require("vorpel").programPath(); } catch (error) { console.log(error.message); process.exit(0); }
    process.exit(1)' | grep "no package for this platform (sunos-$(node -p process.arch))") ||
    fail "programPath() on a platform with no package does not name it"
  suite_native "$bin"
  suite_native "$exported"
  echo "== examples/node: node --test in the project"
  cp -r examples/node "$project/example"
  (cd "$project/example" && node --test)
  echo "== npm uninstall"
  (cd "$project" && npm uninstall --offline --cache "$project.cache" --registry "$unreachable_registry" \
    --userconfig /dev/null --no-audit --no-fund vorpel @vorpel/linux-x64)
  rm -rf "$project/example"
  nothing_left "$project/node_modules"
}
npm_check
npm_check --ignore-scripts
