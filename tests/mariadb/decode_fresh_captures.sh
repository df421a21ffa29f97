#!/usr/bin/env bash
# Records fresh captures with the real MariaDB server and clients
# (capture.py), the ones over the impairment relay among them, and runs the
# decoder's real-traffic tests on them, so the decoder is checked against
# today's server and clients, not only against the committed recordings.
# Needs root.
# Usage: decode_fresh_captures.sh TEST_BINARY [TEST_ARGS...]
set -euo pipefail
test_bin=${1:?usage: decode_fresh_captures.sh TEST_BINARY [TEST_ARGS...]}
shift
# Opt-in until an intermittent miss on the pymysql multi-statement session
# (about one run in eight) is understood; 77 tells ctest "skipped".
if [ "${ZQ_FRESH_CAPTURES:-}" != 1 ]; then
  echo "set ZQ_FRESH_CAPTURES=1 to record and decode fresh captures"
  exit 77
fi
# The relay's decisions differ from run to run; ZQ_IMPAIR_SEED gives a
# failed run's decisions again (the timing of real TCP still varies).
seed=${ZQ_IMPAIR_SEED:-$RANDOM}
echo "impairment relay: ZQ_IMPAIR_SEED=$seed"
out=$(mktemp -d /tmp/zq-captures.XXXXXX)
trap 'rm -rf "$out"' EXIT
"$(dirname "$0")/capture.py" --out "$out" --impair-seed "$seed"
ZQ_MYSQL_CAPTURES=$out "$test_bin" "$@"
