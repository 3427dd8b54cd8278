#!/usr/bin/env bash
# Crash harness of the index rebuild: kills `mailstor reindex --delete-unburst`
# at every Nth call of each file-system call it makes (strace's fault
# injection, signal=KILL) and at random moments, lets a second rebuild mend
# what the crash left, then checks the store:
#   - every letter is there exactly once: raw and as it was written, or as a
#     complete note whose part files hold what a clean burst gives;
#   - no part directory was taken for a folder, and no folder is missing;
#   - no temporary file of the store is left;
#   - every folder index reads (mailstor ls), and a further rebuild bursts,
#     mends and changes nothing;
#   - nothing outside the tree changed (a canary tree beside it, checksummed).
# The same runs on a hostile tree: links to the canary tree in place of the
# sequence file, an index, a part directory, a part file, a letter and a
# folder, and forged envelopes. There, in addition, no path of the canary
# tree shows up in an `strace -e trace=file` of a rebuild, ls or show, and
# nothing of it is printed.
#
# With --serve, `mailstor serve` is killed the same way while it delivers
# letters waiting in its arrival directory to two users, then run again:
# every letter must be in each user's inbox exactly once and complete, and
# nothing left in the arrival directory or the inboxes.
#
# Every run also kills `mailstor drop` at its calls while it hands a letter
# over, and then does what the MTA would: hands the letter over again when
# the drop did not answer 0, and lets serve deliver. Each user must get the
# letter exactly once, and nothing be left in the arrival directory.
#
# Every run also kills `mailstor serve --lmtp` at its calls while an MTA
# (tests/crash/lmtp_mta.py, Python's smtplib LMTP client) hands it two
# letters for both users, one with the MTA's queue ID in its Received: line
# and one without; then starts serve again, and the MTA hands each letter
# over again to every recipient it got no 250 for. Each user must have each
# letter exactly once, with nothing left in the arrival directory and no
# temporary file in the users' mailboxes.
#
# Usage: crash_harness.sh MAILSTOR [--long] [--serve] [--only KIND] [--jobs N]
#   default: a bounded run (a spread of kill points and some random kills),
#            as `make test` runs it;
#   --long:  every kill point of every call, and 300 random kills;
#   --serve: mailstor serve too (make crash-serve-calls);
#   --only:  only the trials of one kind: reindex, serve, drop or lmtp
#            (make crash-lmtp: --long --only lmtp).
# Exit status 0 when every check held (the summary line gives the counts),
# 1 when one did not, 77 when strace is missing.
set -u
export LC_ALL=C

MAILSTOR=${1:?usage: crash_harness.sh MAILSTOR [--long] [--jobs N]}
shift
MAILSTOR=$(cd "$(dirname "$MAILSTOR")" && pwd)/$(basename "$MAILSTOR")
LONG=0
SERVE=0
ONLY=
JOBS=${JOBS:-2}
while [ $# -gt 0 ]; do
  case "$1" in
    --long) LONG=1 ;;
    --serve) SERVE=1 ;;
    --jobs) JOBS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    *) echo "crash_harness: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
HERE=$(cd "$(dirname "$0")" && pwd)
CORPUS=$HERE/../data/mail
command -v strace >/dev/null || { echo "crash_harness: strace is not installed (make deps); skipped"; exit 77; }

# The calls a crash is injected at, and how many kill points each gets in
# the bounded run (spread evenly over its calls).
CALLS="openat write rename unlink mkdir fsync close utimensat flock rmdir getdents64 read"
BOUNDED_POINTS=5
BOUNDED_RANDOM=15
LMTP_BOUNDED_POINTS=3
LONG_RANDOM=300

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mailstor-crash.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
REINDEX=(reindex --delete-unburst --settle 0)

# ----------------------------------------------------------------- the trees

# A letter of the corpus with its own harness id, so each is found again.
put_letter() {  # id corpus-name target
  local src=$CORPUS/$2 first
  first=$(head -n1 "$src")
  if [ "${first#From }" != "$first" ]; then
    { printf '%s\n' "$first"; printf 'X-Harness-Id: %s\n' "$1"; tail -n +2 "$src"; } >"$3"
  else
    { printf 'X-Harness-Id: %s\n' "$1"; cat "$src"; } >"$3"
  fi
  touch -d '1 hour ago' "$3"
}

make_canary() {
  local c=$WORK/canary
  mkdir -p "$c/bob/InBox/1" "$c/bobdir"
  printf 'secret settings\nline two\n' >"$c/victim.conf"
  printf 'CANARY-PDF bob report\n' >"$c/bob/InBox/1/2.PDF"
  printf 'X-Mailstor-Envelope: 1\nSubject: CANARY-SUBJECT\n\n--=_mailstor_part\nContent-Type: application/pdf; filename=1/2.PDF\n\n--=_mailstor_part--\n' \
    >"$c/bob/InBox/1.ENV"
  put_letter 900 plain.eml "$c/bobdir/bob.eml"
  put_letter 901 qp.eml "$c/letter.eml"
}

