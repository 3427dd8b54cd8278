#!/bin/bash
# A throwaway one-node Ceph with CephFS, for the tests that need a cluster
# file system: one monitor, one manager, one OSD (bluestore on a sparse
# file), one MDS, and "hosts" that each mount it through their own ceph-fuse
# client in a mount namespace of their own.
#
#   ceph.sh check                     why a cluster can't start here (exit 1), or nothing
#   ceph.sh start DIR                 start a cluster whose files all live in DIR
#   ceph.sh host DIR NAME             a host: a mount namespace with DIR/mnt/NAME mounted
#                                     by a client of its own; prints the host's PID
#   ceph.sh run DIR NAME CMD...       run CMD in the host's namespace
#   ceph.sh client-id DIR NAME        the host's client ID (for `ceph tell mds.* client evict`)
#   ceph.sh evict DIR NAME            evict the host's client: its every later call fails
#   ceph.sh ceph DIR ARGS...          the ceph command against this cluster
#   ceph.sh stop DIR                  stop every daemon and host and remove DIR
#
# Every daemon binds to 127.0.0.1 only; the monitor's port is a free one found
# at start, the others pick free ports of their own. Authentication is off:
# the cluster is private to the machine and lives as long as a test. Nothing
# outside DIR is written but the mounts in the hosts' own namespaces, which go
# with them.
set -u

die() {
  echo "ceph.sh: $*" >&2
  exit 1
}

# Why a cluster cannot start on this machine, or nothing.
why_not() {
  local p
  for p in ceph ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse monmaptool unshare nsenter uuidgen python3; do
    command -v "$p" >/dev/null 2>&1 || { echo "$p is not installed (Debian: ceph ceph-mds ceph-fuse util-linux uuid-runtime)"; return; }
  done
  [ -c /dev/fuse ] || { echo "there is no /dev/fuse"; return; }
  [ "$(id -u)" = 0 ] || { echo "mount namespaces and FUSE mounts need root"; return; }
  unshare -m true 2>/dev/null || { echo "no mount namespaces here (unshare -m fails)"; return; }
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

conf_of() { echo "$1/ceph.conf"; }
cephc() {
  local dir=$1
  shift
  timeout 60 ceph -c "$(conf_of "$dir")" "$@"
}

# Waits up to $2 seconds for the command in $3... to succeed.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local i
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "ceph.sh: timed out waiting for $what" >&2
  return 1
}

start() {
  local dir=$1
  [ -n "$dir" ] || die "start needs a directory"
  mkdir -p "$dir" || die "can't make $dir"
  dir=$(cd "$dir" && pwd)
  local why
  why=$(why_not)
  [ -z "$why" ] || die "$why"
  mkdir -p "$dir"/{run,log,mon/ceph-a,mgr/ceph-x,osd/ceph-0,mds/ceph-a,mnt}
  local fsid port
  fsid=$(uuidgen)
  port=$(free_port)
  cat >"$(conf_of "$dir")" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$port
public addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = false
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
keyring = /dev/null
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
# The machine's disk may be nearly full with other work; this cluster
# holds a few files only.
mon data avail warn = 1
mon data avail crit = 0
[mon]
mon data = $dir/mon/ceph-\$id
[mgr]
mgr data = $dir/mgr/ceph-\$id
mgr initial modules =
[osd]
osd data = $dir/osd/ceph-\$id
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 4294967296
bluestore fsck on mount = false
osd memory target = 536870912
bluestore cache autotune = false
bluestore cache size = 134217728
[mds]
mds data = $dir/mds/ceph-\$id
[client]
client mount timeout = 20
EOF
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$port]" "$dir/monmap" >"$dir/log/setup.log" 2>&1 ||
    die "monmaptool failed: $(tail -3 "$dir/log/setup.log")"
  ceph-mon -c "$(conf_of "$dir")" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/setup.log" 2>&1 ||
    die "the monitor's mkfs failed: $(tail -3 "$dir/log/setup.log")"
  ceph-mon -c "$(conf_of "$dir")" -i a >>"$dir/log/setup.log" 2>&1 || die "the monitor did not start"
  wait_for "the monitor" 30 cephc "$dir" mon stat || return 1
  ceph-mgr -c "$(conf_of "$dir")" -i x >>"$dir/log/setup.log" 2>&1 || die "the manager did not start"
  local uuid id
  uuid=$(uuidgen)
  id=$(cephc "$dir" osd new "$uuid") || die "osd new failed"
  ceph-osd -c "$(conf_of "$dir")" -i "$id" --mkfs --osd-uuid "$uuid" >>"$dir/log/setup.log" 2>&1 ||
    die "the OSD's mkfs failed: $(tail -3 "$dir/log/setup.log")"
  ceph-osd -c "$(conf_of "$dir")" -i "$id" >>"$dir/log/setup.log" 2>&1 || die "the OSD did not start"
  wait_for "the OSD" 60 sh -c "timeout 10 ceph -c '$(conf_of "$dir")' osd stat -f json | grep -q '\"num_up_osds\":1'" || return 1
  cephc "$dir" osd pool create cephfs_metadata 8 >>"$dir/log/setup.log" 2>&1 || die "pool create failed"
  cephc "$dir" osd pool create cephfs_data 8 >>"$dir/log/setup.log" 2>&1 || die "pool create failed"
  cephc "$dir" fs new cephfs cephfs_metadata cephfs_data >>"$dir/log/setup.log" 2>&1 || die "fs new failed"
  ceph-mds -c "$(conf_of "$dir")" -i a >>"$dir/log/setup.log" 2>&1 || die "the MDS did not start"
  wait_for "the MDS" 60 sh -c "timeout 10 ceph -c '$(conf_of "$dir")' mds stat | grep -q 'up:active'" || return 1
  wait_for "the pools" 60 pgs_clean "$dir" || return 1
  echo "$dir"
}

