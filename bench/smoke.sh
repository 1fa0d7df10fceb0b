#!/bin/sh
# Runs one benchmark program briefly, as a check that it still builds, runs
# and measures: it fails when the program fails or when any benchmark ends
# with an error (SkipWithError), which Google Benchmark otherwise reports
# with exit status 0. Timings are not looked at.
# Usage: smoke.sh BENCHMARK_PROGRAM [MIN_TIME_SECONDS]
set -u
program="$1"
min_time="${2:-0.05}"
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

"$program" --benchmark_min_time="$min_time" --benchmark_out="$out" --benchmark_out_format=json
status=$?
if [ "$status" -ne 0 ]; then
  echo "smoke: $program exited with status $status" >&2
  exit "$status"
fi
if grep -q '"error_occurred": true' "$out"; then
  echo "smoke: a benchmark of $program ended with an error:" >&2
  grep '"error_message"' "$out" >&2
  exit 1
fi
if ! grep -q '"iterations"' "$out"; then
  echo "smoke: $program ran no benchmark" >&2
  exit 1
fi