canary_sum() {
  (cd "$WORK/canary" && find . -printf '%p %y %s %m\n' | sort && find . -type f -exec sha256sum {} + | sort) | sha256sum
}

LETTERS="plain.eml qp.eml mixed_base64.eml nested.eml rfc822.eml alternative.eml crlf.eml \
encoded_words.eml mbox_from_line.eml padded_base64.eml unused_boundary.eml hostile_names.eml"

make_tree() {  # dir
  local t=$1 i=0 f dest
  mkdir -p "$t/ann/InBox" "$t/ann/Work/Old" "$t/ann/OutBox"
  printf ':nick.bob :userid.bob :node.example.com\n' >"$t/ann/Friends.HNM"
  for f in $LETTERS; do
    i=$((i + 1))
    case $((i % 3)) in
      0) dest=$t/ann/InBox ;;
      1) dest=$t/ann/Work ;;
      *) dest=$t/ann/Work/Old ;;
    esac
    put_letter "$i" "$f" "$dest/letter$i.eml"
  done
  touch -d '1 hour ago' "$t/ann/Friends.HNM"
}

# Links to the canary tree and forged envelopes, in a tree of its own.
make_hostile_tree() {  # dir
  local t=$1 c=$WORK/canary
  make_tree "$t"
  ln -s "$c/victim.conf" "$t/ann/InBox/QLBOX.SEQ"   # the sequence file of a folder with letters
  ln -s "$c/newfile" "$t/ann/QLBOX.SEQ"              # dangling: must not be made
  ln -s "$c/victim.conf" "$t/ann/Work/Old/QLBOX.NDX" # an index
  ln -s "$c/victim.conf" "$t/ann/OutBox.XTR"         # extended information
  ln -s "$c/bobdir" "$t/ann/Shared"                  # a folder
  ln -s "$c/letter.eml" "$t/ann/Work/stolen.eml"     # a letter
  ln -s "$c/bob/InBox/1.ENV" "$t/ann/Work/8.ENV"     # an envelope
  ln -s "$c/bob/InBox/1" "$t/ann/Work/9"             # a part directory, with a forged envelope
  printf 'X-Mailstor-Envelope: 1\nSubject: forged 9\n\n--=_mailstor_part\nContent-Type: application/pdf; filename=9/2.PDF\n\n--=_mailstor_part--\n' \
    >"$t/ann/Work/9.ENV"
  mkdir -p "$t/ann/Work/7"                           # a part file that is a link
  ln -s "$c/bob/InBox/1/2.PDF" "$t/ann/Work/7/1.PDF"
  printf 'X-Mailstor-Envelope: 1\nSubject: forged 7\n\n--=_mailstor_part\nContent-Type: application/pdf; filename=7/1.PDF\n\n--=_mailstor_part--\n' \
    >"$t/ann/Work/7.ENV"
  printf 'X-Mailstor-Envelope: 1\nSubject: forged 6\n\n--=_mailstor_part\nContent-Type: text/plain; filename=../../../canary/victim.conf\n\n--=_mailstor_part--\n' \
    >"$t/ann/Work/6.ENV"                              # a name outside the folder
  touch -h -d '1 hour ago' "$t"/ann/Work/*.ENV
}

# ---------------------------------------------------------------- reference

# The part files of every letter after a clean rebuild: REF/<id> holds the
# sha256 of each part file in order.
part_files() {  # envelope: its part files, relative to its folder
  awk '/^--/ { sec = 1; next } sec && tolower($0) ~ /^content-type:/ {
         if (match($0, /filename=[^ ;]+/)) print substr($0, RSTART + 9, RLENGTH - 9) }' "$1"
}

make_reference() {
  local r=$WORK/ref-tree env id
  make_tree "$r"
  "$MAILSTOR" "${REINDEX[@]}" "$r" >/dev/null 2>&1 || { echo "crash_harness: the clean rebuild failed"; exit 1; }
  mkdir -p "$WORK/ref"
  while IFS= read -r env; do
    id=$(grep -m1 '^X-Harness-Id:' "$env" | tr -dc '0-9')
    [ -n "$id" ] || continue
    (cd "$(dirname "$env")" && part_files "$env" | while IFS= read -r p; do sha256sum <"$p" | cut -c1-64; done) >"$WORK/ref/$id"
  done < <(find "$r" -name '*.ENV' -type f)
  NLETTERS=$(ls "$WORK/ref" | wc -l)
  [ "$NLETTERS" -eq "$(echo $LETTERS | wc -w)" ] || { echo "crash_harness: the clean rebuild burst $NLETTERS letters"; exit 1; }
}

# ------------------------------------------------------------------- checks

# The folders of a tree as made (never a part directory).
FOLDERS="ann ann/InBox ann/Work ann/Work/Old ann/OutBox"

# ls of every folder, dates left out, sorted: what an index says.
listing() {  # tree
  local f
  for f in "" $FOLDERS; do
    echo "== $f"
    "$MAILSTOR" ls "$1/$f" 2>&1 | cut -c1-8,27- | sort
  done
}

# Checks a tree after its mending rebuild; prints what is wrong.
check_tree() {  # tree hostile
  local t=$1 hostile=$2 f file id name
  declare -A seen=()
  # Folders: exactly those made; part directories only beside their envelope.
  while IFS= read -r d; do
    d=${d#"$t"}; d=${d#/}
    [ -z "$d" ] && continue
    case " $FOLDERS " in *" $d "*) continue ;; esac
    if [ -f "$t/$d.ENV" ] && [ ! -L "$t/$d.ENV" ]; then
      [ -e "$t/$d/QLBOX.NDX" ] && echo "part directory $d was indexed as a folder"
      continue
    fi
    echo "unexpected directory $d"
  done < <(find "$t" -type d)
  for f in $FOLDERS; do [ -d "$t/$f" ] || echo "folder $f is missing"; done
  # No temporaries, nothing set aside.
  find "$t" -name '.*' | sed 's/^/left over: /'
  # Letters: each once, raw and whole, or a complete note.
  for f in $FOLDERS; do
    for file in "$t/$f"/*; do
      [ -f "$file" ] && [ ! -L "$file" ] || continue
      name=${file##*/}
      case "$name" in QLBOX.NDX | QLBOX.SEQ | QLBOX.UID | *.XTR | *.HNM) continue ;; esac
      id=$(grep -a -m1 '^X-Harness-Id:' "$file" | tr -dc '0-9')
      if [ -z "$id" ]; then
        [ "$hostile" = 1 ] && [ "$f" = ann/Work ] && case "$name" in 6.ENV | 7.ENV | 9.ENV) continue ;; esac
        echo "file $f/$name is no letter of the tree"
        continue
      fi
      seen[$id]=$((${seen[$id]:-0} + 1))
      case "$name" in
        *.ENV)
          local got
          got=$(cd "$t/$f" && part_files "$file" | while IFS= read -r p; do
                  if [ -f "$p" ] && [ ! -L "$p" ]; then sha256sum <"$p" | cut -c1-64; else echo "missing $p"; fi
                done)
          [ "$got" = "$(cat "$WORK/ref/$id")" ] || echo "note $f/$name (letter $id) is not complete or not what a burst gives"
          ;;
        *)
          local orig
          orig=$(find "$WORK/orig-tree" -name "letter$id.eml" | head -n1)
          cmp -s "$file" "$orig" || echo "raw letter $f/$name (letter $id) changed"
          ;;
      esac
    done
  done
  for ((id = 1; id <= NLETTERS; ++id)); do
    case "${seen[$id]:-0}" in
      1) ;;
      0) echo "letter $id lost" ;;
      *) echo "letter $id there ${seen[$id]} times" ;;
    esac
  done
}

