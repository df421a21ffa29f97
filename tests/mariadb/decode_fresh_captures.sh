#!/usr/bin/env bash
# Records fresh captures with the real MariaDB server and clients
# (capture.py), the ones over the impairment relay among them, and runs the
# decoder's real-traffic tests on them, so the decoder is checked against
# today's server and clients, not only against the committed recordings.
# Needs root.
#
# Usage: decode_fresh_captures.sh [--only NAME,...] TEST_BINARY [TEST_ARGS...]
#   --only  records just these scenarios (the ones too large to commit) and
#           always runs; without it every scenario is recorded, opt-in.
set -euo pipefail
only=
if [ "${1:-}" = --only ]; then
  only=${2:?--only needs scenario names}
  shift 2
fi
test_bin=${1:?usage: decode_fresh_captures.sh [--only NAME,...] TEST_BINARY [TEST_ARGS...]}
shift
# 77 tells ctest "skipped"; in CI a capture test that cannot run fails.
skip() {
  echo "$1"
  case ${CI:-} in ""|0|false) exit 77 ;; *) echo "(CI: failing rather than skipping)"; exit 1 ;; esac
}
# Opt-in until an intermittent miss on the pymysql multi-statement session
# (about one run in eight) is understood.
if [ -z "$only" ] && [ "${ZQ_FRESH_CAPTURES:-}" != 1 ]; then
  echo "set ZQ_FRESH_CAPTURES=1 to record and decode fresh captures"
  exit 77
fi
[ "$(id -u)" -eq 0 ] || skip "recording captures needs root (a network namespace, tcpdump)"
# The relay's decisions differ from run to run; ZQ_IMPAIR_SEED gives a
# failed run's decisions again (the timing of real TCP still varies).
seed=${ZQ_IMPAIR_SEED:-$RANDOM}
echo "impairment relay: ZQ_IMPAIR_SEED=$seed"
out=$(mktemp -d /tmp/zq-captures.XXXXXX)
# Kept when a test fails, for a closer look at what it decoded.
trap 'if [ $? -eq 0 ]; then rm -rf "$out"; else echo "captures kept in $out" >&2; fi' EXIT
"$(dirname "$0")/capture.py" --out "$out" --impair-seed "$seed" ${only:+--only "$only"}
# A filter that matches nothing would pass without testing anything.
listed=$(ZQ_MYSQL_CAPTURES=$out "$test_bin" "$@" --gtest_list_tests | grep -c '^  ' || true)
if [ "$listed" -eq 0 ]; then
  echo "no test case to run on the fresh captures" >&2
  exit 1
fi
ZQ_MYSQL_CAPTURES=$out "$test_bin" "$@"
