#!/usr/bin/env bash
# Benchmarks vorpel against its floors and peers and prints a Markdown table.
#
#   bench/run.sh [--quick] [--before PROGRAM [--before-musl PROGRAM]] [BUILD_DIR]
#
# BUILD_DIR is a build of the main project (relative to the current
# directory); it is brought up to date first. Without it, a static -O2
# release build is made in /tmp/vorpel-bench-main. The bench tools are built
# in BUILD_DIR/bench-tools. --quick: few runs and small inputs, for CI.
# --before: an earlier vorpel (and --before-musl its static musl build),
# measured in the same rounds, in a last column of the table.
# Exit code 1 only when a figure could not be produced.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
options=()
build=""
while (($#)); do
  case $1 in
    --quick) options+=(--quick) ;;
    --before | --before-musl)
      (($# > 1)) || { echo "run.sh: $1 needs a program" >&2; exit 2; }
      [ -x "$2" ] || { echo "run.sh: $1: $2 is not an executable" >&2; exit 2; }
      options+=("$1" "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
      shift
      ;;
    -h | --help)
      sed -n '2,12s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    -*)
      echo "run.sh: unknown option $1" >&2
      exit 2
      ;;
    *) build=$1 ;;
  esac
  shift
done

# What the suite runs, from Debian's packages when missing.
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
command -v python3 >/dev/null || missing+=(python3)
command -v strace >/dev/null || missing+=(strace)
command -v cmake >/dev/null || missing+=(cmake)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
if ((${#missing[@]})); then
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >&2
fi
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

if [ -z "$build" ]; then
  build=/tmp/vorpel-bench-main
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVORPEL_STATIC=ON \
      -DVORPEL_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >&2
  fi
fi
build=$(cd "$build" && pwd)
cmake --build "$build" --target vorpel vorpel_core >&2

tools="$build/bench-tools"
cmake -S "$here" -B "$tools" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DVORPEL_BUILD_DIR="$build" \
  -DVORPEL_SOURCE_DIR="$root" >&2
cmake --build "$tools" >&2

# The static musl build (the linux-musl preset) and the start-up floor built
# with the same C library, both with Zig's cross toolchain; without it, or
# off x86-64, those rows are skipped.
musl=()
zig=${VORPEL_ZIG:-$(python3 "$root/.ci/tool.py" install-tool zig 2>/dev/null)/zig}
[ -x "$zig" ] || zig=$(command -v zig || true)
if [ "$(uname -sm)" != "Linux x86_64" ]; then
  musl=(--musl-skipped "the static musl build runs only on Linux x86-64")
elif [ -z "$zig" ]; then
  echo "run.sh: zig not found (python3 .ci/tool.py install-tool zig installs it): no static musl rows" >&2
  musl=(--musl-skipped "zig not found (\`python3 .ci/tool.py install-tool zig\` installs it)")
else
  musl_build="$tools/musl"
  # A failed build leaves the paths missing, so those figures are not
  # produced and the exit code says so.
  (cd "$root" && cmake --preset linux-musl -B "$musl_build" -DVORPEL_ZIG="$zig" -DVORPEL_BUILD_TESTS=OFF \
    -DCMAKE_MESSAGE_LOG_LEVEL=WARNING && cmake --build "$musl_build" --target vorpel) >&2 || true
  "$zig" cc -target x86_64-linux-musl -static -O2 -o "$tools/print_line_musl" "$here/floors/print_line.c" >&2 || true
  musl=(--musl-vorpel "$musl_build/adapters/mock/vorpel" --musl-floor "$tools/print_line_musl")
fi

exec python3 "$here/suite.py" "${options[@]}" --vorpel "$build/adapters/mock/vorpel" --tools "$tools" \
  --build "$build" "${musl[@]}"
