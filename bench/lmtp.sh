#!/bin/sh
# LMTP as an MTA drives the store, beside procmail and the copy+flush limit:
# RUNS runs (default 3) of bench/lmtp_bench with LETTERS letters (default
# 2000), for one recipient and three at P = 1, 4 and 16 connections; prints
# each run and then, for every row, the median and range of the ratios.
# Installs Debian's procmail when it is missing.
#
#   bench/lmtp.sh [RUNS] [LETTERS]      (after make build)
#
# BENCH and MAILSTOR name other builds of the benchmark and the program.
set -e
RUNS=${1:-3}
LETTERS=${2:-2000}
BENCH=${BENCH:-build/plain/bench/lmtp_bench}
if ! command -v procmail >/dev/null 2>&1; then
  echo "Installing procmail (the baseline)"
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq procmail
fi
[ -x "$BENCH" ] || { echo "$BENCH is missing: run make build first" >&2; exit 1; }
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
i=1
while [ "$i" -le "$RUNS" ]; do
  echo "== run $i of $RUNS"
  out=$("$BENCH" --letters "$LETTERS" ${MAILSTOR:+--mailstor "$MAILSTOR"}) || { echo "$out"; exit 1; }
  echo "$out"
  echo "$out" | awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && NF >= 7 { print $1, $2, $3, $6, $7 }' >>"$rows"
  i=$((i + 1))
done
echo "== over $RUNS runs: median (range)"
printf '%-5s %3s %18s %22s %22s\n' rcpts P "lmtp letters/s" "lmtp/procmail" "lmtp/limit"
sort -k1,1n -k2,2n -s "$rows" | awk '
  function med(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function flush(   m1, m2, m3) {
    if (!n) return
    m1 = med(rate, n); m2 = med(proc, n); m3 = med(lim, n)
    printf "%-5s %3s %7.0f (%4.0f-%4.0f) %8.2f (%5.2f-%5.2f) %8.2f (%5.2f-%5.2f)\n", r, p, m1, rate[1], rate[n], m2, proc[1], proc[n], m3, lim[1], lim[n]
    n = 0
  }
  { if ($1 != r || $2 != p) flush(); r = $1; p = $2; n++; rate[n] = $3; proc[n] = $4; lim[n] = $5 }
  END { flush(); print "targets: lmtp/procmail >= 2 at every P; lmtp/limit >= 0.5 at P = 16" }'