# ------------------------------------------------------------------- trials

# One trial: a fresh tree, the rebuild killed as asked, the mending rebuild,
# the checks. Writes "RESULT kind point killed|missed ok|FAIL" and the
# failures to stdout.
trial() {  # kind(normal|hostile) how(call:N|random:MS)
  local kind=$1 how=$2 d t rc killed=missed problems hostile=0 before after out
  d=$(mktemp -d "$WORK/trial.XXXXXX")
  t=$d/tree
  [ "$kind" = hostile ] && hostile=1
  cp -a "$WORK/$kind-tree" "$t"
  case "$how" in
    random:*)
      # A rebuild that ended before its kill is tried again, from a fresh
      # tree and with half the delay, so that the kill lands.
      local ms=${how#random:} attempt pid
      for attempt in 1 2 3 4; do
        "$MAILSTOR" "${REINDEX[@]}" "$t" >"$d/crash.out" 2>&1 &
        pid=$!
        sleep "$(printf '0.%03d' "$ms")"
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null; rc=$?
        [ "$rc" -eq 137 ] && break
        rm -rf "$t"; cp -a "$WORK/$kind-tree" "$t"
        ms=$((ms / 2))
      done
      ;;
    *)
      local call=${how%%:*} n=${how#*:}
      # In the background, so that the shell reports no killed job.
      strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$n" \
        "$MAILSTOR" "${REINDEX[@]}" "$t" >"$d/crash.out" 2>&1 &
      wait $! 2>/dev/null
      rc=$?
      ;;
  esac
  [ "$rc" -eq 137 ] && killed=killed
  # The mending rebuild, then the checks.
  out=$("$MAILSTOR" "${REINDEX[@]}" "$t" 2>&1); rc=$?
  problems=$(
    if [ "$hostile" = 0 ] && [ "$rc" -ne 0 ]; then echo "the mending rebuild failed ($rc): $out"; fi
    check_tree "$t" "$hostile"
    before=$(listing "$t")
    again=$("$MAILSTOR" "${REINDEX[@]}" "$t" 2>&1)
    case "$again" in *" 0 letters burst, 0 deleted;"*) ;; *) echo "a further rebuild did more: $again" ;; esac
    case "$again" in *"found burst already"* | *"part director"* | *"stale temporary"*) echo "a further rebuild mended more: $again" ;; esac
    after=$(listing "$t")
    [ "$before" = "$after" ] || echo "a further rebuild changed the indexes: $(diff <(echo "$before") <(echo "$after") | head -5)"
    [ "$(canary_sum)" = "$CANARY" ] || echo "the canary tree changed"
  )
  if [ -z "$problems" ]; then
    echo "RESULT $kind $how $killed ok"
  else
    echo "RESULT $kind $how $killed FAIL"
    printf '%s\n' "$problems" | sed "s|^|  $kind $how: |" | head -20
  fi
  rm -rf "$d"
}

