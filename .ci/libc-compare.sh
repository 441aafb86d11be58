#!/usr/bin/env bash
# The two C libraries that a static Linux x86-64 vorpel can be built on,
# measured side by side in one run: the stripped program's size, the system
# calls of `--mode zandle` from execve to exit, and its start-up time (the
# whole process, started in alternating pairs so that a drift in the
# machine's speed hits both alike); and, when the test build build/ci is
# there, whether the whole suite passes against each program (through
# VORPEL_TEST_BINARY). Both builds are stripped, as the archives are: glibc
# from the release preset, musl from the preset linux-musl.
#
#   .ci/libc-compare.sh [PAIRS]      default 500 pairs; builds in build/libc-compare
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

pairs=${1:-500}
build=build/libc-compare
command -v strace >/dev/null || ci_install strace
ci_zig >/dev/null

cmake --preset release -B "$build/glibc" -DVORPEL_REPRODUCIBLE=ON >/dev/null
cmake --preset linux-musl -B "$build/musl" -DVORPEL_REPRODUCIBLE=ON -DVORPEL_BUILD_TESTS=OFF >/dev/null
for libc in glibc musl; do
  cmake --build "$build/$libc" --target vorpel >/dev/null
done

printf '%-6s %10s %10s\n' libc bytes syscalls
for libc in glibc musl; do
  program="$build/$libc/adapters/mock/vorpel"
  ci_self_contained "$program"
  # strace's own lines (execve itself, the exit notice) are not calls made.
  calls=$(strace -f "$program" --mode zandle 2>&1 >/dev/null | grep -cv '^execve(\|^+++')
  printf '%-6s %10d %10d\n' "$libc" "$(stat -c %s "$program")" "$calls"
done

python3 - "$pairs" "$build/glibc/adapters/mock/vorpel" "$build/musl/adapters/mock/vorpel" <<'EOF'
import statistics, subprocess, sys, time

pairs, glibc, musl = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def start_once(program):
    begin = time.perf_counter_ns()
    subprocess.run([program, "--mode", "zandle"], stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter_ns() - begin) / 1000

for program in (glibc, musl):  # warm the page cache
    start_once(program)
times = {"glibc": [], "musl": []}
ratios = []
for _ in range(pairs):
    g, m = start_once(glibc), start_once(musl)
    times["glibc"].append(g)
    times["musl"].append(m)
    ratios.append(m / g)
print(f"start-up of --mode zandle, {pairs} alternating pairs, microseconds (min / median / max):")
for libc, values in times.items():
    print(f"  {libc:6} {min(values):8.0f} {statistics.median(values):8.0f} {max(values):8.0f}")
print(f"  musl / glibc, median of the pair ratios: {statistics.median(ratios):.2f}")
EOF

[ -f build/ci/CTestTestfile.cmake ] || exit 0
echo "the whole suite (build/ci) against each program:"
for libc in glibc musl; do
  log="$build/suite-$libc.log"
  VORPEL_TEST_BINARY="$PWD/$build/$libc/adapters/mock/vorpel" ctest --preset ci >"$log" 2>&1 || true
  printf '  %-6s %s\n' "$libc" "$(grep -E '^[0-9]+% tests passed' "$log")"
  sed -n '/^The following tests FAILED:/,/^Errors/p' "$log" | sed '/^Errors/d; s/^/    /'
done
