#!/usr/bin/env bash
# Unpacks Debian's Exim (exim4-daemon-light) into DIR for the end-to-end run,
# without installing it: the package conflicts with Postfix, which the other
# runs need, and the run starts Exim from DIR with a configuration of its own.
# Installs the libraries Exim links (they conflict with nothing). Prints the
# path of the exim4 program; exit 0 when it runs.
set -u
dir=$1
exim=$dir/usr/sbin/exim4
if [ -x "$exim" ] && "$exim" -bV >/dev/null 2>&1; then echo "$exim"; exit 0; fi
if [ "$(id -u)" != 0 ]; then
  echo "mta-exim-e2e: unpacking Exim needs root (apt-get)" >&2
  exit 1
fi
libs="libdb5.3 libgnutls-dane0 libgnutls30 libidn12 libidn2-0 libnsl2 libpcre2-8-0 libcrypt1"
missing=""
for p in $libs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
mkdir -p "$dir/deb"
chmod 0777 "$dir/deb"   # apt fetches as its own user
(
  cd "$dir/deb" || exit 1
  if [ -n "$missing" ] || ! apt-get download -qq exim4-daemon-light >/dev/null 2>&1; then
    apt-get update -qq >/dev/null 2>&1
    [ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null 2>&1 || exit 1
    apt-get download -qq exim4-daemon-light >/dev/null 2>&1 || exit 1
  fi
) || { echo "mta-exim-e2e: exim4-daemon-light could not be fetched" >&2; exit 1; }
dpkg -x "$dir"/deb/exim4-daemon-light_*.deb "$dir" || exit 1
rm -rf "$dir/deb"
"$exim" -bV >/dev/null 2>&1 || { echo "mta-exim-e2e: the unpacked Exim does not run" >&2; exit 1; }
echo "$exim"
