#!/usr/bin/env bash
# Builds and runs the replay benchmark on one core. On first use the
# benchmark makes its capture with tests/mariadb/capture.py (needs root).
#   ZQ_BENCH_CAPTURE  the capture (default /tmp/zq-bench/bench_oltp_ro.pcap)
#   ZQ_BENCH_SECONDS  how long sysbench runs when the capture is made
#   ZQ_BENCH_RUNS     runs per figure (default 3; the best is printed)
#   ZQ_BENCH_CPU      the core to run on (default 0)
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build pgo --target replay_bench
exec taskset -c "${ZQ_BENCH_CPU:-0}" build/pgo/bin/replay_bench "$@"
