#!/usr/bin/env bash
# Node's test runner for the CTest entries: `node --test ARGS...`, failing when no test ran.
# Node passes a run whose name pattern matches nothing (a renamed case) or whose file holds no
# test, so the summary's pass count is checked too. The report is TAP on standard output.
set -uo pipefail
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
node --test --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$summary" "$@"
rc=$?
[ $rc -ne 0 ] && exit $rc
passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$summary" | tail -n 1)
if [ "${passed:-0}" -eq 0 ]; then
  echo "node-tests.sh: no test ran (node --test $*)" >&2
  exit 1
fi