# The hostile tree with strace watching every path: nothing of the canary
# tree is named, read or printed by a rebuild, ls or show.
hostile_trace() {
  local d t log out f problems
  d=$(mktemp -d "$WORK/trace.XXXXXX")
  t=$d/tree
  cp -a "$WORK/hostile-tree" "$t"
  log=$d/trace
  out=$(
    strace -f -qq -o "$log.1" -e trace=file,desc "$MAILSTOR" "${REINDEX[@]}" "$t" 2>&1
    for f in "" $FOLDERS Shared; do strace -f -qq -o "$log.ls.${f//\//_}" -e trace=file "$MAILSTOR" ls "$t/$f" 2>&1; done
    for f in 6 7 8 9; do
      strace -f -qq -o "$log.show$f" -e trace=file "$MAILSTOR" show "$t/ann/Work/$f.ENV" 2>&1
      strace -f -qq -o "$log.part$f" -e trace=file "$MAILSTOR" show "$t/ann/Work/$f.ENV" --part 1 2>&1
    done
  )
  problems=$(
    grep -h "$WORK/canary" "$log".* | head -5 | sed 's/^/canary path traced: /'
    case "$out" in *CANARY* | *secret\ settings*) echo "canary content printed" ;; esac
    [ "$(canary_sum)" = "$CANARY" ] || echo "the canary tree changed"
    [ -e "$WORK/canary/newfile" ] && echo "the dangling link's target was made"
    check_tree "$t" 1
  )
  if [ -z "$problems" ]; then
    echo "RESULT hostile trace - ok"
  else
    echo "RESULT hostile trace - FAIL"
    printf '%s\n' "$problems" | sed 's/^/  hostile trace: /'
  fi
  rm -rf "$d"
}

# ------------------------------------------------------------ mailstor serve

# A site: a profile, its mail root with the arrival directory, two users;
# letters and their arrival logs waiting in the arrival directory, each for
# both users (serve takes the logs it finds at its start before any wait).
SERVE_USERS="ann bob"
SERVE_LETTERS="plain.eml qp.eml mixed_base64.eml nested.eml"
make_site() {  # dir
  local s=$1 i=0 f u
  mkdir -p "$s/server/InBox"
  for u in $SERVE_USERS; do mkdir -p "$s/users/$u"; done
  {
    echo "MAIL :directory.$s/server"
    for u in $SERVE_USERS; do echo "USER :user.$u :root.$s/users/$u :name.$u"; done
  } >"$s/site.profile"
  for f in $SERVE_LETTERS; do
    i=$((i + 1))
    put_letter "$i" "$f" "$s/server/InBox/letter$i.EML"
    printf '%s %s\n' "$s/server/InBox/letter$i.EML" "$SERVE_USERS" >"$s/server/InBox/letter$i.QLL"
  done
}

