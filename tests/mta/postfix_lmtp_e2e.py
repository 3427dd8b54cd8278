#!/usr/bin/env python3
"""End-to-end delivery through a real MTA over LMTP.

A throwaway Postfix instance of its own (as in postfix_e2e.py: configuration,
queue and data under WORKDIR, SMTP on a free loopback port only) whose local
delivery agent hands mailboxes to `mailstor serve --lmtp` over a UNIX socket
(mailbox_transport = lmtp:unix:...). Letters sent over SMTP must arrive in the
recipients' inboxes, each once; a letter for an unknown user is refused at
RCPT and bounced by Postfix; a recipient whose inbox cannot take the letter
is deferred while the others get theirs, and gets it once when it can.

Exit status: 0 passed, 1 failed, 77 skipped (no Postfix, not root).
"""
import argparse
import grp
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from postfix_e2e import (DOMAIN, SKIP, Postfix, Site, free_port, parents_of, send,  # noqa: E402
                         wait_for)


def log(msg):
    print(f"mta-lmtp-e2e: {msg}", flush=True)


def use_lmtp(pf, socket_path):
    """Turns the instance's local delivery to mailbox_transport over LMTP."""
    with open(os.path.join(pf.etc, "main.cf"), "a") as f:
        # Later settings win over the ones postfix_e2e.py wrote.
        f.write(f"""
local_transport = local
mailbox_transport = lmtp:unix:{socket_path}
lmtp_destination_recipient_limit = 200
""")
    with open(os.path.join(pf.etc, "master.cf"), "a") as f:
        f.write("local     unix  -       n       n       -       -       local\n"
                "lmtp      unix  -       -       n       -       -       lmtp\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mailstor", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    if os.geteuid() != 0:
        log("SKIPPED: a throwaway Postfix instance needs root")
        return SKIP
    if not shutil.which("postfix") or not os.path.exists("/usr/lib/postfix/sbin/master"):
        log("SKIPPED: Postfix is not installed")
        return SKIP
    if not shutil.which("script"):
        log("SKIPPED: util-linux's script is missing")
        return SKIP

    mailstor = os.path.abspath(args.mailstor)
    work = os.path.abspath(args.workdir)
    if all(os.stat(d).st_mode & 0o001 for d in parents_of(work) + parents_of(mailstor)):
        shutil.rmtree(work, ignore_errors=True)
    else:
        work = tempfile.mkdtemp(prefix="mailstor-mta-lmtp-")
        os.chmod(work, 0o755)
        shutil.copy2(mailstor, os.path.join(work, "mailstor"))
        mailstor = os.path.join(work, "mailstor")
        log(f"the build tree is closed to other users; working in {work}")
    os.makedirs(work, exist_ok=True)

    site = Site(os.path.join(work, "site"), mailstor, "mail")
    # The pipe transport the configuration also holds is not used here.
    site.drop = os.path.join(os.path.dirname(mailstor), "mailstor-drop")
    os.makedirs(os.path.join(site.mailroot, "InBox"))
    # The socket's directory gives it the group of Postfix's lmtp client.
    sockdir = os.path.join(work, "run")
    os.makedirs(sockdir)
    os.chown(sockdir, 0, grp.getgrnam("postfix").gr_gid)
    os.chmod(sockdir, 0o2750)
    sock = os.path.join(sockdir, "lmtp")
    port = free_port()
    pf = Postfix(os.path.join(work, "postfix"), site, port, "nobody", "mail")
    use_lmtp(pf, sock)

    serve_log = open(os.path.join(work, "serve.log"), "w")
    serve = subprocess.Popen([mailstor, "--profile", site.profile, "serve", "--lmtp",
                              "unix:" + sock, "--log-level", "3"],
                             stdout=serve_log, stderr=subprocess.STDOUT)
    failures = []
    try:
        if not wait_for("serve's LMTP socket", lambda: os.path.exists(sock), 30):
            failures.append("serve did not listen on its LMTP socket")
            return 1
        ok, out = pf.start()
        if not ok:
            log("SKIPPED: the throwaway Postfix instance did not start:\n" + out +
                pf.log_text()[-2000:])
            return SKIP
        log(f"Postfix listening on 127.0.0.1:{port}; serve pid {serve.pid} on unix:{sock}")

        def has(user, subject, count=1):
            return sum(subject in s for s in site.inbox_subjects(user)) == count

        # 1. Ordinary recipients, one letter each and one letter for two.
        send(port, [f"alice@{DOMAIN}"], "LMTP for Alice")
        send(port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "LMTP for both")
        for user, subject in [("alice", "LMTP for Alice"), ("alice", "LMTP for both"),
                              ("bob", "LMTP for both")]:
            if not wait_for(f"'{subject}' in {user}'s inbox", lambda: has(user, subject)):
                failures.append(f"'{subject}' did not reach {user}")

        # 2. An unknown user is refused at RCPT: Postfix bounces it.
        send(port, [f"ghost@{DOMAIN}"], "LMTP for nobody")
        if not wait_for("Postfix to bounce the letter for ghost",
                        lambda: "ghost@" in pf.log_text() and "5.1.1" in pf.log_text()
                        and "status=bounced" in pf.log_text(), 30):
            failures.append("the letter for ghost was not refused with 5.1.1")
        if any("nobody" in s for s in site.inbox_subjects("admin")):
            failures.append("the postmaster got the letter for ghost")

        # 3. bob's inbox cannot take a letter: alice gets hers at once, bob
        #    is deferred and gets it once when his inbox is mended.
        bob_inbox = os.path.join(site.users["bob"], "InBox")
        aside = bob_inbox + ".aside"
        os.rename(bob_inbox, aside)
        with open(bob_inbox, "w") as f:
            f.write("in the way\n")
        send(port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "LMTP half deferred")
        if not wait_for("the letter in alice's inbox", lambda: has("alice", "LMTP half deferred")):
            failures.append("alice did not get the half deferred letter")
        if not wait_for("Postfix to defer bob's copy",
                        lambda: "status=deferred" in pf.log_text(), 30):
            failures.append("bob's copy was not deferred")
        os.remove(bob_inbox)
        os.rename(aside, bob_inbox)
        if not wait_for("bob's deferred copy", lambda: has("bob", "LMTP half deferred"), 60):
            failures.append("bob's deferred copy did not arrive")
        wait_for("Postfix's queue to empty", pf.queue_empty, 30)
        time.sleep(1)
        for user in ("alice", "bob"):
            if not has(user, "LMTP half deferred", 1):
                failures.append(f"{user} does not have the half deferred letter exactly once")
        arrival = sorted(n for n in os.listdir(os.path.join(site.mailroot, "InBox"))
                         if n != "serve.lock" and not n.startswith("QLBOX.")
                         and not n.startswith("."))
        if arrival:
            failures.append(f"the arrival directory still holds {arrival}")
    finally:
        pf.stop()
        serve.send_signal(signal.SIGTERM)
        try:
            serve.wait(timeout=20)
        except subprocess.TimeoutExpired:
            serve.kill()
            failures.append("serve did not end on SIGTERM")
        serve_log.close()

    if failures:
        for f in failures:
            log("FAILED: " + f)
        log("maillog tail:\n" + pf.log_text()[-3000:])
        with open(os.path.join(work, "serve.log")) as f:
            log("serve log tail:\n" + f.read()[-3000:])
        return 1
    log("passed: delivery, refusal at RCPT and a deferred recipient through Postfix's lmtp")
    return 0


if __name__ == "__main__":
    sys.exit(main())