# A host: a process in a mount namespace of its own, private, in which a
# ceph-fuse client of its own (client.NAME) mounts the file system at
# DIR/mnt/NAME. The process holds the namespace until the host is stopped.
host() {
  local dir=$1 name=$2
  local mnt="$dir/mnt/$name"
  mkdir -p "$mnt"
  rm -f "$dir/run/host-$name.ready"
  # The namespace's first process mounts, says so, and waits to be stopped.
  setsid unshare -m --propagation private sh -c '
    ceph-fuse -c "$1" -n "client.$2" --client_mountpoint=/ "$3" >"$4/log/fuse-$2.out" 2>&1 || exit 1
    echo $$ >"$4/run/host-$2.ready"
    exec sleep infinity' host "$(conf_of "$dir")" "$name" "$mnt" "$dir" </dev/null >/dev/null 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/run/host-$name.pid"
  wait_for "the mount of $name" 60 test -s "$dir/run/host-$name.ready" || return 1
  echo "$pid"
}

# Whether every placement group is active and clean.
pgs_clean() {
  cephc "$1" pg stat -f json 2>/dev/null | python3 -c '
import json, sys
s = json.load(sys.stdin)
s = s.get("pg_summary", s)
states = s.get("num_pg_by_state", [])
sys.exit(0 if s.get("num_pgs") and all(x["name"] == "active+clean" for x in states) else 1)'
}

host_pid() { cat "$1/run/host-$2.pid" 2>/dev/null; }

run() {
  local dir=$1 name=$2
  shift 2
  local pid
  pid=$(host_pid "$dir" "$name") || die "no host $name"
  exec nsenter -t "$pid" -m -- "$@"
}

# The client ID of a host's ceph-fuse, from its admin socket.
client_id() {
  local dir=$1 name=$2
  timeout 20 ceph -c "$(conf_of "$dir")" --admin-daemon "$dir/run/client.$name.asok" mds_sessions 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}

evict() {
  local dir=$1 name=$2 id
  id=$(client_id "$dir" "$name") || die "no client ID for $name"
  cephc "$dir" tell 'mds.*' client evict "id=$id" >>"$dir/log/setup.log" 2>&1
}

stop_host() {
  local dir=$1 name=$2 pid
  pid=$(host_pid "$dir" "$name") || return 0
  nsenter -t "$pid" -m -- umount -l "$dir/mnt/$name" 2>/dev/null
  kill -- -"$pid" 2>/dev/null || kill "$pid" 2>/dev/null
  rm -f "$dir/run/host-$name.pid"
}

# Sends the signal to the process of the PID file when it is one of this
# cluster's (its command line names the cluster's directory): a stale PID
# file never reaches another program.
kill_ours() {
  local sig=$1 file=$2 dir=$3 pid
  pid=$(cat "$file" 2>/dev/null) || return 1
  [ -n "$pid" ] && { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF "$dir" || return 1
  kill -"$sig" "$pid" 2>/dev/null
}

stop() {
  local dir=$1
  [ -f "$(conf_of "$dir")" ] || { rm -rf "$dir"; return 0; }
  local f
  for f in "$dir"/run/host-*.pid; do
    [ -e "$f" ] || continue
    f=${f##*/host-}
    stop_host "$dir" "${f%.pid}"
  done
  # The ceph-fuse clients (they left their namespaces' process groups).
  for f in "$dir"/run/client.*.pid "$dir"/run/mds.*.pid "$dir"/run/osd.*.pid "$dir"/run/mgr.*.pid \
    "$dir"/run/mon.*.pid; do
    kill_ours TERM "$f" "$dir"
  done
  local i
  for ((i = 0; i < 50; i++)); do
    local alive=0
    for f in "$dir"/run/*.pid; do
      kill_ours 0 "$f" "$dir" && alive=1
    done
    [ "$alive" = 0 ] && break
    sleep 0.2
  done
  for f in "$dir"/run/*.pid; do
    kill_ours KILL "$f" "$dir"
  done
  rm -rf "$dir"
}

cmd=${1:-}
shift || true
case "$cmd" in
  check) why=$(why_not); [ -z "$why" ] || { echo "$why"; exit 1; } ;;
  start) start "$@" ;;
  host) host "$@" ;;
  run) run "$@" ;;
  client-id) client_id "$@" ;;
  evict) evict "$@" ;;
  ceph) d=$1; shift; cephc "$d" "$@" ;;
  stop-host) stop_host "$@" ;;
  stop) stop "$@" ;;
  *) die "usage: ceph.sh check|start|host|run|client-id|evict|ceph|stop-host|stop DIR ..." ;;
esac