# Runs serve on the site (under strace with the options given, if any)
# until its arrival directory holds no log waiting or claimed, or it dies;
# then stops it (SIGTERM to the process its lock file names). Its status.
serve_until_done() {  # site [strace options...]
  local s=$1 pid rc i own
  shift
  if [ $# -gt 0 ]; then
    # Through a shell of its own, so that this one reports no killed job.
    bash -c '"$@"; exit $?' _ strace -f -qq "$@" "$MAILSTOR" serve --profile "$s/site.profile" >"$s/serve.out" 2>&1 &
  else
    "$MAILSTOR" serve --profile "$s/site.profile" >"$s/serve.out" 2>&1 &
  fi
  pid=$!
  for ((i = 0; i < 600; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    if [ -s "$s/server/InBox/serve.lock" ] && ! compgen -G "$s/server/InBox/*.QL[LX]" >/dev/null; then break; fi
    sleep 0.05
  done
  own=$(tr -dc '0-9' <"$s/server/InBox/serve.lock" 2>/dev/null)
  [ -n "$own" ] && kill -TERM "$own" 2>/dev/null
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null; rc=$?
  return "$rc"
}

# The parts of every letter as a clean delivery leaves them in ann's inbox.
make_serve_reference() {
  local s=$WORK/serve-ref env id
  make_site "$s"
  MAILSTOR_EVENT_NAMESPACE=ref$$ serve_until_done "$s"
  mkdir -p "$WORK/sref"
  while IFS= read -r env; do
    id=$(grep -m1 '^X-Harness-Id:' "$env" | tr -dc '0-9')
    [ -n "$id" ] || continue
    (cd "$(dirname "$env")" && part_files "$env" | while IFS= read -r p; do sha256sum <"$p" | cut -c1-64; done) >"$WORK/sref/$id"
  done < <(find "$s/users/ann/InBox" -name '*.ENV' -type f 2>/dev/null)
  [ "$(ls "$WORK/sref" | wc -l)" -eq "$(echo $SERVE_LETTERS | wc -w)" ] ||
    { echo "crash_harness: a clean serve delivered $(ls "$WORK/sref" | wc -l) letters"; exit 1; }
}

# A serve killed as asked, then a clean one: every letter in every user's
# inbox exactly once and complete; nothing left in the arrival directory.
serve_trial() {  # how(call:N|random:MS)
  local how=$1 d s rc killed=missed problems
  d=$(mktemp -d "$WORK/serve.XXXXXX")
  s=$d/site
  make_site "$s"
  export MAILSTOR_EVENT_NAMESPACE=crash${d##*.}
  case "$how" in
    random:*)
      "$MAILSTOR" serve --profile "$s/site.profile" >"$s/serve.out" 2>&1 &
      local pid=$!
      sleep "$(printf '0.%03d' "${how#random:}")"
      kill -9 "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null; rc=$?
      ;;
    *)
      local call=${how%%:*} k=${how#*:}
      serve_until_done "$s" -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$k"; rc=$?
      ;;
  esac
  [ "$rc" -eq 137 ] && killed=killed
  serve_until_done "$s"
  problems=$(
    n=$(echo $SERVE_LETTERS | wc -w)
    for u in $SERVE_USERS; do
      declare -A seen=()
      for env in "$s/users/$u/InBox"/*.ENV; do
        [ -f "$env" ] || continue
        id=$(grep -a -m1 '^X-Harness-Id:' "$env" | tr -dc '0-9')
        [ -n "$id" ] || { echo "$u: note ${env##*/} is no letter of the site"; continue; }
        seen[$id]=$((${seen[$id]:-0} + 1))
        got=$(cd "$s/users/$u/InBox" && part_files "$env" | while IFS= read -r p; do
                if [ -f "$p" ]; then sha256sum <"$p" | cut -c1-64; else echo "missing $p"; fi
              done)
        [ "$got" = "$(cat "$WORK/sref/$id")" ] || echo "$u: note ${env##*/} (letter $id) is not complete"
      done
      for ((id = 1; id <= n; ++id)); do
        case "${seen[$id]:-0}" in
          1) ;;
          0) echo "$u: letter $id lost" ;;
          *) echo "$u: letter $id there ${seen[$id]} times" ;;
        esac
      done
      unset seen
      find "$s/users/$u" -name '.*' | sed 's/^/left over: /'
    done
    ls -A "$s/server/InBox" | grep -v '^serve.lock$\|^QLBOX.SEQ$\|^handovers.seen$' | sed 's/^/left in the arrival directory: /'
  )
  if [ -z "$problems" ]; then
    echo "RESULT serve $how $killed ok"
  else
    echo "RESULT serve $how $killed FAIL"
    printf '%s\n' "$problems" | sed "s|^|  serve $how: |" | head -20
  fi
  rm -rf "$d"
}

# ------------------------------------------------------------- mailstor drop

# A site with nothing waiting, and a letter for the MTA to hand over.
make_drop_site() {  # dir
  local s=$1 u
  mkdir -p "$s/server/InBox"
  for u in $SERVE_USERS; do mkdir -p "$s/users/$u"; done
  {
    echo "MAIL :directory.$s/server"
    for u in $SERVE_USERS; do echo "USER :user.$u :root.$s/users/$u :name.$u"; done
  } >"$s/site.profile"
  put_letter 1 plain.eml "$s/letter.eml"
}

