#!/bin/sh
# Paired benchmarks of two builds: every benchmark program that both builds
# have (BUILD/bench/*_bench) runs ROUNDS times on each side, the two sides
# alternating within a round (the first side alternates too, so a drift of
# the machine falls on both). Each figure's ratio after/before is taken within
# its round; the summary gives the median and range of these ratios over the
# rounds.
#
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
#     e.g. bench/compare_builds.sh ../wt-before/build/plain build/plain 5
#   bench/compare_builds.sh --summary OUT   the summary of an earlier run again
#
# Ratios are of time per unit of work: above 1.00 the after build is slower.
# A Google Benchmark program gives one figure per benchmark (its real time
# per iteration; the median of repetitions where it repeats); any other
# program one figure per rate it prints ("1234 letters/s"), named by the text
# before it with the numbers left out. Baselines that a program measures
# beside the store (cp, procmail, GMime) are figures too: their spread shows
# how noisy the machine was.
#
# Environment:
#   BENCHES="a_bench b_bench"  only these programs (default: all both have)
#   ARGS_<program>="..."       its arguments instead of the bounded defaults
#                              below (ARGS_ls_bench="--notes 100000")
#   OUT=DIR                    where outputs and the summary go (default
#                              build/compare-<date>)
# drop_serve_bench needs procmail for its baseline (bench/drop_serve.sh
# installs it); without it the store's own rate is still compared.
set -eu
[ $# -ge 2 ] || { sed -n '2,27p' "$0" >&2; exit 64; }
SUMMARY_ONLY=
if [ "$1" = --summary ]; then
  SUMMARY_ONLY=1
  OUT=$(cd "$2" && pwd)
  set -- "$OUT" "$OUT" 0
fi
BEFORE=$(cd "$1" && pwd)
AFTER=$(cd "$2" && pwd)
ROUNDS=${3:-5}
OUT=${OUT:-build/compare-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# Bounded defaults, so that a comparison of five rounds takes tens of
# minutes rather than hours; the programs' own defaults are their full runs.
default_args() {
  case $1 in
    delivery_bench) echo "--letters 300 --inbox-notes 10000 --big-mb 0" ;;
    drop_serve_bench) echo "--letters 300" ;;
    ls_bench) echo "--notes 5000 --runs 3" ;;
    import_export_bench) echo "--letters 500 --rounds 1" ;;
    reindex_bench) echo "--notes 4000 --letters 500" ;;
    burst_bench) echo "--big-mb 0" ;;
    *) echo "" ;;
  esac
}

args_of() {
  eval "a=\${ARGS_$1-__unset__}"
  if [ "$a" = __unset__ ]; then default_args "$1"; else echo "$a"; fi
}

if [ -n "$SUMMARY_ONLY" ]; then
  BENCHES=summary
