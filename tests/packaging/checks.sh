# The package tests' steps and checks, sourced by each: a check that fails is counted and the
# test goes on, so that one run shows everything a package gets wrong.
started=$SECONDS
failures=0
passes=0

step() { echo "== $1 (at $((SECONDS - started)) s)"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
    passes=$((passes + 1))
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
# The last lines of a test: its time, the count, and its status.
summary() {  # summary TEST_NAME
  echo "$1: $((SECONDS - started)) s in all"
  echo "$1: $passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
