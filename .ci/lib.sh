# Shared by the CI scripts: time-stamped lines, quiet package installs and
# a heartbeat for long commands. Source it; it sets no shell options.

ci_log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*"; }

# Installs the given Debian packages, printing one line with the duration;
# the package lists are fetched when none is younger than an hour (a fresh
# image has none). On failure apt's output is shown.
ci_install() {
  (($#)) || return 0
  local log start status
  log=$(mktemp)
  start=$(date +%s)
  {
    if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null)" ]; then
      apt-get update -qq
    fi &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
  } >"$log" 2>&1
  status=$?
  if ((status == 0)); then
    ci_log "installed $* in $(($(date +%s) - start)) s"
  else
    ci_log "installing $* FAILED after $(($(date +%s) - start)) s:"
    tail -n 40 "$log"
  fi
  rm -f "$log"
  return "$status"
}

# Runs a command and, while it runs, prints a line every $CI_HEARTBEAT_SECONDS
# (default 25) with the label and, when a progress command is given in
# CI_PROGRESS, what it prints. With CI_OUTPUT set, the command's output
# goes to that file. Gives the command's exit code.
ci_with_heartbeat() {
  local label=$1 start beat status
  shift
  start=$(date +%s)
  (
    # The sleep is killed with the ticker, so that no stray process holds
    # the output open after the command has ended.
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
      sleep "${CI_HEARTBEAT_SECONDS:-25}" &
      nap=$!
      wait "$nap"
      progress=""
      [ -n "${CI_PROGRESS:-}" ] && progress=$(eval "$CI_PROGRESS" 2>/dev/null)
      ci_log "  $label: running for $(($(date +%s) - start)) s${progress:+, $progress}"
    done
  ) &
  beat=$!
  if [ -n "${CI_OUTPUT:-}" ]; then
    "$@" >"$CI_OUTPUT" 2>&1
  else
    "$@"
  fi
  status=$?
  kill "$beat" 2>/dev/null
  wait "$beat" 2>/dev/null
  return "$status"
}