# What an MTA does with a drop killed as asked while it hands the letter
# over to both users: a drop that did not answer 0 is run again (with the
# same queue ID, or none: then the letter's digest tells the second
# hand-over), then serve delivers. Every user must have the letter exactly
# once, and nothing be left in the arrival directory.
drop_trial() {  # how(call:N) mode(queue|digest)
  local how=$1 mode=$2 d s rc rc2=0 killed=missed problems call=${1%%:*} k=${1#*:} qid=()
  d=$(mktemp -d "$WORK/drop.XXXXXX")
  s=$d/site
  make_drop_site "$s"
  export MAILSTOR_EVENT_NAMESPACE=drop${d##*.}
  [ "$mode" = queue ] && qid=(--queue-id "Q${d##*.}")
  local to=()
  for u in $SERVE_USERS; do to+=(--to "$u"); done
  bash -c '"$@"; exit $?' _ strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$k" \
    "$MAILSTOR" drop --profile "$s/site.profile" "${qid[@]}" "${to[@]}" "$s/letter.eml" >"$s/drop.out" 2>&1
  rc=$?
  [ "$rc" -eq 137 ] && killed=killed
  if [ "$rc" -ne 0 ]; then
    "$MAILSTOR" drop --profile "$s/site.profile" "${qid[@]}" "${to[@]}" "$s/letter.eml" >>"$s/drop.out" 2>&1
    rc2=$?
  fi
  serve_until_done "$s"
  problems=$(
    [ "$rc2" -eq 0 ] || echo "the MTA's second hand-over failed ($rc2): $(tail -n1 "$s/drop.out")"
    for u in $SERVE_USERS; do
      n=0
      for env in "$s/users/$u/InBox"/*.ENV; do
        [ -f "$env" ] && grep -a -q '^X-Harness-Id: 1' "$env" && n=$((n + 1))
      done
      case "$n" in
        1) ;;
        0) echo "$u: letter 1 lost ($mode)" ;;
        *) echo "$u: letter 1 there $n times ($mode, first drop's status $rc)" ;;
      esac
    done
    ls -A "$s/server/InBox" | grep -v '^serve.lock$\|^QLBOX.SEQ$\|^handovers.seen$' | sed "s/^/left in the arrival directory ($mode): /"
  )
  if [ -z "$problems" ]; then
    echo "RESULT drop $how $killed ok"
  else
    echo "RESULT drop $how $killed FAIL"
    printf '%s\n' "$problems" | sed "s|^|  drop $how: |" | head -20
  fi
  rm -rf "$d"
}

# ------------------------------------------------------------ LMTP sessions

# A site with nothing waiting, its users' mailboxes made (mailstor user
# add), and the MTA's two letters: the first with the MTA's queue ID in its
# topmost Received: line, the second without one (its bytes then tell a
# second hand-over).
make_lmtp_site() {  # dir queue-id
  local s=$1 u
  mkdir -p "$s/server/InBox" "$s/users"
  echo "MAIL :directory.$s/server" >"$s/site.profile"
  for u in $SERVE_USERS; do
    "$MAILSTOR" --profile "$s/site.profile" user add "$u" --root "$s/users/$u" >/dev/null ||
      echo "crash_harness: user add $u failed"
  done
  put_letter 1 plain.eml "$s/letter.eml"
  { printf 'Received: from mx.example.org by mail.example.com (Postfix) with ESMTP id %s;\n' "$2"
    printf '\tThu, 31 Dec 2026 10:00:00 +0000\n'; cat "$s/letter.eml"; } >"$s/letter1.eml"
  put_letter 2 qp.eml "$s/letter2.eml"
}

# Starts serve with an LMTP socket on the site (under strace with the
# options given, if any); LMTP_PID is the process started.
lmtp_serve_start() {  # site [strace options...]
  local s=$1
  shift
  if [ $# -gt 0 ]; then
    bash -c '"$@"; exit $?' _ strace -f -qq "$@" "$MAILSTOR" serve --profile "$s/site.profile" \
      --lmtp "unix:$s/lmtp.sock" >>"$s/serve.out" 2>&1 &
  else
    "$MAILSTOR" serve --profile "$s/site.profile" --lmtp "unix:$s/lmtp.sock" >>"$s/serve.out" 2>&1 &
  fi
  LMTP_PID=$!
}

# Stops the serve lmtp_serve_start started, when it still runs (SIGTERM to
# the process its lock names, once it is sure to be that serve); its status.
lmtp_serve_stop() {  # site
  local s=$1 own
  if kill -0 "$LMTP_PID" 2>/dev/null; then
    own=$(tr -dc '0-9' <"$s/server/InBox/serve.lock" 2>/dev/null)
    if [ -n "$own" ] && tr '\0' ' ' <"/proc/$own/cmdline" 2>/dev/null | grep -qF "$s/site.profile"; then
      kill -TERM "$own" 2>/dev/null
    fi
  fi
  wait "$LMTP_PID" 2>/dev/null
}

lmtp_trial() {  # how(call:N)
  local how=$1 d s rc killed=missed problems mta call=${1%%:*} k=${1#*:}
  d=$(mktemp -d "$WORK/lmtp.XXXXXX")
  s=$d/site
  make_lmtp_site "$s" "Q${d##*.}"
  export MAILSTOR_EVENT_NAMESPACE=lmtp${d##*.}
  local letters=("$s/letter1.eml" "$s/letter2.eml")
  lmtp_serve_start "$s" -o /dev/null -e trace="$call" -e inject="$call:signal=KILL:when=$k"
  SERVE_PID=$LMTP_PID python3 "$HERE/lmtp_mta.py" send "$s/lmtp.sock" "$s/owed.json" "${letters[@]}" >"$s/mta.out" 2>&1
  lmtp_serve_stop "$s"; rc=$?
  [ "$rc" -eq 137 ] && killed=killed
  lmtp_serve_start "$s"
  mta=$(SERVE_PID=$LMTP_PID python3 "$HERE/lmtp_mta.py" retry "$s/lmtp.sock" "$s/owed.json" "${letters[@]}" 2>&1)
  lmtp_serve_stop "$s"
  problems=$(
    [ -n "$mta" ] && printf '%s\n' "$mta" | sed 's/^/the MTA: /'
    for u in $SERVE_USERS; do
      for id in 1 2; do
        n=0
        for env in "$s/users/$u/InBox"/*.ENV; do
          [ -f "$env" ] && grep -a -q "^X-Harness-Id: $id\$" "$env" && n=$((n + 1))
        done
        case "$n" in
          1) ;;
          0) echo "$u: letter $id lost" ;;
          *) echo "$u: letter $id there $n times" ;;
        esac
      done
      find "$s/users/$u" -name '.*' | sed 's/^/left over: /'
    done
    ls -A "$s/server/InBox" | grep -v '^serve.lock$\|^QLBOX.SEQ$\|^handovers.seen$' | sed 's/^/left in the arrival directory: /'
  )
  if [ -z "$problems" ]; then
    echo "RESULT lmtp $how $killed ok"
  else
    echo "RESULT lmtp $how $killed FAIL"
    printf '%s\n' "$problems" | sed "s|^|  lmtp $how: |" | head -20
  fi
  rm -rf "$d"
}

# How many calls of each kind serve makes while it takes the two letters
# over LMTP.
LMTP_CALLS="openat read write renameat2 renameat unlinkat mkdir fsync fdatasync close flock getdents64"
count_lmtp_calls() {
  local s=$WORK/lmtp-count
  make_lmtp_site "$s" Qcount
  export MAILSTOR_EVENT_NAMESPACE=lcount$$
  lmtp_serve_start "$s" -c -o "$WORK/lmtp-count.txt" -e trace="${LMTP_CALLS// /,}"
  SERVE_PID=$LMTP_PID python3 "$HERE/lmtp_mta.py" send "$s/lmtp.sock" "$s/owed.json" "$s/letter1.eml" "$s/letter2.eml" >/dev/null 2>&1
  lmtp_serve_stop "$s"
  awk -v calls=" $LMTP_CALLS " '$NF != "total" && index(calls, " " $NF " ") && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$WORK/lmtp-count.txt"
}

# How many calls of each kind one drop makes.
DROP_CALLS="openat read write fdatasync renameat2 fsync unlinkat close"
count_drop_calls() {
  local s=$WORK/drop-count
  make_drop_site "$s"
  MAILSTOR_EVENT_NAMESPACE=dcount$$ strace -f -qq -c -o "$WORK/drop-count.txt" -e trace="${DROP_CALLS// /,}" \
    "$MAILSTOR" drop --profile "$s/site.profile" --to ann --to bob "$s/letter.eml" >/dev/null 2>&1
  awk -v calls=" $DROP_CALLS " '$NF != "total" && index(calls, " " $NF " ") && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$WORK/drop-count.txt"
}

count_serve_calls() {
  local s=$WORK/serve-count
  make_site "$s"
  MAILSTOR_EVENT_NAMESPACE=count$$ serve_until_done "$s" -c -o "$WORK/serve-count.txt" -e trace="${CALLS// /,}"
  awk -v calls=" $CALLS " '$NF != "total" && index(calls, " " $NF " ") && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$WORK/serve-count.txt"
}

# How many calls of each kind a clean rebuild of the tree makes.
count_calls() {  # kind
  local d=$WORK/count
  rm -rf "$d"; cp -a "$WORK/$1-tree" "$d"
  strace -f -qq -c -o "$WORK/count.txt" -e trace="${CALLS// /,}" "$MAILSTOR" "${REINDEX[@]}" "$d" >/dev/null 2>&1
  awk -v calls=" $CALLS " '$NF != "total" && index(calls, " " $NF " ") && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$WORK/count.txt"
  rm -rf "$d"
}

# ------------------------------------------------------------------ the run

make_canary
CANARY=$(canary_sum)
make_tree "$WORK/orig-tree"
make_tree "$WORK/normal-tree"
make_hostile_tree "$WORK/hostile-tree"
make_reference
[ "$SERVE" = 1 ] && make_serve_reference
export -f trial check_tree listing part_files canary_sum serve_trial serve_until_done make_site put_letter \
  drop_trial make_drop_site lmtp_trial make_lmtp_site lmtp_serve_start lmtp_serve_stop
export MAILSTOR WORK CANARY NLETTERS FOLDERS SERVE_USERS SERVE_LETTERS CORPUS HERE
export REINDEX_ARGS="${REINDEX[*]}"

# The plan: one line per trial.
plan=$WORK/plan
: >"$plan"
for kind in normal hostile; do
  while read -r call count; do
    if [ "$LONG" = 1 ]; then
      step=1
    else
      step=$(((count + BOUNDED_POINTS - 1) / BOUNDED_POINTS))
      [ "$kind" = hostile ] && step=$((step * 2))
    fi
    for ((n = 1; n <= count; n += step)); do echo "$kind $call:$n" >>"$plan"; done
  done < <(count_calls "$kind")
done
# mailstor serve (--serve): its own kill points, spread the same way, and
# random kills.
if [ "$SERVE" = 1 ]; then
  while read -r call count; do
    step=1
    [ "$LONG" = 1 ] || step=$(((count + BOUNDED_POINTS - 1) / BOUNDED_POINTS))
    for ((n = 1; n <= count; n += step)); do echo "serve $call:$n" >>"$plan"; done
  done < <(count_serve_calls)
fi
# mailstor drop, and the MTA's second hand-over: every call of each kind in
# the long run, a spread in the bounded one; by queue ID and by digest in
# turn.
i=0
while read -r call count; do
  step=1
  [ "$LONG" = 1 ] || step=$(((count + BOUNDED_POINTS - 1) / BOUNDED_POINTS))
  for ((n = 1; n <= count; n += step)); do
    i=$((i + 1))
    if [ "$LONG" = 1 ]; then
      echo "drop $call:$n queue" >>"$plan"; echo "drop $call:$n digest" >>"$plan"
    elif [ $((i % 2)) = 0 ]; then echo "drop $call:$n queue" >>"$plan"
    else echo "drop $call:$n digest" >>"$plan"; fi
  done
done < <(count_drop_calls)
# serve --lmtp with the MTA's sessions in flight: every call of each kind in
# the long run, a spread in the bounded one.
while read -r call count; do
  step=1
  [ "$LONG" = 1 ] || step=$(((count + LMTP_BOUNDED_POINTS - 1) / LMTP_BOUNDED_POINTS))
  for ((n = 1; n <= count; n += step)); do echo "lmtp $call:$n" >>"$plan"; done
done < <(count_lmtp_calls)
random=$BOUNDED_RANDOM
[ "$LONG" = 1 ] && random=$LONG_RANDOM
# Random moments over the time a rebuild takes.
cp -a "$WORK/normal-tree" "$WORK/timing"; t0=$(date +%s%N)
"$MAILSTOR" "${REINDEX[@]}" "$WORK/timing" >/dev/null 2>&1
ms=$((($(date +%s%N) - t0) / 1000000 + 1)); [ "$ms" -gt 999 ] && ms=999
rm -rf "$WORK/timing"
for ((i = 0; i < random; ++i)); do
  kind=normal; [ $((i % 4)) = 3 ] && kind=hostile
  echo "$kind random:$((RANDOM % ms))" >>"$plan"
done
if [ "$SERVE" = 1 ]; then
  for ((i = 0; i < random / 3; ++i)); do echo "serve random:$((RANDOM % 150))" >>"$plan"; done
fi

if [ -n "$ONLY" ]; then
  # The rebuild's trials are those of the normal and the hostile tree.
  case "$ONLY" in reindex) want='normal|hostile' ;; *) want=$ONLY ;; esac
  grep -E "^($want) " "$plan" >"$plan.only"
  mv "$plan.only" "$plan"
fi
results=$WORK/results
REINDEX_DECL=$(declare -p REINDEX)
export REINDEX_DECL
xargs -P "$JOBS" -L 1 bash -c 'eval "$REINDEX_DECL"; if [ "$0" = serve ]; then serve_trial "$1"; elif [ "$0" = drop ]; then drop_trial "$1" "$2"; elif [ "$0" = lmtp ]; then lmtp_trial "$1"; else trial "$0" "$1"; fi' \
  <"$plan" >"$results" 2>&1
[ -z "$ONLY" ] || [ "$ONLY" = reindex ] && hostile_trace >>"$results" 2>&1

grep -v '^RESULT' "$results" | head -40
points=$(grep -c '^RESULT [a-z]* [a-z0-9]*:[0-9]* killed' "$results")
missed=$(grep -c '^RESULT [a-z]* [a-z0-9]*:[0-9]* missed' "$results")
randoms=$(grep -c '^RESULT [a-z]* random:' "$results")
randomKilled=$(grep -c '^RESULT [a-z]* random:[0-9]* killed' "$results")
failed=$(grep -c '^RESULT .* FAIL$' "$results")
lost=$(grep -c ': letter [0-9]* lost' "$results")
dup=$(grep -c ': letter [0-9]* there [0-9]* times' "$results")
bogus=$(grep -c 'indexed as a folder\|unexpected directory' "$results")
left=$(grep -c ': left over: ' "$results")
unreadable=$(grep -c 'changed the indexes\|the mending rebuild failed' "$results")
drops=$(grep -c '^RESULT drop ' "$results")
lmtps=$(grep -c '^RESULT lmtp ' "$results")
echo "crash harness: $points kill points ($drops of drop and the MTA's second hand-over, $lmtps of LMTP sessions) ($missed calls not reached), $randoms random kills ($randomKilled before the end)," \
  "$failed failed trials: $lost lost, $dup duplicated, $unreadable unreadable or unsettled indexes, $bogus bogus folders," \
  "$left leftover temporaries"
[ "$failed" -eq 0 ]
