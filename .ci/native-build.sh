#!/usr/bin/env bash
# Builds the project natively with the platform's own compiler and runs the
# README's test command (cmake --workflow --preset test). What the build
# needs comes from the platform's usual package manager: Homebrew on macOS
# (cmake, ninja, googletest), apt elsewhere (as the README's first command).
#
#   .ci/native-build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

as_root() { if (($(id -u) == 0)); then "$@"; else sudo "$@"; fi; }

if [ "$(uname -s)" = Darwin ]; then
  missing=()
  for formula in cmake ninja googletest; do brew list --formula "$formula" >/dev/null 2>&1 || missing+=("$formula"); done
  ((${#missing[@]} == 0)) || brew install "${missing[@]}"
  echo "== compiler: $(c++ --version | head -n 1)"
else
  missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  if ((${#missing[@]})); then
    as_root apt-get update -qq && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  echo "== compiler: $(g++ --version | head -n 1)"
fi
cmake --workflow --preset test
