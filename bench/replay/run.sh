#!/usr/bin/env bash
# Makes the large read-only capture (once) and runs the replay benchmark on
# one core. Needs root (the capture script uses a network namespace).
#   ZQ_BENCH_SECONDS  how long sysbench runs (default 60: a few hundred MB)
#   ZQ_BENCH_DIR      where the capture goes (default /tmp/zq-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${ZQ_BENCH_DIR:-/tmp/zq-bench}
capture=$dir/bench_oltp_ro.pcap
if [ ! -s "$capture" ]; then
  mkdir -p "$dir"
  ZQ_BENCH_SECONDS=${ZQ_BENCH_SECONDS:-60} tests/mariadb/capture.py --out "$dir" --only bench_oltp_ro
fi
scripts/build release --target replay_bench zq-replay
ls -l "$capture"
ZQ_BENCH_CAPTURE=$capture taskset -c 0 build/release/bin/replay_bench
echo "zq-replay --no-text, same file:"
taskset -c 0 build/release/bin/zq-replay --no-text "$capture" >/dev/null
