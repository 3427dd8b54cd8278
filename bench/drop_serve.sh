#!/bin/sh
# End to end as an MTA drives the store, beside procmail, dovecot-lda and the
# copy+flush limit: RUNS runs (default 5) of bench/drop_serve_bench with
# LETTERS letters (default 2000); prints each run, then for every row of its
# table (recipients, P) the median and range over the runs of the store's
# rate and of its ratios to the others. Further arguments go to the bench
# (--parallel 1,4,16 --recipients 1,3 --workers N --no-extras ...).
# Installs Debian's procmail when it is missing.
#
#   bench/drop_serve.sh [RUNS] [LETTERS] [BENCH OPTIONS...]   (after make build)
set -e
RUNS=${1:-5}
LETTERS=${2:-2000}
[ $# -ge 1 ] && shift
[ $# -ge 1 ] && shift
BENCH=${BENCH:-build/plain/bench/drop_serve_bench}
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
  out=$("$BENCH" --letters "$LETTERS" "$@") || { echo "$out"; exit 1; }
  echo "$out"
  # The table's rows: recipients, P, then the rates and the ratios.
  echo "$out" | awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && NF == 9' >>"$rows"
  i=$((i + 1))
done
echo
echo "== median (range) over $RUNS runs"
printf '%-4s %-3s %-20s %-20s %-20s %-20s\n' rcpt P store/s "x procmail" "x dovecot-lda" "x limit"
sort -n -k1,1 -k2,2 "$rows" | awk '
  function stat(col,   n, i, j, t, v, m) {
    n = 0
    for (i = 1; i <= cnt; i++) v[++n] = val[i, col]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    return sprintf(col == 3 ? "%.0f (%.0f-%.0f)" : "%.2f (%.2f-%.2f)", m, v[1], v[n])
  }
  function flush() {
    if (cnt) printf "%-4s %-3s %-20s %-20s %-20s %-20s\n", key1, key2, stat(3), stat(7), stat(8), stat(9)
    cnt = 0
  }
  { if ($1 != key1 || $2 != key2) { flush(); key1 = $1; key2 = $2 }
    cnt++; for (c = 1; c <= NF; c++) val[cnt, c] = $c }
  END { flush() }'
