#!/usr/bin/env python3
"""End-to-end routing of a site of two cells through a real Postfix.

A throwaway Postfix instance whose site domain is a virtual mailbox domain:
`mailstor route` answers its virtual_mailbox_maps and transport_maps over
socketmap from a real etcd (the etcd_fixture program of the build), and each
cell is a store with its own `mailstor serve --lmtp` on a loopback port.
Letters sent over SMTP must reach the inbox of each recipient's own cell,
once; an unknown user is refused at RCPT (550); a recipient whose cell has no
owner is refused for now (451); a letter for a cell whose owner died is
deferred by Postfix and delivered once to the cell's new owner.

Exit status: 0 passed, 1 failed, 77 skipped (no Postfix, no etcd, not root).
"""
import os
import signal
import smtplib
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "cluster"))
from mta_site import (DOMAIN, SKIP, Log, Postfix, Site, begin_postfix_run, free_port,  # noqa: E402
                      report, send, wait_for)

PREFIX = "/mailstor/ex/"
log = Log("mta-route-e2e")


def send_refused(port, rcpts, subject, quiet=False):
    """Sends the letter; the recipients the server refused, with their codes
    (quiet: every recipient refused is not an error either)."""
    msg = (f"From: Sender <sender@example.org>\r\nTo: {', '.join(rcpts)}\r\n"
           f"Subject: {subject}\r\nMessage-ID: <{subject.replace(' ', '-')}@example.org>\r\n"
           "\r\nHello.\r\n")
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        try:
            return s.sendmail("sender@example.org", rcpts, msg)
        except smtplib.SMTPRecipientsRefused as e:
            if not quiet:
                raise
            return e.recipients


