#!/usr/bin/env python3
"""End-to-end delivery through Postfix's local delivery agent and the
mailbox_command docs/mta.md gives, read from the doc.

The store's users are real Unix users made for the run (and removed after
it): local(8) runs the command as the recipient, with the recipient's
primary group only, so the hand-over works only through the set-group-ID
mailstor-drop. Letters sent over SMTP must arrive in the recipients' inboxes
byte for byte, once each; an address with no Unix user is refused at RCPT
(local_recipient_maps), so it never reaches the store.

Exit status: 0 passed, 1 failed, 77 skipped (no Postfix, not root).
"""
import os
import pwd
import secrets
import smtplib
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mta_site import (DOC_DROP, DOC_PROFILE, DOMAIN, SKIP, Log, Postfix, Site,  # noqa: E402
                      added_by_mta, doc_blocks, free_port, letter_bytes, begin_postfix_run, report,
                      send, wait_for)

log = Log("mta-mailbox-command-e2e")


def main():
    work, mailstor = begin_postfix_run(log, "mailstor-mta-mbcmd-")
    tag = secrets.token_hex(3)
    ann, ben = f"msann{tag}", f"msben{tag}"
    made = []
    failures = []
    pf = site = None
    try:
        for u in (ann, ben):
            home = os.path.join(work, "home", u)
            r = subprocess.run(["useradd", "--no-create-home", "--user-group", "--home-dir", home,
                                "--shell", "/usr/sbin/nologin", u], capture_output=True, text=True)
            if r.returncode != 0:
                log(f"SKIPPED: useradd {u} failed: {r.stderr.strip()}")
                return SKIP
            made.append(u)
            os.makedirs(home)
            os.chown(home, pwd.getpwnam(u).pw_uid, pwd.getpwnam(u).pw_gid)

        site = Site(os.path.join(work, "site"), mailstor, users=(ann, ben), postmaster=None)
        drop = site.share_arrival("mail")
        port = free_port()
        pf = Postfix(os.path.join(work, "postfix"), port)
        main_cf = doc_blocks("`mailbox_command`")[0]
        main_cf = main_cf.replace(DOC_DROP, drop).replace(DOC_PROFILE, site.profile)
        pf.add(main_cf, "local     unix  -       n       n       -       -       local\n")
        site.start_serve(work)
        ok, out = pf.start()
        if not ok:
            log("SKIPPED: the throwaway Postfix instance did not start:\n" + out + pf.log_text()[-2000:])
            return SKIP
        log(f"Postfix listening on 127.0.0.1:{port}; users {ann} and {ben}")

        hard = letter_bytes("Command hard lines", [f"{ann}@{DOMAIN}"])
        send(port, [f"{ann}@{DOMAIN}"], "", raw=hard)
        send(port, [f"{ann}@{DOMAIN}", f"{ben}@{DOMAIN}"], "Command for both")
        try:
            send(port, [f"ghost{tag}@{DOMAIN}"], "Command for nobody")
            failures.append("an address with no Unix user was taken at RCPT")
        except smtplib.SMTPRecipientsRefused as e:
            code = next(iter(e.recipients.values()))[0]
            if code != 550:
                failures.append(f"an address with no Unix user was refused with {code}, not 550")
        for user, subject in [(ann, "Command hard lines"), (ann, "Command for both"),
                              (ben, "Command for both")]:
            if not wait_for(log, f"'{subject}' in {user}'s inbox",
                            lambda: site.count(user, subject) == 1):
                failures.append(f"'{subject}' did not reach {user} once")
        # local(8) adds these above the letter (and its "From " envelope
        # line, which drop leaves out).
        why = added_by_mta(site.letter(ann, "Command hard lines") or b"", hard,
                           {"received", "return-path", "delivered-to", "x-original-to"})
        if why:
            failures.append("the hard letter: " + why)
        wait_for(log, "Postfix's queue to empty", pf.queue_empty, 30)
        for status in ("status=deferred", "status=bounced"):
            if status in pf.log_text():
                failures.append(f"Postfix logged {status}")
    finally:
        if pf:
            pf.stop()
        if site:
            site.stop_serve(failures)
        for u in made:
            subprocess.run(["userdel", u], capture_output=True)
    return report(log, failures, "delivery through local(8) and mailbox_command as real users",
                  [("maillog", pf.log_text() if pf else ""),
                   ("serve log", site.serve_log_text() if site else "")])


if __name__ == "__main__":
    sys.exit(main())
