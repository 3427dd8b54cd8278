#!/bin/sh
# End to end as an MTA drives the store, beside procmail: RUNS runs (default
# 5) of bench/drop_serve_bench with LETTERS letters (default 2000); prints
# each run and the median and range of the ratio to procmail's rate.
# Installs Debian's procmail when it is missing.
#
#   bench/drop_serve.sh [RUNS] [LETTERS]      (after make build)
set -e
RUNS=${1:-5}
LETTERS=${2:-2000}
BENCH=${BENCH:-build/plain/bench/drop_serve_bench}
if ! command -v procmail >/dev/null 2>&1; then
  echo "Installing procmail (the baseline)"
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq procmail
fi
[ -x "$BENCH" ] || { echo "$BENCH is missing: run make build first" >&2; exit 1; }
ratios=""
i=1
while [ "$i" -le "$RUNS" ]; do
  echo "== run $i of $RUNS"
  out=$("$BENCH" --letters "$LETTERS") || { echo "$out"; exit 1; }
  echo "$out"
  r=$(echo "$out" | sed -n 's/^ratio (mailstor \/ procmail): \([0-9.]*\).*/\1/p')
  ratios="$ratios $r"
  i=$((i + 1))
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '
  { v[NR] = $1 }
  END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "ratio over %d runs: median %.2f, range %.2f to %.2f (target >= 2)\n", NR, m, v[1], v[NR]
  }'
