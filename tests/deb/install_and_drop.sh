#!/bin/sh
# Installs the built packages into a fresh Debian 12 chroot, as an admin on a
# new machine would, and checks the set-up the package promises: the store's
# system user, the arrival directory's owner and mode, the profile, the
# library for hosts; then adds a user, hands one letter over as a sender in no
# group of the store's, through mailstor-drop, and has serve deliver it.
#   tests/deb/install_and_drop.sh DEB_DIR
# Needs root and Debian's archive (debootstrap); the chroot is kept in
# DEB_DIR/root-cache.tar between runs.
set -eu
debs=$(cd "$1" && pwd)
[ "$(id -u)" = 0 ] || { echo "test-deb: needs root (chroot)"; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
root=$(mktemp -d /tmp/mailstor-deb.XXXXXX)
serve=
cleanup() {
  # Every process still living in the chroot goes before its mounts do.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  sleep 0.2
  umount "$root/dev/shm" 2>/dev/null || true
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
if [ -f "$debs/root-cache.tar" ]; then
  tar -C "$root" -xf "$debs/root-cache.tar"
else
  debootstrap --variant=minbase --include=adduser bookworm "$root" http://deb.debian.org/debian
  tar -C "$root" -cf "$debs/root-cache.tar" .
fi
chmod 0755 "$root"   # mktemp made it 0700: the chroot's / must be open to its users
mount -t proc proc "$root/proc"
# A machine's /dev/shm (named semaphores) is a tmpfs open to all.
mkdir -p "$root/dev/shm"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

cp "$debs"/mailstor_*.deb "$debs"/libmailstor-dev_*.deb "$root/tmp/"
# apt resolves the library's dependencies (GMime) from Debian's archive.
in_root apt-get update -qq
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/mailstor_*.deb /tmp/libmailstor-dev_*.deb pkg-config' >/dev/null

fail() { echo "test-deb: FAILED: $*"; exit 1; }
check_mode() {  # PATH OWNER:GROUP MODE
  got=$(in_root stat -c '%U:%G %a' "$1")
  [ "$got" = "$2 $3" ] || fail "$1 is $got, not $2 $3"
}
in_root getent passwd mailstor >/dev/null || fail "no system user mailstor"
check_mode /var/spool/mailstor/server/InBox mailstor:mailstor 1730
check_mode /usr/bin/mailstor-drop root:mailstor 2755
check_mode /etc/mailstor/mailstor.profile mailstor:mailstor 644
in_root test -x /usr/bin/mailstor || fail "no /usr/bin/mailstor"
in_root test -f /usr/share/man/man5/mailstor-profile.5.gz || fail "no manual page of the profile"
in_root pkg-config --libs mailstor | grep -q -- -lmailstor || fail "pkg-config does not know mailstor"
in_root grep -q 'ExecStart=/usr/bin/mailstor serve --profile /etc/mailstor/mailstor.profile' \
  /usr/lib/systemd/system/mailstor-serve.service || fail "the unit does not start the installed program"

profile=/etc/mailstor/mailstor.profile
as_store() { in_root su -s /bin/sh mailstor -c "$*"; }
as_store "mailstor --profile $profile user add ann --root /var/spool/mailstor/users/ann --name 'Ann Lee'"
# A sender in no group of the store's, as an MTA's delivery command runs.
in_root useradd -M sender
printf 'From: someone@example.org\nTo: ann@localhost\nSubject: package test\n\nHello from the package.\n' \
  > "$root/tmp/letter"
in_root su -s /bin/sh sender -c "mailstor-drop --profile $profile --to=ann < /tmp/letter" ||
  fail "mailstor-drop as a sender refused the letter"
as_store "mailstor --profile $profile serve --log-file /tmp/serve.log" &
serve=$!
tries=0
until as_store "mailstor --profile $profile ls /var/spool/mailstor/users/ann/InBox" 2>/dev/null |
      grep -q 'package test'; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { kill $serve; cat "$root/tmp/serve.log"; fail "the letter was not delivered"; }
  sleep 0.1
done
kill -TERM $serve  # su hands the signal on to serve, which stops
wait $serve || true
serve=
echo "test-deb: passed: installed in a Debian 12 chroot, one letter dropped and delivered"
