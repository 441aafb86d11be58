#!/usr/bin/env bash
# Checks what users get: the installed tree, the manual page, a CMake
# consumer of find_package(vorpel), and the Debian package (contents,
# install, lintian, removal).
# Usage: .ci/package-check.sh [build-dir]   (default build/ci, configured)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh
build=$(realpath "${1:-build/ci}")

fail() {
  echo "package-check: $*" >&2
  exit 1
}

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build directory"

ci_need man=man-db groff=groff-base lintian dpkg-shlibdeps=dpkg-dev

work=$(mktemp -d)
package_installed=false
cleanup() {
  if $package_installed; then dpkg -r vorpel >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Renders a manual page with every groff warning on; any warning fails.
check_manual_page() {
  local warnings
  warnings=$(MANWIDTH=80 man --warnings=all -l "$1" 2>&1 >/dev/null) || fail "man -l $1 failed"
  [ -z "$warnings" ] || fail "man -l $1 warns: $warnings"
}

expect_zandle_line() {
  local output
  output=$("$1" --mode zandle) || fail "$1 --mode zandle failed"
  [ "$output" = "MOCK_ZANDLE_UP:mock-zandle" ] || fail "$1 --mode zandle printed '$output'"
}

echo "== build $build"
cmake --build "$build"

echo "== groff -man -ww -z doc/vorpel.1"
groff_warnings=$(groff -man -ww -z doc/vorpel.1 2>&1)
[ -z "$groff_warnings" ] || fail "groff warns: $groff_warnings"
check_manual_page doc/vorpel.1

echo "== install into a staging prefix"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" >/dev/null
lacks=$(ci_install_tree_lacks "$stage" vorpel)
[ -z "$lacks" ] || fail "the staging prefix lacks: ${lacks//$'\n'/, }"
expect_zandle_line "$stage/bin/vorpel"
check_manual_page "$stage/share/man/man1/vorpel.1.gz"

echo "== consumer against the staging prefix"
ci_check_consumer "$work/consumer-stage" "$stage" true || fail "the consumer failed against the staging prefix"

echo "== cpack -G DEB"
rm -f "$build"/vorpel_*.deb
(cd "$build" && cpack -G DEB) >/dev/null
debs=("$build"/vorpel_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made no single vorpel_*.deb"; fi
deb=${debs[0]}
echo "$deb"
dpkg-deb --info "$deb"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vorpel ./usr/share/man/man1/vorpel.1.gz ./usr/lib/cmake/vorpel/vorpelConfig.cmake; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done

echo "== lintian"
lintian_output=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "${lintian_output:-(no tags)}"
if grep -q '^E:' <<<"$lintian_output"; then fail "lintian reports errors"; fi

echo "== dpkg -i"
dpkg -i "$deb" >/dev/null
package_installed=true
listed=$(dpkg -L vorpel)
for path in /usr/bin/vorpel /usr/share/man/man1/vorpel.1.gz; do
  grep -qx "$path" <<<"$listed" || fail "dpkg -L vorpel lacks $path"
done
expect_zandle_line /usr/bin/vorpel
[ "$(man -w vorpel)" = /usr/share/man/man1/vorpel.1.gz ] || fail "man -w vorpel does not find the page"
check_manual_page /usr/share/man/man1/vorpel.1.gz

echo "== consumer against the installed package"
ci_check_consumer "$work/consumer-system" "" true || fail "the consumer failed against the installed package"

echo "== dpkg -r"
dpkg -r vorpel >/dev/null
package_installed=false
[ ! -e /usr/bin/vorpel ] || fail "dpkg -r left /usr/bin/vorpel"
echo "package-check: all checks passed"
