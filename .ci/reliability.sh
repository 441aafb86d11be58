#!/usr/bin/env bash
# Reliability checks beyond the plain test run:
#   asan      the whole test suite built with AddressSanitizer and
#             UndefinedBehaviorSanitizer (exit code 86 on a report);
#   fuzz      every libFuzzer target replays its committed corpus, then
#             fuzzes for a fixed time, as many runs side by side as there
#             are processors (VORPEL_FUZZ_PARALLEL); executions and time
#             are printed;
#             fuzz_utf8 splits its time between the UTF-8 paths that the
#             build and processor run, one run per path;
#   valgrind  one run of each mode of the debug build under memcheck
#             (exit code 87 on an error or a leak).
# Usage: .ci/reliability.sh [asan] [fuzz] [valgrind]   (default: all three)
# Builds go to build/<preset>, as the presets say, or to
# $VORPEL_BUILD_ROOT/<preset> when that is set. VORPEL_FUZZ_SECONDS changes
# the fuzzing time per target (default 30); VORPEL_FUZZ_PRESET (default
# fuzz) and VORPEL_FUZZ_TARGETS (default all, separated by spaces) choose
# the build and the targets. Every stage runs even when an
# earlier one failed; the exit code is 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
source .ci/lib.sh

fuzz_seconds=${VORPEL_FUZZ_SECONDS:-30}
fuzz_rss_limit_mb=2048
fuzz_parallel=${VORPEL_FUZZ_PARALLEL:-$(nproc)}
fuzz_preset=${VORPEL_FUZZ_PRESET:-fuzz}
read -r -a fuzz_targets <<<"${VORPEL_FUZZ_TARGETS:-fuzz_utf8 fuzz_heartbeat fuzz_quote fuzz_line_buffer}"
valgrind_error_code=87


# Configures a preset into its own binary directory and builds it (or only
# the given targets).
binary_dir() {
  if [ -n "${VORPEL_BUILD_ROOT:-}" ]; then
    echo "$VORPEL_BUILD_ROOT/$1"
  else
    echo "$source_dir/build/$1"
  fi
}

configure_and_build() {
  local preset=$1 dir
  shift
  dir=$(binary_dir "$preset")
  cmake --preset "$preset" -B "$dir" >/dev/null && cmake --build "$dir" "$@"
}

step_asan() {
  if [ -z "${VORPEL_BUILD_ROOT:-}" ]; then
    cmake --workflow --preset asan
    return
  fi
  # The same three steps in another directory. The test preset would log
  # into build/asan, so its settings are repeated here.
  local dir
  dir=$(binary_dir asan)
  configure_and_build asan &&
    ASAN_OPTIONS=exitcode=86:abort_on_error=0:detect_leaks=1 \
    UBSAN_OPTIONS=exitcode=86:print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 300 -j 2
}

# Prints "<runs> <seconds>" from libFuzzer's closing line.
fuzz_summary() {
  sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$1" | tail -n 1
}

# Fuzzes one target for a number of seconds into the scratch corpus (the
# committed one stays as it is) and writes its line to $work/LABEL.report.
# Arguments:
# the target, a label for its line, the seconds; VORPEL_FUZZ_UTF8_PATH
# passes through from the caller.
fuzz_run() {
  local target=$1 label=$2 run_seconds=$3 binary="$dir/fuzz/$1" log="$work/$2.log" runs seconds
  mkdir -p "$work/corpus/$target"
  # libFuzzer's status lines begin with "#<executions so far>".
  if CI_PROGRESS="sed -n 's/^#\\([0-9]*\\).*/\\1 executions/p' '$log' | tail -n 1" \
      CI_OUTPUT="$log" ci_with_heartbeat "$label" \
      "$binary" -max_total_time="$run_seconds" -rss_limit_mb="$fuzz_rss_limit_mb" \
      -artifact_prefix="$work/artifacts/$label-" \
      "$work/corpus/$target" "fuzz/corpus/$target"; then
    read -r runs seconds <<<"$(fuzz_summary "$log")" || true
    printf '%-18s %12s executions in %4s s  ok\n' "$label" "${runs:-?}" "${seconds:-?}" >"$work/$label.report"
  else
    echo "== $label: fuzzing FAILED (reproducer in $work/artifacts/)"
    tail -n 60 "$log"
    printf '%-18s fuzzing FAILED, see %s\n' "$label" "$log" >"$work/$label.report"
    return 1
  fi
}

