#!/usr/bin/env python3
"""End-to-end delivery through Postfix's pipe transport.

A throwaway Postfix instance of its own (configuration, queue and data under
WORKDIR, SMTP on a free loopback port only) whose local transport is the
pipe to `mailstor-drop` that docs/mta.md gives, read from the doc, and a
`mailstor serve` on a small site. Letters sent over SMTP must arrive in the
recipients' inboxes byte for byte; a letter for an unknown user must reach
the postmaster; letters sent while the arrival directory cannot be written
must be deferred by Postfix and delivered exactly once when it can.

Exit status: 0 passed, 1 failed, 77 skipped (no Postfix, not root).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mta_site import (DOC_DROP, DOC_PROFILE, DOMAIN, SKIP, Log, Postfix, Site,  # noqa: E402
                      added_by_mta, doc_blocks, free_port, letter_bytes, begin_postfix_run,
                      report, send, wait_for)

log = Log("mta-e2e")


def main():
    work, mailstor = begin_postfix_run(log, "mailstor-mta-")

    # The pipe runs as an unprivileged user outside the store's group;
    # mailstor-drop is set-group-ID to it, as docs/arrival.md installs it.
    site = Site(os.path.join(work, "site"), mailstor)
    drop = site.share_arrival("mail")
    port = free_port()
    pf = Postfix(os.path.join(work, "postfix"), port)
    master_cf, main_cf = doc_blocks("A pipe transport")[:2]
    sub = [(DOC_DROP, drop), (DOC_PROFILE, site.profile), ("user=mailstor-pipe", "user=nobody")]
    for old, new in sub:
        master_cf = master_cf.replace(old, new)
    pf.add(main_cf, master_cf)

    site.start_serve(work)
    failures = []
    try:
        ok, out = pf.start()
        if not ok:
            log("SKIPPED: the throwaway Postfix instance did not start:\n" + out + pf.log_text()[-2000:])
            return SKIP
        log(f"Postfix listening on 127.0.0.1:{port}; serve pid {site.serve_proc.pid}")

        def has(user, subject, count=1):
            return site.count(user, subject) == count

        # 1. Ordinary recipients, one letter each and one letter for two; the
        #    hard one must come through byte for byte.
        hard = letter_bytes("Hard lines", [f"alice@{DOMAIN}"])
        send(port, [f"alice@{DOMAIN}"], "Hard lines", raw=hard)
        send(port, [f"bob@{DOMAIN}"], "For Bob")
        send(port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "For both")
        # 2. An unknown user: the postmaster (admin) gets it.
        send(port, [f"ghost@{DOMAIN}"], "For nobody known")
        checks = [("alice", "Hard lines"), ("bob", "For Bob"), ("alice", "For both"),
                  ("bob", "For both"), ("admin", "Undeliverable mail for ghost")]
        for user, subject in checks:
            if not wait_for(log, f"'{subject}' in {user}'s inbox", lambda: has(user, subject)):
                failures.append(f"'{subject}' did not reach {user}")
        stored = site.letter("alice", "Hard lines")
        # Postfix adds its Received: line, the pipe's R flag Return-Path:.
        why = added_by_mta(stored or b"", hard, {"received", "return-path"})
        if why:
            failures.append("the hard letter: " + why)

        # 3. The arrival directory cannot be written: Postfix defers, then
        #    delivers exactly once when it can.
        os.chmod(site.arrival, 0o1710)
        send(port, [f"bob@{DOMAIN}"], "Deferred once")
        if not wait_for(log, "Postfix to defer the letter",
                        lambda: "status=deferred" in pf.log_text(), 30):
            failures.append("the letter was not deferred")
        if has("bob", "Deferred once", 1):
            failures.append("the letter arrived while the arrival directory was closed")
        os.chmod(site.arrival, 0o1730)
        if not wait_for(log, "the deferred letter in bob's inbox", lambda: has("bob", "Deferred once")):
            failures.append("the deferred letter did not arrive")
        wait_for(log, "Postfix's queue to empty", pf.queue_empty, 30)
        if not has("bob", "Deferred once", 1):
            failures.append("the deferred letter arrived more than once")
        if "status=bounced" in pf.log_text():
            failures.append("Postfix bounced a letter")
    finally:
        pf.stop()
        site.stop_serve(failures)
    return report(log, failures, "delivery, postmaster and deferral through Postfix's pipe",
                  [("maillog", pf.log_text()), ("serve log", site.serve_log_text())])


if __name__ == "__main__":
    sys.exit(main())