elif [ -z "${BENCHES:-}" ]; then
  BENCHES=
  for b in "$AFTER"/bench/*_bench; do
    n=$(basename "$b")
    [ -x "$BEFORE/bench/$n" ] && BENCHES="$BENCHES $n"
  done
fi
[ -n "$BENCHES" ] || { echo "no benchmark program in both $BEFORE/bench and $AFTER/bench" >&2; exit 1; }
[ -n "$SUMMARY_ONLY" ] || for n in $BENCHES; do
  for side in "$BEFORE" "$AFTER"; do
    [ -x "$side/bench/$n" ] || { echo "$side/bench/$n is missing" >&2; exit 1; }
  done
done

if [ -z "$SUMMARY_ONLY" ]; then
  echo "before: $BEFORE"
  echo "after:  $AFTER"
  echo "rounds: $ROUNDS; programs:$BENCHES"
  echo "outputs: $OUT"
fi

# One run: the program's output (colour codes are taken out when it is read).
run_one() {  # side-name build program round
  f="$OUT/$3.$1.$4.out"
  # shellcheck disable=SC2046
  if ! "$2/bench/$3" $(args_of "$3") >"$f" 2>"$f.err"; then
    echo "  $3 ($1) failed; see $f.err" >&2
    rm -f "$f"
    return 1
  fi
}

r=1
while [ "$r" -le "$ROUNDS" ]; do
  for n in $BENCHES; do
    if [ $((r % 2)) -eq 1 ]; then order="before after"; else order="after before"; fi
    for side in $order; do
      if [ "$side" = before ]; then build=$BEFORE; else build=$AFTER; fi
      printf '  round %d/%d  %-22s %s\n' "$r" "$ROUNDS" "$n" "$side"
      run_one "$side" "$build" "$n" "$r" || true
    done
  done
  r=$((r + 1))
done

# Figures of every output: program, figure, round, side, seconds per unit.
for f in "$OUT"/*.out; do
  base=$(basename "$f" .out)  # program.side.round
  awk -v id="$base" '
    function seconds(v, unit) {
      if (unit == "ns") return v * 1e-9
      if (unit == "us") return v * 1e-6
      if (unit == "ms") return v * 1e-3
      return v
    }
    BEGIN { split(id, p, "."); prog = p[1]; side = p[2]; round = p[3] }
    { gsub(/\033\[[0-9;]*m/, "") }
    /^BM_/ {
      name = $1
      if (name ~ /_(mean|stddev|cv)$/) next
      if (name ~ /_median$/) { sub(/_median$/, "", name); med[name] = seconds($2, $3); next }
      bm[name] = bm[name] " " seconds($2, $3)
      gbench = 1
      next
    }
    /^[ \t]*[0-9]/ { next }  # a table row of a program that prints its rounds
    {
      line = $0
      pre = ""
      # Every rate of the line: a number, an optional k or M, a word and /s.
      while (match(line, /[0-9][0-9.]*( ?[kM])? ?[A-Za-z]*\/s/)) {
        num = substr(line, RSTART, RLENGTH)
        pre = pre substr(line, 1, RSTART - 1)
        line = substr(line, RSTART + RLENGTH)
        v = num; sub(/[^0-9.].*/, "", v); v += 0
        if (num ~ /[0-9] ?k/) v *= 1e3
        if (num ~ /[0-9] ?M/) v *= 1e6
        unit = num; sub(/^[0-9.]+ ?[kM]? ?/, "", unit)
        label = pre
        gsub(/[0-9][0-9,.]*/, "#", label)
        gsub(/[ \t]+/, " ", label); sub(/^ /, "", label); sub(/[ (]+$/, "", label)
        label = label " <" unit ">"
        # Lines that differ only in their numbers (one per size) stay apart.
        if (++seen[label] > 1) label = label " (" seen[label] ")"
        if (v > 0) rate[label] = 1 / v
        pre = pre num
      }
    }
    END {
      if (gbench) {
        for (name in bm) {
          if (name in med) { print prog "\t" name "\t" round "\t" side "\t" med[name]; continue }
          n = split(bm[name], t, " ")
          for (i = 2; i <= n; i++) for (j = i; j > 1 && t[j] < t[j - 1]; j--) { x = t[j]; t[j] = t[j - 1]; t[j - 1] = x }
          print prog "\t" name "\t" round "\t" side "\t" ((n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2)
        }
        for (name in med) if (!(name in bm)) print prog "\t" name "\t" round "\t" side "\t" med[name]
      } else {
        for (l in rate) print prog "\t" l "\t" round "\t" side "\t" rate[l]
      }
    }' "$f"
done >"$OUT/figures.tsv"

# Paired ratios and their median and range per figure.
awk -F'\t' '
  { key = $1 "\t" $2; v[key, $3, $4] = $5; keys[key] = 1; rounds[$3] = 1 }
  END {
    for (k in keys) {
      n = 0
      for (r in rounds)
        if ((k, r, "before") in v && (k, r, "after") in v && v[k, r, "before"] > 0)
          q[++n] = v[k, r, "after"] / v[k, r, "before"]
      if (n == 0) continue
      for (i = 2; i <= n; i++) for (j = i; j > 1 && q[j] < q[j - 1]; j--) { x = q[j]; q[j] = q[j - 1]; q[j - 1] = x }
      m = (n % 2) ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2
      split(k, kk, "\t")
      printf "%-20s %6.3f  %6.3f-%-6.3f %2d  %s\n", kk[1], m, q[1], q[n], n, kk[2]
    }
  }' "$OUT/figures.tsv" | sort >"$OUT/summary.body"

{
  echo "time ratio after/before (above 1: after is slower), paired by round"
  printf '%-20s %6s  %-13s %2s  %s\n' program median range n figure
  cat "$OUT/summary.body"
} >"$OUT/summary.txt"
rm -f "$OUT/summary.body"
cat "$OUT/summary.txt"
