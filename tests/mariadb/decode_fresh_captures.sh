#!/usr/bin/env bash
# Records fresh captures with the real MariaDB server and clients
# (capture.py) and runs the decoder's real-traffic test on them, so the
# decoder is checked against today's server and clients, not only against
# the committed recordings. Needs root. Usage: decode_fresh_captures.sh TEST_BINARY
set -euo pipefail
test_bin=${1:?usage: decode_fresh_captures.sh TEST_BINARY}
out=$(mktemp -d /tmp/zq-captures.XXXXXX)
trap 'rm -rf "$out"' EXIT
"$(dirname "$0")/capture.py" --out "$out"
ZQ_MYSQL_CAPTURES=$out "$test_bin"