def main():
    # The build's etcd fixture, beside the program the run was given.
    given = sys.argv[sys.argv.index("--mailstor") + 1] if "--mailstor" in sys.argv[:-1] else ""
    fixture = os.environ.get("MAILSTOR_ETCD_FIXTURE") or os.path.join(
        os.path.dirname(os.path.abspath(given)), "tests", "etcd_fixture")
    work, mailstor = begin_postfix_run(log, "mailstor-mta-route-")
    if not os.access("/usr/bin/etcd", os.X_OK) or not os.access(fixture, os.X_OK):
        log("SKIPPED: etcd (Debian's etcd-server) or the build's etcd_fixture is missing")
        return SKIP
    os.environ["MAILSTOR_ETCD_FIXTURE"] = fixture
    from etcd_fixture import Etcd

    cells = {c: Site(os.path.join(work, c), mailstor) for c in ("c1", "c2")}
    lmtp_ports = {c: free_port() for c in cells}
    route_port = free_port()
    smtp_port = free_port()
    pf = Postfix(os.path.join(work, "postfix"), smtp_port)
    pf.add(main_cf=f"""
# The site's domain is a virtual mailbox domain whose users and routes
# mailstor route gives.
mydestination =
virtual_mailbox_domains = {DOMAIN}
virtual_mailbox_maps = socketmap:inet:127.0.0.1:{route_port}:mailbox
transport_maps = socketmap:inet:127.0.0.1:{route_port}:transport
""", master_cf="lmtp      unix  -       -       n       -       -       lmtp\n")

    etcd = Etcd()
    failures = []
    route = None
    route_log = open(os.path.join(work, "route.log"), "w")
    try:
        profile = os.path.join(work, "site.profile")
        with open(profile, "w") as f:
            f.write(f"SITE :name.ex :domains.{DOMAIN}\n"
                    f"ETCD :endpoints.{','.join(etcd.endpoints)}\n"
                    "CELL :name.c1\nCELL :name.c2\n")
        etcd.put(PREFIX + "users/alice", "c1")
        etcd.put(PREFIX + "users/bob", "c2")
        etcd.put(PREFIX + "owners/c1",
                 f'{{"host":"h1","lmtp":"127.0.0.1:{lmtp_ports["c1"]}","imap":""}}')
        for c, site in cells.items():
            site.start_serve(os.path.join(work, c), "--lmtp", f"127.0.0.1:{lmtp_ports[c]}",
                             "--log-level", "3")
        route = subprocess.Popen([mailstor, "route", "--profile", profile, "--listen",
                                  f"127.0.0.1:{route_port}", "--cache-ms", "200"],
                                 stdout=subprocess.PIPE, stderr=route_log, text=True)
        if not route.stdout.readline().startswith("listening on "):
            failures.append("mailstor route did not start")
            return 1
        ok, out = pf.start()
        if not ok:
            log("SKIPPED: the throwaway Postfix instance did not start:\n" + out)
            return SKIP
        log(f"Postfix on 127.0.0.1:{smtp_port}, route on {route_port}, LMTP {lmtp_ports}")

        def has(cell, user, subject, count=1):
            return cells[cell].count(user, subject) == count

        # 1. alice's cell has an owner: her letter goes there at once.
        send(smtp_port, [f"alice@{DOMAIN}"], "Routed to c1")
        if not wait_for(log, "alice's letter in c1", lambda: has("c1", "alice", "Routed to c1")):
            failures.append("alice's letter did not reach her cell")
        # 2. An unknown user is refused at RCPT.
        try:
            send(smtp_port, [f"ghost@{DOMAIN}"], "For nobody")
            failures.append("the letter for an unknown user was taken")
        except smtplib.SMTPRecipientsRefused as e:
            code = e.recipients[f"ghost@{DOMAIN}"][0]
            if code != 550:
                failures.append(f"the unknown user was refused with {code}, not 550")
        # 3. bob's cell has no owner: his recipient is refused for now at
        #    RCPT (451), so the sender keeps the letter; alice gets hers.
        refused = send_refused(smtp_port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "Waits for c2")
        if refused.get(f"bob@{DOMAIN}", (0,))[0] != 451 or f"alice@{DOMAIN}" in refused:
            failures.append(f"while c2 had no owner the recipients were refused as {refused}")
        if not wait_for(log, "alice's copy in c1", lambda: has("c1", "alice", "Waits for c2")):
            failures.append("alice's copy of the letter for both did not arrive")
        # 4. c2's owner is a host whose LMTP is gone (it died; its lease has
        #    not lapsed yet): Postfix takes the letter and defers it, then
        #    delivers it once to the new owner.
        dead = free_port()
        etcd.put(PREFIX + "owners/c2", f'{{"host":"h2","lmtp":"127.0.0.1:{dead}","imap":""}}')
        # Postfix's address resolver may hold the last answer a moment.
        if not wait_for(log, "Postfix to take bob's letter",
                        lambda: not send_refused(smtp_port, [f"bob@{DOMAIN}"], "Through a failover",
                                                 quiet=True), 30):
            failures.append("bob's letter was still refused once c2 had an owner")
        if not wait_for(log, "Postfix to defer bob's letter",
                        lambda: "status=deferred" in pf.log_text(), 30):
            failures.append("bob's letter was not deferred while c2's owner was dead")
        etcd.put(PREFIX + "owners/c2",
                 f'{{"host":"h3","lmtp":"127.0.0.1:{lmtp_ports["c2"]}","imap":""}}')
        subprocess.run(["postqueue", "-c", pf.etc, "-f"], capture_output=True)
        if not wait_for(log, "bob's letter in c2", lambda: has("c2", "bob", "Through a failover"), 60):
            failures.append("bob's letter did not arrive once c2 had a new owner")
        wait_for(log, "Postfix's queue to empty", pf.queue_empty, 30)
        for cell, user, subject in (("c1", "alice", "Routed to c1"), ("c1", "alice", "Waits for c2"),
                                    ("c2", "bob", "Through a failover")):
            if not has(cell, user, subject, 1):
                failures.append(f"{user} does not have '{subject}' in {cell} exactly once")
        for cell, user in (("c2", "alice"), ("c1", "bob")):
            if cells[cell].notes(user):
                failures.append(f"{user} got mail in the cell {cell}, which is not theirs")
        for c, site in cells.items():
            if site.waiting():
                failures.append(f"the arrival directory of {c} still holds {site.waiting()}")
    finally:
        pf.stop()
        for site in cells.values():
            site.stop_serve(failures)
        if route:
            route.send_signal(signal.SIGTERM)
            route.wait(timeout=20)
            route.stdout.close()
        route_log.close()
        etcd.close()
    with open(os.path.join(work, "route.log")) as f:
        route_text = f.read()
    return report(log, failures,
                  "routing to each recipient's cell, refusal at RCPT, a cell without an owner, "
                  "a failover",
                  [("maillog", pf.log_text()), ("route log", route_text)] +
                  [(f"serve log of {c}", s.serve_log_text()) for c, s in cells.items()])


if __name__ == "__main__":
    sys.exit(main())