# fuzz_utf8 once per UTF-8 path that this build and processor run, the
# target's time split between them, so that each path's scan gets the
# executions and the coverage feedback of its own run. Adds the runs to
# `queued` ("target label seconds path" each).
queue_fuzz_utf8_paths() {
  local paths path
  read -r -a paths <<<"$(VORPEL_FUZZ_UTF8_PATH=list "$dir/fuzz/fuzz_utf8" -runs=0 2>/dev/null | tr '\n' ' ')"
  if ((${#paths[@]} == 0)); then
    report+=("$(printf '%-18s FAILED: lists no UTF-8 path' fuzz_utf8)")
    return 1
  fi
  local share=$(((fuzz_seconds + ${#paths[@]} - 1) / ${#paths[@]}))
  for path in "${paths[@]}"; do
    queued+=("fuzz_utf8 fuzz_utf8-$path $share $path")
  done
}

# Runs the queued fuzz runs side by side, one per processor: a libFuzzer
# run keeps one processor busy, so each still gets its whole time.
run_queued_fuzzing() {
  local run target label seconds path status=0 pids=() labels=() i
  for run in "${queued[@]}"; do
    read -r target label seconds path <<<"$run"
    while (($(jobs -rp | wc -l) >= fuzz_parallel)); do wait -n || true; done
    (
      [ "$path" = - ] || export VORPEL_FUZZ_UTF8_PATH=$path
      fuzz_run "$target" "$label" "$seconds"
    ) &
    pids+=($!)
    labels+=("$label")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || status=1
    report+=("$(cat "$work/${labels[$i]}.report" 2>/dev/null || printf '%-18s FAILED: no report' "${labels[$i]}")")
  done
  return "$status"
}

step_fuzz() {
  local dir status=0 target binary
  dir=$(binary_dir "$fuzz_preset")
  configure_and_build "$fuzz_preset" --target "${fuzz_targets[@]}" || return 1
  local work="$dir/fuzz-work"
  rm -rf "$work"
  mkdir -p "$work/artifacts"
  local report=() queued=()
  for target in "${fuzz_targets[@]}"; do
    binary="$dir/fuzz/$target"
    # Replay: given files, libFuzzer runs each once and stops (fuzz_utf8
    # with every path).
    if ! "$binary" -rss_limit_mb="$fuzz_rss_limit_mb" -artifact_prefix="$work/artifacts/$target-" \
        "fuzz/corpus/$target"/* >"$work/$target.replay.log" 2>&1; then
      echo "== $target: corpus replay FAILED"
      tail -n 40 "$work/$target.replay.log"
      report+=("$(printf '%-18s replay FAILED' "$target")")
      status=1
      continue
    fi
    if [ "$target" = fuzz_utf8 ]; then
      queue_fuzz_utf8_paths || status=1
    else
      queued+=("$target $target $fuzz_seconds -")
    fi
  done
  run_queued_fuzzing || status=1
  printf '%s\n' "${report[@]}"
  return "$status"
}

# Runs one case under memcheck. Arguments: label, expected exit code, the
# line expected first on standard output, then the vorpel arguments.
# VG_STDIN names the file for standard input; VG_HEAD=n closes standard
# output after n lines (the harness modes end there with 101); VG_STDERR is
# text that standard error must hold.
valgrind_case() {
  local label=$1 expected_code=$2 expected_first_line=$3
  shift 3
  local out="$vg_dir/$label.out" err="$vg_dir/$label.err" vlog="$vg_dir/$label.valgrind"
  local command=(valgrind --quiet --error-exitcode="$valgrind_error_code" --leak-check=full
                 --log-file="$vlog" "$vorpel" "$@")
  local code
  set +e
  if [ -n "${VG_HEAD:-}" ]; then
    "${command[@]}" <"${VG_STDIN:-/dev/null}" 2>"$err" | head -n "$VG_HEAD" >"$out"
    code=${PIPESTATUS[0]}
  else
    "${command[@]}" <"${VG_STDIN:-/dev/null}" >"$out" 2>"$err"
    code=$?
  fi
  set -e
  local first_line
  first_line=$(head -n 1 "$out")
  if [ "$code" = "$expected_code" ] && [ "$first_line" = "$expected_first_line" ] && [ ! -s "$vlog" ] &&
    { [ -z "${VG_STDERR:-}" ] || grep -qF -- "$VG_STDERR" "$err"; }; then
    printf '%-28s exit %3s  clean\n' "$label" "$code"
    return 0
  fi
  printf '%-28s exit %3s (expected %s), first line "%s" (expected "%s"), stderr expected to hold "%s"\n' \
    "$label" "$code" "$expected_code" "$first_line" "$expected_first_line" "${VG_STDERR:-}"
  sed 's/^/  valgrind: /' "$vlog"
  sed 's/^/  stderr: /' "$err"
  return 1
}

step_valgrind() {
  local dir status=0
  dir=$(binary_dir debug)
  configure_and_build debug --target vorpel || return 1
  vorpel="$dir/adapters/mock/vorpel"
  vg_dir="$dir/valgrind-work"
  rm -rf "$vg_dir"
  mkdir -p "$vg_dir"
  printf 'hello\n' >"$vg_dir/echo-input"

  valgrind_case zandle 0 "MOCK_ZANDLE_UP:z1" --mode zandle --id z1 || status=1
  VG_STDIN="$vg_dir/echo-input" \
    valgrind_case echo 0 "mock echo brief (6 history bytes)" --mode echo || status=1
  valgrind_case session 0 "VORPEL_READY:a1" --id a1 --session-id s1 --orvel /bin/true || status=1
  # A failed start reads as a success under valgrind, so the failing call
  # is an orchestrator that exits with 1.
  VG_STDERR="vorpel: api bind failed: Ok(ExitStatus(ExitStatus(1)))" \
    valgrind_case session-call-fails 1 "" --id a1 --orvel /bin/false || status=1
  VG_HEAD=5 valgrind_case dummy 101 "DUMMY_HARNESS_READY:d1" --mode dummy --id d1 --orvel /bin/true \
    --heartbeat-ms 0 --marker-file "$vg_dir/marker" || status=1
  VG_HEAD=5 VG_STDERR="failed printing to stdout" \
    valgrind_case hold-unbound 101 "DUMMY_HARNESS_READY:h1" --mode hold-unbound --id h1 \
    --heartbeat-ms 0 || status=1
  return "$status"
}

# The sanitizer and libFuzzer runtimes come apart from the compiler.
ci_need cmake ninja=ninja-build clang++=clang valgrind /usr/include/gtest/gtest.h=libgtest-dev \
  deb:libclang-rt-14-dev
# Called as a condition, a step runs without errexit: each one tests its
# own parts and returns non-zero when any failed.
ci_steps reliability asan fuzz valgrind -- "$@"
