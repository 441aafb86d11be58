#!/usr/bin/env bash
# The lint stage, first and fast: shellcheck on every shell script and
# pyflakes on every Python file of the repository, with no finding; the
# docs' tables of targets and the file names that docs and examples give
# against .ci/targets.json and the version; the release layer's own tests
# (.ci/tests); the hosted-CI workflows (.ci/workflows.sh). Warnings are
# errors in the C++ builds themselves.
#
#   .ci/lint.sh [STEP...]      steps: shell python docs tests workflows (default: all)
set -uo pipefail
cd "$(dirname "$0")/.." || exit
source .ci/lib.sh
# Debian's python3 runs the tests: its python3-yaml reads the workflows.
ci_need shellcheck pyflakes3 /usr/bin/python3=python3 deb:python3-yaml git

# The files that git keeps or would keep, whose name or first line says
# what they are written in (sh or bash; python).
sources_in() {
  local language=$1 file
  while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    case $language:$file in
      shell:*.sh | python:*.py) echo "$file"; continue ;;
    esac
    # Data files hold NUL bytes, which a command substitution warns of.
    case $language:$(head -n 1 "$file" 2>/dev/null | tr -d '\0') in
      shell:'#!'*/sh | shell:'#!'*/bash | shell:'#!'*'env bash' | python:'#!'*python3) echo "$file" ;;
    esac
  done < <(git ls-files -z --cached --others --exclude-standard)
}

step_shell() {
  local scripts
  mapfile -t scripts < <(sources_in shell)
  shellcheck -x "${scripts[@]}" && echo "shellcheck: ${#scripts[@]} scripts, no finding"
}

step_python() {
  local files
  mapfile -t files < <(sources_in python)
  pyflakes3 "${files[@]}" && echo "pyflakes: ${#files[@]} files, no finding"
}

step_docs() { python3 .ci/release.py docs --check && python3 .ci/release.py names --check; }

step_tests() { /usr/bin/python3 -m unittest discover -s .ci/tests; }

step_workflows() { bash .ci/workflows.sh; }

ci_steps lint shell python docs tests workflows -- "$@"
