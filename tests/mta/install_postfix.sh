#!/usr/bin/env bash
# Installs Debian's postfix for the end-to-end test when it is missing,
# without configuring or starting the system's own instance: the test runs a
# throwaway instance of its own. Exit 0 when postfix is there afterwards.
set -u
if dpkg -s postfix >/dev/null 2>&1; then exit 0; fi
if [ "$(id -u)" != 0 ]; then
  echo "mta-e2e: postfix is not installed and installing it needs root" >&2
  exit 1
fi
echo "mta-e2e: installing Debian's postfix (the system instance stays unconfigured and stopped)"
made_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && made_policy=1
fi
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
(apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix) >/dev/null 2>&1
rc=$?
[ $made_policy = 1 ] && rm -f /usr/sbin/policy-rc.d
exit $rc
