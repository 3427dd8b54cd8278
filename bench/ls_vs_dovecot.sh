#!/bin/sh
# mailstor ls of a large folder beside Dovecot's doveadm fetch on the same
# letters (bench/ls_bench.cc). Installs Debian's dovecot-core and
# dovecot-imapd first when they are missing and this runs as root; without
# them the Dovecot side is skipped and the run says so.
#
#   bench/ls_vs_dovecot.sh [BUILD_DIR] [ls_bench options: --notes N --runs R]
set -eu
build=${1:-build/plain}
[ $# -gt 0 ] && shift
if ! command -v doveadm >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing dovecot-core and dovecot-imapd from Debian for the comparison"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      dovecot-core dovecot-imapd >/dev/null 2>&1 ||
      echo "Dovecot could not be installed: its side is skipped"
  else
    echo "Dovecot is not installed and can't be installed here (needs root and apt-get):" \
         "its side is skipped"
  fi
fi
exec "$build/bench/ls_bench" "$@"
