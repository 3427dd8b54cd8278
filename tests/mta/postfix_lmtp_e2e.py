#!/usr/bin/env python3
"""End-to-end delivery through Postfix's lmtp client.

A throwaway Postfix instance of its own (mta_site.Postfix: configuration,
queue and data under WORKDIR, SMTP on a free loopback port only) whose local
delivery agent hands mailboxes to `mailstor serve --lmtp` over a UNIX socket,
with the main.cf settings docs/mta.md gives (mailbox_transport = lmtp:unix:...),
read from the doc. Letters sent over SMTP must arrive in the recipients'
inboxes, each once and byte for byte; a letter for an unknown user is refused
at RCPT and bounced by Postfix; a recipient whose inbox cannot take the
letter is deferred while the others get theirs, and gets it once when it can.

Exit status: 0 passed, 1 failed, 77 skipped (no Postfix, not root).
"""
import grp
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mta_site import (DOMAIN, SKIP, Log, Postfix, Site, added_by_mta, doc_blocks,  # noqa: E402
                      free_port, letter_bytes, begin_postfix_run, report, send,
                      wait_for)

log = Log("mta-lmtp-e2e")


def main():
    work, mailstor = begin_postfix_run(log, "mailstor-mta-lmtp-")

    site = Site(os.path.join(work, "site"), mailstor)
    # The socket's directory gives it the group of Postfix's lmtp client.
    sockdir = os.path.join(work, "run")
    os.makedirs(sockdir)
    os.chown(sockdir, 0, grp.getgrnam("postfix").gr_gid)
    os.chmod(sockdir, 0o2750)
    sock = os.path.join(sockdir, "lmtp")
    port = free_port()
    pf = Postfix(os.path.join(work, "postfix"), port)
    main_cf = doc_blocks("Postfix: `mailbox_transport")[1].replace("/run/mailstor/lmtp", sock)
    # The doc's lmtp client without its chroot, as the doc offers.
    pf.add(main_cf, "local     unix  -       n       n       -       -       local\n"
                    "lmtp      unix  -       -       n       -       -       lmtp\n")

    site.start_serve(work, "--lmtp", "unix:" + sock, "--log-level", "3")
    failures = []
    try:
        if not wait_for(log, "serve's LMTP socket", lambda: os.path.exists(sock), 30):
            failures.append("serve did not listen on its LMTP socket")
            return 1
        ok, out = pf.start()
        if not ok:
            log("SKIPPED: the throwaway Postfix instance did not start:\n" + out +
                pf.log_text()[-2000:])
            return SKIP
        log(f"Postfix listening on 127.0.0.1:{port}; serve pid {site.serve_proc.pid} on unix:{sock}")

        def has(user, subject, count=1):
            return site.count(user, subject) == count

        # 1. Ordinary recipients, one letter each and one letter for two.
        hard = letter_bytes("LMTP hard lines", [f"alice@{DOMAIN}"])
        send(port, [f"alice@{DOMAIN}"], "", raw=hard)
        send(port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "LMTP for both")
        for user, subject in [("alice", "LMTP hard lines"), ("alice", "LMTP for both"),
                              ("bob", "LMTP for both")]:
            if not wait_for(log, f"'{subject}' in {user}'s inbox", lambda: has(user, subject)):
                failures.append(f"'{subject}' did not reach {user}")
        why = added_by_mta(site.letter("alice", "LMTP hard lines") or b"", hard,
                           {"received", "return-path", "delivered-to"})
        if why:
            failures.append("the hard letter: " + why)

        # 2. An unknown user is refused at RCPT: Postfix bounces it.
        send(port, [f"ghost@{DOMAIN}"], "LMTP for nobody")
        if not wait_for(log, "Postfix to bounce the letter for ghost",
                        lambda: "ghost@" in pf.log_text() and "5.1.1" in pf.log_text()
                        and "status=bounced" in pf.log_text(), 30):
            failures.append("the letter for ghost was not refused with 5.1.1")
        if site.count("admin", "nobody"):
            failures.append("the postmaster got the letter for ghost")

        # 3. bob's inbox cannot take a letter: alice gets hers at once, bob
        #    is deferred and gets it once when his inbox is mended.
        bob_inbox = os.path.join(site.users["bob"], "InBox")
        aside = bob_inbox + ".aside"
        os.rename(bob_inbox, aside)
        with open(bob_inbox, "w") as f:
            f.write("in the way\n")
        send(port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "LMTP half deferred")
        if not wait_for(log, "the letter in alice's inbox", lambda: has("alice", "LMTP half deferred")):
            failures.append("alice did not get the half deferred letter")
        if not wait_for(log, "Postfix to defer bob's copy",
                        lambda: "status=deferred" in pf.log_text(), 30):
            failures.append("bob's copy was not deferred")
        os.remove(bob_inbox)
        os.rename(aside, bob_inbox)
        if not wait_for(log, "bob's deferred copy", lambda: has("bob", "LMTP half deferred"), 60):
            failures.append("bob's deferred copy did not arrive")
        wait_for(log, "Postfix's queue to empty", pf.queue_empty, 30)
        time.sleep(1)
        for user in ("alice", "bob"):
            if not has(user, "LMTP half deferred", 1):
                failures.append(f"{user} does not have the half deferred letter exactly once")
        if site.waiting():
            failures.append(f"the arrival directory still holds {site.waiting()}")
    finally:
        pf.stop()
        site.stop_serve(failures)
    return report(log, failures,
                  "delivery, refusal at RCPT and a deferred recipient through Postfix's lmtp",
                  [("maillog", pf.log_text()), ("serve log", site.serve_log_text())])


if __name__ == "__main__":
    sys.exit(main())
