#!/bin/bash
# The store on a cluster file system (make test-cluster): a one-node Ceph
# with CephFS (tests/cluster/ceph.sh) and two hosts, each a mount namespace
# with a ceph-fuse client of its own that mounts the file system at a place
# of its own, so that the two see one tree under two paths.
#
#   1. The store's own tests that touch the file system, run on CephFS
#      (arrival, delivery, folder and sequence locks, serve killed at random
#      moments while mail arrives: one copy per recipient, nothing left).
#   2. A letter dropped on one host is delivered by serve on the other.
#   3. The folder lock and the sequence number hold across the two clients:
#      a lock held by one host keeps the other's import waiting, and imports
#      from both hosts into one folder at once lose and double nothing.
#   4. A host whose client is evicted (`ceph tell mds.* client evict`) while
#      its serve delivers writes nothing more, reports what fails as "try
#      again", sets nothing aside; the other host's serve then delivers every
#      letter once and leaves nothing behind.
#
# Usage: cephfs_tier.sh BUILD_DIR. Prints SKIPPED with the reason and exits 0
# where a cluster cannot start here (no /dev/fuse, no Ceph packages, not
# root); exits 1 when a check fails. Everything is stopped and removed at
# the end.
set -u
BUILD=$(cd "${1:?usage: cephfs_tier.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
CEPH=$HERE/ceph.sh
MAILSTOR=$BUILD/mailstor

if ! why=$("$CEPH" check); then
  echo "SKIPPED: the CephFS tier can't run here: $why"
  exit 0
fi
[ -x "$MAILSTOR" ] || { echo "cephfs tier: no $MAILSTOR (build first)"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mailstor-cephfs.XXXXXX")
C=$WORK/ceph
cleanup() {
  [ -n "${SERVE_A:-}" ] && kill -9 "$SERVE_A" 2>/dev/null
  [ -n "${SERVE_B:-}" ] && kill -9 "$SERVE_B" 2>/dev/null
  "$CEPH" stop "$C" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
FAILED=0
fail() {
  echo "FAIL: $*"
  FAILED=1
}
step() { echo "== $*"; }

step "starting Ceph (mon, mgr, one OSD on a sparse file, mds, CephFS)"
started=$(date +%s)
"$CEPH" start "$C" >/dev/null || { echo "cephfs tier: the cluster did not start"; tail -20 "$C"/log/*.log; exit 1; }
"$CEPH" host "$C" a >/dev/null || { echo "cephfs tier: host a could not mount"; exit 1; }
"$CEPH" host "$C" b >/dev/null || { echo "cephfs tier: host b could not mount"; exit 1; }
echo "   up and mounted twice in $(($(date +%s) - started)) s"
A=$C/mnt/a
B=$C/mnt/b
on_a() { "$CEPH" run "$C" a "$@"; }
on_b() { "$CEPH" run "$C" b "$@"; }

# --- 1. The store's tests, on CephFS ----------------------------------------
# CEPHFS_TIER_ONLY_HOSTS=1 leaves part 1 out (while working on the others).
[ "${CEPHFS_TIER_ONLY_HOSTS:-}" = 1 ] ||
  step "the store's file-system tests with their temporary directories on CephFS"
on_a mkdir -p "$A/tmp"
tests_on_cephfs() {
  local program=$1 filter=$2
  if ! on_a env TMPDIR="$A/tmp" MAILSTOR_CRASH_LETTERS=40 "$BUILD/tests/$program" \
    --gtest_filter="$filter" --gtest_brief=1 >"$WORK/$program.out" 2>&1; then
    fail "$program ($filter) on CephFS:"
    grep -E '^\[  FAILED|Failure' -A4 "$WORK/$program.out" | head -40
  else
    echo "   $program: $(grep -m1 '^\[  PASSED' "$WORK/$program.out" | sed 's/^\[  PASSED  \] //')"
  fi
}
if [ "${CEPHFS_TIER_ONLY_HOSTS:-}" != 1 ]; then
  tests_on_cephfs test_base 'ReplaceFileTest.*'
  tests_on_cephfs test_server 'SFolderLock.*:SequenceTest.*'
  tests_on_cephfs test_mailutil 'ArrivalTest.*:ArrivalDrop.*:DeliveryTest.*'
  tests_on_cephfs test_e2e 'ServeSite.KilledAtRandomMoments*:ServeSite.TwoSites*:*DropCommand*'
fi

# --- A site on the shared file system ----------------------------------------
# One tree, which host a reaches under $A and host b under $B; each host has
# its own profile (local, off the shared file system) naming its own path.
on_a mkdir -p "$A/site/mail/InBox" "$A/site/mail/Nowhere" "$A/site/users"
printf 'MAIL :directory.%s/site/mail\nPOSTMASTER :user.admin\n' "$A" >"$WORK/a.profile"
for u in alice bob admin; do
  on_a "$MAILSTOR" --profile "$WORK/a.profile" user add "$u" --root "$A/site/users/$u" \
    >/dev/null 2>"$WORK/useradd.err" || fail "user add $u: $(cat "$WORK/useradd.err")"
done
# user add wrote the profile again: keep host b's in step with it.
sed "s|$A/|$B/|g" "$WORK/a.profile" >"$WORK/b.profile"

letter() {
  printf 'From: Ann <ann@example.org>\nTo: alice@example.org\nSubject: %s\nMessage-ID: <%s@example.org>\n\nThe letter %s.\n' "$1" "$1" "$1"
}
# The subjects in a user's inbox, as host h reads it, one a line, sorted.
subjects() {
  local h=$1 mnt=$2 user=$3
  "$CEPH" run "$C" "$h" "$MAILSTOR" --profile "$WORK/$h.profile" ls --format=tsv \
    "$mnt/site/users/$user/InBox" 2>/dev/null | awk -F'\t' 'NR > 1 { print $4 }' | sort
}
arrival_left() {
  on_b ls -A "$B/site/mail/InBox" | grep -v '^serve.lock$\|^QLBOX.SEQ$\|^QLBOX.LCK$\|^handovers.seen$'
}
# Starts serve on host h (with its own event namespace); its PID.
start_serve() {
  local h=$1
  "$CEPH" run "$C" "$h" env MAILSTOR_EVENT_NAMESPACE="cephfs$$$h" "$MAILSTOR" \
    --profile "$WORK/$h.profile" serve --log-level 3 --log-file "$WORK/serve-$h.log" \
    </dev/null >/dev/null 2>>"$WORK/serve-$h.err" &
  echo $!
}
# Waits up to $1 seconds until nothing waits in the arrival directory.
wait_delivered() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    [ -z "$(arrival_left)" ] && return 0
    sleep 0.2
  done
  return 1
}

# --- 2. Drop on one host, serve on the other ---------------------------------
step "a letter dropped on host a is delivered by serve on host b"
SERVE_B=$(start_serve b)
for i in 1 2 3; do
  letter "cross$i" >"$WORK/cross$i.eml"
  on_a env MAILSTOR_EVENT_NAMESPACE="cephfs$$a" "$MAILSTOR" --profile "$WORK/a.profile" drop \
    --to alice --to bob "$WORK/cross$i.eml" 2>"$WORK/drop.err" || fail "drop on host a: $(cat "$WORK/drop.err")"
done
# Host b's serve hears no event of host a: it finds the letters by looking.
wait_delivered 60 || fail "letters dropped on host a are still waiting: $(arrival_left | tr '\n' ' ')"
for u in alice bob; do
  got=$(subjects b "$B" "$u" | tr '\n' ' ')
  [ "$got" = "cross1 cross2 cross3 " ] || fail "$u's inbox holds '$got', not the three letters once each"
done
grep -E 'not in the arrival directory|set aside' "$WORK/serve-b.log" | head -3 | sed 's/^/   serve b: /'
grep -q 'not in the arrival directory' "$WORK/serve-b.log" && fail "serve on host b set logs of host a aside"
kill "$SERVE_B"
wait "$SERVE_B" 2>/dev/null
SERVE_B=

# --- 3. The folder lock and the sequence number across the two clients -------
step "the folder lock held on host a keeps host b's import waiting"
on_a "$MAILSTOR" --profile "$WORK/a.profile" folder create "$A/site/users/alice" Shared >/dev/null \
  2>"$WORK/folder.err" || fail "folder create: $(cat "$WORK/folder.err")"
letter held >"$WORK/held.eml"
# Host a holds the folder's lock the way the store takes it (an
# open-file-description lock on its lock file) for three seconds.
on_a python3 -c '
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
open(sys.argv[2], "w").close()
time.sleep(3)' "$A/site/users/alice/Shared/QLBOX.LCK" "$WORK/held" &
holder=$!
for ((i = 0; i < 100; i++)); do
  [ -e "$WORK/held" ] && break
  sleep 0.1
done
t0=$(date +%s.%N)
on_b "$MAILSTOR" --profile "$WORK/b.profile" import --to "$B/site/users/alice/Shared" "$WORK/held.eml" \
  >/dev/null 2>"$WORK/import.err" || fail "import on host b: $(cat "$WORK/import.err")"
t1=$(date +%s.%N)
wait "$holder"
waited=$(python3 -c "print(round($t1 - $t0, 1))")
echo "   host b's import waited ${waited} s for host a's lock"
python3 -c "import sys; sys.exit(0 if $t1 - $t0 >= 2 else 1)" || fail "host b's import took the folder while host a held its lock (waited ${waited} s)"

step "imports from both hosts into one folder at once"
mkdir -p "$WORK/mbox-a" "$WORK/mbox-b"
for i in $(seq 1 40); do letter "a$i" >"$WORK/mbox-a/a$i.eml"; letter "b$i" >"$WORK/mbox-b/b$i.eml"; done
on_a "$MAILSTOR" --profile "$WORK/a.profile" import --to "$A/site/users/alice/Shared" "$WORK"/mbox-a/*.eml \
  >/dev/null 2>"$WORK/import-a.err" &
ia=$!
on_b "$MAILSTOR" --profile "$WORK/b.profile" import --to "$B/site/users/alice/Shared" "$WORK"/mbox-b/*.eml \
  >/dev/null 2>"$WORK/import-b.err" &
ib=$!
wait "$ia" || fail "import on host a: $(tail -3 "$WORK/import-a.err")"
wait "$ib" || fail "import on host b: $(tail -3 "$WORK/import-b.err")"
listing=$(on_b "$MAILSTOR" --profile "$WORK/b.profile" ls --format=tsv "$B/site/users/alice/Shared" 2>&1)
notes=$(echo "$listing" | awk -F'\t' 'NR > 1 { print $4 }' | sort)
[ "$(echo "$notes" | grep -c .)" = 81 ] || fail "the folder lists $(echo "$notes" | grep -c .) notes, not 81"
[ -z "$(echo "$notes" | uniq -d)" ] || fail "notes listed twice: $(echo "$notes" | uniq -d | head -3 | tr '\n' ' ')"
names=$(echo "$listing" | awk -F'\t' 'NR > 1 { print $NF }' | sort)
[ -z "$(echo "$names" | uniq -d)" ] || fail "two notes share a file: $(echo "$names" | uniq -d | head -3 | tr '\n' ' ')"
# A rebuild reads the same notes from the disk.
cp -a "$A/site/users/alice/Shared/QLBOX.NDX" "$WORK/live.ndx" 2>/dev/null
on_a "$MAILSTOR" --profile "$WORK/a.profile" reindex "$A/site/users/alice/Shared" >/dev/null 2>&1 || fail "the rebuild failed"
rebuilt=$(on_a "$MAILSTOR" --profile "$WORK/a.profile" ls --format=tsv "$A/site/users/alice/Shared" 2>&1 |
  awk -F'\t' 'NR > 1 { print $4 }' | sort)
[ "$rebuilt" = "$notes" ] || fail "a rebuild lists other notes than the live index"

# --- 4. A host cut off while its serve delivers ------------------------------
step "host a's client is evicted while its serve delivers; host b takes over"
SERVE_A=$(start_serve a)
sleep 1
for i in $(seq 1 30); do
  letter "f$i" >"$WORK/f$i.eml"
  on_b env MAILSTOR_EVENT_NAMESPACE="cephfs$$a" "$MAILSTOR" --profile "$WORK/b.profile" drop \
    --to alice --to bob "$WORK/f$i.eml" 2>"$WORK/drop.err" || fail "drop on host b: $(cat "$WORK/drop.err")"
  [ "$i" = 10 ] && { "$CEPH" evict "$C" a || fail "the eviction of host a's client failed"; }
done
evicted_at=$(date +%s)
sleep 5
# What host a wrote after its eviction reaches nobody: the other client sees
# the tree as the servers keep it.
kill -9 "$SERVE_A" 2>/dev/null
wait "$SERVE_A" 2>/dev/null
SERVE_A=
if grep -E 'not a valid mail file|set aside as|invalid mail file' "$WORK/serve-a.log" >"$WORK/bad-a" 2>/dev/null; then
  fail "the evicted serve took file-system errors for bad mail: $(head -3 "$WORK/bad-a")"
fi
errors=$(grep -c 'left for a later\|give .* back\|Cannot send after transport endpoint shutdown\|Transport endpoint' "$WORK/serve-a.log" 2>/dev/null || true)
echo "   serve on host a after the eviction: $errors records of errors left for later"
SERVE_B=$(start_serve b)
wait_delivered 90 || fail "after the takeover letters still wait: $(arrival_left | tr '\n' ' ')"
for u in alice bob; do
  got=$(subjects b "$B" "$u" | grep '^f' | sort | uniq -c | awk '$1 != 1 { print }')
  n=$(subjects b "$B" "$u" | grep -c '^f')
  [ "$n" = 30 ] && [ -z "$got" ] || fail "$u has $n of the 30 letters (twice: $got)"
done
for f in $(on_b ls -A "$B/site/mail/InBox"); do
  case "$f" in *.QLK | *.QLR) fail "$f was set aside" ;; esac
done
kill "$SERVE_B"
wait "$SERVE_B" 2>/dev/null
SERVE_B=

if [ "$FAILED" = 0 ]; then
  echo "cephfs tier: every check passed ($(($(date +%s) - started)) s)"
  exit 0
fi
echo "cephfs tier: FAILED (logs were in $WORK, now removed)"
exit 1
