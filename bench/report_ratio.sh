#!/usr/bin/env bash
# The report benchmark's ratio, BM_RankingReport / BM_Base64Baseline, from
# several short runs of bench/report_bench, each pair measured back to back:
# on a shared machine the speed of the host drifts within a long run, and a
# pair measured seconds apart holds up better than one long run. Prints each
# pair (base64 ms, report ms, ratio), sorted by ratio, then the median ratio.
#
#   bench/report_ratio.sh <build dir> [runs]
set -euo pipefail
bench="$(cd "${1:?build dir}" && pwd)/bench/report_bench"
runs="${2:-12}"
for _ in $(seq 1 "$runs"); do
  "$bench" --benchmark_filter='Base64Baseline|RankingReport' --benchmark_min_time=1 \
    --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
t = {b["name"].split("/")[0]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]}
base, report = t["BM_Base64Baseline"], t["BM_RankingReport"]
print("%.3f %.3f %.2f" % (base, report, report / base))'
done | sort -k3 -n | awk '{ r[NR] = $3; print } END { print "median ratio", r[int((NR + 1) / 2)] }'
