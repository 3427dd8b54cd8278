#!/usr/bin/env python3
"""mailstor serve --lmtp end to end, with Python's smtplib LMTP client.

Each case runs a serve of its own on a small site (a temporary mail root,
users alice, bob and the postmaster admin, an event namespace of its own)
and talks LMTP to it over a UNIX socket or a TCP port it picks itself.

Usage: lmtp_e2e.py --mailstor PATH [unittest arguments]
"""
import argparse
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MAILSTOR = None


def letter(subject, body="The letter.\n", extra=""):
    return (f"From: Ann <ann@example.org>\r\nTo: alice@example.org\r\n{extra}"
            f"Subject: {subject}\r\nMessage-ID: <{subject}@example.org>\r\n\r\n"
            + body.replace("\n", "\r\n"))


class Site:
    def __init__(self, profile_extra=""):
        self.dir = tempfile.mkdtemp(prefix="mailstor-lmtp.")
        self.root = os.path.join(self.dir, "mail")
        self.arrival = os.path.join(self.root, "InBox")
        os.makedirs(self.arrival)
        os.makedirs(os.path.join(self.root, "Nowhere"))
        self.users = {u: os.path.join(self.dir, "users", u) for u in ("alice", "bob", "admin")}
        for r in self.users.values():
            os.makedirs(r)
        self.profile = os.path.join(self.dir, "site.profile")
        with open(self.profile, "w") as f:
            f.write(f"MAIL :directory.{self.root}\n")
            for u, r in self.users.items():
                f.write(f"USER :user.{u} :root.{r}\n")
            f.write("POSTMASTER :user.admin\n" + profile_extra)
        self.serve = None
        self.address = None
        self.env = dict(os.environ, MAILSTOR_PROFILE=self.profile,
                        MAILSTOR_EVENT_NAMESPACE=f"lmtp{os.getpid()}{os.path.basename(self.dir)}")

    def start(self, lmtp="unix"):
        if lmtp == "unix":
            lmtp = "unix:" + os.path.join(self.dir, "lmtp.sock")
        notify_path = os.path.join(self.dir, "notify")
        if os.path.exists(notify_path):
            os.unlink(notify_path)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(30)
        env = dict(self.env, NOTIFY_SOCKET=notify_path)
        self.stderr = open(os.path.join(self.dir, "serve.err"), "w")
        self.serve = subprocess.Popen([MAILSTOR, "serve", "--lmtp", lmtp, "--log-level", "3"],
                                      env=env, stderr=self.stderr)
        try:
            while True:
                msg = notify.recv(4096).decode()
                if "READY=1" in msg:
                    for line in msg.splitlines():
                        if line.startswith("STATUS=") and " LMTP on " in line:
                            self.address = line.split(" LMTP on ", 1)[1].strip()
                    break
        finally:
            notify.close()
        assert self.address, "serve named no LMTP address"

    def connect(self):
        if self.address.startswith("unix:"):
            return smtplib.LMTP(self.address[5:])
        host, port = self.address.rsplit(":", 1)
        return smtplib.LMTP(host.strip("[]"), int(port))

    def stop(self):
        if self.serve and self.serve.poll() is None:
            self.serve.send_signal(signal.SIGTERM)
            self.serve.wait(30)
        if self.serve:
            self.stderr.close()

    def log(self):
        with open(os.path.join(self.dir, "serve.err")) as f:
            return f.read()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def inbox(self, user):
        """The subjects of the notes in a user's inbox, as mailstor ls lists them."""
        inbox = os.path.join(self.users[user], "InBox")
        if not os.path.exists(os.path.join(inbox, "QLBOX.NDX")):
            return []
        r = subprocess.run([MAILSTOR, "ls", inbox], env=self.env, capture_output=True, text=True)
        return [l for l in r.stdout.splitlines()[1:]
                if not (l.endswith("entries") or l.endswith("entry"))]

    def count(self, user, subject):
        return sum(1 for l in self.inbox(user) if subject in l.split())

    def arrival_files(self):
        """What the arrival directory holds beside serve's lock and the folder's files."""
        return sorted(n for n in os.listdir(self.arrival)
                      if n not in ("serve.lock", "handovers.seen")
                      and not n.startswith("QLBOX.") and not n.startswith("."))


def transaction(c, sender, recipients, data):
    """MAIL, RCPT for each, DATA: the RCPT replies and one DATA reply per taken recipient."""
    c.ehlo_or_helo_if_needed()
    code, _ = c.mail(sender)
    assert code == 250, code
    rcpt = [c.rcpt(r) for r in recipients]
    taken = sum(1 for code, _ in rcpt if code == 250)
    c.putcmd("data")
    code, msg = c.getreply()
    if code != 354:
        return rcpt, [(code, msg)]
    c.send(smtplib._quote_periods(smtplib._fix_eols(data).encode()) + b"\r\n.\r\n")
    return rcpt, [c.getreply() for _ in range(taken)]


class LmtpEndToEnd(unittest.TestCase):
    def site(self, extra="", lmtp="unix"):
        s = Site(extra)
        self.addCleanup(s.close)
        s.start(lmtp)
        return s

    def test_several_recipients_one_unknown_each_answered_once_on_disk(self):
        s = self.site()
        c = s.connect()
        c.ehlo_or_helo_if_needed()
        self.assertIn("pipelining", c.esmtp_features)
        self.assertIn("enhancedstatuscodes", c.esmtp_features)
        self.assertIn("8bitmime", c.esmtp_features)
        self.assertEqual(c.esmtp_features["size"], "52428800")
        rcpt, data = transaction(c, "ann@example.org",
                                 ["alice@example.org", "ghost@example.org", "Bob@example.org"],
                                 letter("three", "Line one.\n.dot line\n"))
        self.assertEqual([code for code, _ in rcpt], [250, 550, 250])
        self.assertTrue(rcpt[1][1].startswith(b"5.1.1"), rcpt[1])
        self.assertEqual([code for code, _ in data], [250, 250])
        c.quit()
        self.assertEqual(s.count("alice", "three"), 1)
        self.assertEqual(s.count("bob", "three"), 1)
        self.assertEqual(s.count("admin", "three"), 0)
        self.assertEqual(s.arrival_files(), [])

    def test_pipelined_letters_over_tcp(self):
        s = self.site(lmtp="127.0.0.1:0")
        c = s.connect()
        c.ehlo_or_helo_if_needed()
        batch = b""
        for i in range(3):
            body = smtplib._quote_periods(smtplib._fix_eols(letter(f"pipe{i}")).encode())
            batch += (b"MAIL FROM:<ann@example.org>\r\nRCPT TO:<alice@x>\r\n"
                      b"RCPT TO:<nobody@x>\r\nDATA\r\n" + body + b"\r\n.\r\n")
        c.send(batch + b"NOOP\r\n")
        codes = [c.getreply()[0] for _ in range(3 * 5 + 1)]
        self.assertEqual(codes, [250, 250, 550, 354, 250] * 3 + [250])
        c.quit()
        for i in range(3):
            self.assertEqual(s.count("alice", f"pipe{i}"), 1)

    def test_unknown_recipients_go_to_the_postmaster_when_the_profile_says_so(self):
        s = self.site("LMTP :unknown.postmaster\n")
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["ghost@example.org", "alice@x"],
                                 letter("lost"))
        self.assertEqual([code for code, _ in rcpt], [250, 250])
        self.assertEqual([code for code, _ in data], [250, 250])
        c.quit()
        self.assertEqual(s.count("alice", "lost"), 1)
        self.assertTrue(any("Undeliverable" in l and "ghost" in l for l in s.inbox("admin")),
                        s.inbox("admin"))

    def test_postmaster_is_always_taken_and_a_user_without_a_root_is_deferred(self):
        s = self.site("USER :user.carol\n")
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["postmaster", "carol@x"],
                                 letter("forpm"))
        self.assertEqual([code for code, _ in rcpt], [250, 451])
        self.assertEqual([code for code, _ in data], [250])
        c.quit()
        self.assertEqual(s.count("admin", "forpm"), 1)
        self.assertFalse(any("Undeliverable" in l for l in s.inbox("admin")))

    def test_size_limit_refuses_at_mail_and_during_data(self):
        s = self.site("LMTP :size.2000\n")
        c = s.connect()
        c.ehlo_or_helo_if_needed()
        self.assertEqual(c.esmtp_features["size"], "2000")
        code, msg = c.mail("ann@example.org", ["SIZE=5000"])
        self.assertEqual((code, msg[:5]), (552, b"5.3.4"))
        rcpt, data = transaction(c, "ann@example.org", ["alice@x", "bob@x"],
                                 letter("huge", ("x" * 70 + "\n") * 100))
        self.assertEqual([code for code, _ in data], [552, 552])
        rcpt, data = transaction(c, "ann@example.org", ["alice@x"], letter("small"))
        self.assertEqual([code for code, _ in data], [250])
        c.quit()
        self.assertEqual(s.count("alice", "huge"), 0)
        self.assertEqual(s.count("alice", "small"), 1)
        self.assertEqual(s.arrival_files(), [])

    def test_disconnect_in_the_middle_of_a_letter_leaves_nothing(self):
        s = self.site()
        c = s.connect()
        c.ehlo_or_helo_if_needed()
        c.mail("ann@example.org")
        c.rcpt("alice@x")
        c.putcmd("data")
        self.assertEqual(c.getreply()[0], 354)
        c.send(b"Subject: cut\r\n\r\n" + b"half a letter\r\n" * 1000)
        c.sock.close()
        # A new session works, and nothing of the first letter is anywhere.
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["alice@x"], letter("after"))
        self.assertEqual([code for code, _ in data], [250])
        c.quit()
        self.assertEqual(s.count("alice", "after"), 1)
        self.assertEqual(s.count("alice", "cut"), 0)
        self.assertEqual(s.arrival_files(), [])

    def test_bad_commands_are_refused_and_the_session_goes_on(self):
        s = self.site()
        c = s.connect()
        for cmd, want in [("HELO x", 500), ("BOGUS", 500), ("MAIL FROM:<a@b>", 503),
                          ("LHLO client.example.org", 250), ("MAIL FROM:nobracket", 501),
                          ("VRFY alice", 502), ("RCPT TO:<alice@x>", 503), ("DATA", 503),
                          ("NOOP", 250)]:
            c.putcmd(cmd)
            self.assertEqual(c.getreply()[0], want, cmd)
        rcpt, data = transaction(c, "ann@example.org", ["alice@x"], letter("still"))
        self.assertEqual([code for code, _ in data], [250])
        c.quit()

    def test_an_inbox_that_cannot_take_the_letter_gets_a_temporary_failure_and_no_copy(self):
        s = self.site()
        # bob's inbox is a file where its directory should be.
        with open(os.path.join(s.users["bob"], "InBox"), "w") as f:
            f.write("in the way\n")
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["alice@x", "bob@x"], letter("half"))
        self.assertEqual([code for code, _ in rcpt], [250, 250])
        self.assertEqual(data[0][0], 250)
        self.assertEqual(data[1][0] // 100, 4, data[1])
        c.quit()
        self.assertEqual(s.count("alice", "half"), 1)
        # Nothing waits to give bob a copy later: the MTA's next try does.
        self.assertEqual(s.arrival_files(), [])
        s.stop()
        s.start()
        self.assertEqual(s.arrival_files(), [])

    def test_a_letter_handed_over_again_is_answered_delivered_and_delivered_once(self):
        # (what, first and second letter, copies each recipient ends with)
        postfix = "Received: from mx by here (Postfix) with ESMTP id {};\r\n\tThu, 31 Dec 2026\r\n"
        cases = [
            ("the MTA's queue ID, other bytes", postfix.format("4Qa1"),
             postfix.format("4Qa1") + "X-Retry: 1\r\n", 1),
            ("no queue ID, the same bytes", "", "", 1),
            ("another queue ID", postfix.format("4Qa2"), postfix.format("4Qa3"), 2),
        ]
        s = self.site()
        for n, (what, first, second, copies) in enumerate(cases):
            with self.subTest(what):
                subject = f"again{n}"
                for extra in (first, second):
                    c = s.connect()
                    rcpt, data = transaction(c, "ann@example.org", ["alice@x", "bob@x"],
                                             letter(subject, extra=extra))
                    c.quit()
                    self.assertEqual([code for code, _ in data], [250, 250], data)
                self.assertEqual(s.count("alice", subject), copies)
                self.assertEqual(s.count("bob", subject), copies)
        self.assertEqual(s.arrival_files(), [])
        # The record outlives serve: a retry after a restart is known too.
        s.stop()
        s.start()
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["alice@x"],
                                 letter("again0", extra=postfix.format("4Qa1")))
        c.quit()
        self.assertEqual([code for code, _ in data], [250])
        self.assertEqual(s.count("alice", "again0"), 1)

    def test_a_retry_after_a_temporary_failure_serves_only_who_had_none(self):
        s = self.site()
        bob_inbox = os.path.join(s.users["bob"], "InBox")
        with open(bob_inbox, "w") as f:
            f.write("in the way\n")
        queued = "Received: from mx by here (Postfix) with ESMTP id 7Zz9;\r\n\tThu, 31 Dec 2026\r\n"
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["alice@x", "bob@x"],
                                 letter("retry", extra=queued))
        self.assertEqual([code // 100 for code, _ in data], [2, 4], data)
        os.unlink(bob_inbox)
        os.mkdir(bob_inbox, 0o700)
        # The MTA tries again for bob alone, and then, lost in its queue, for both.
        for rcpts in (["bob@x"], ["alice@x", "bob@x"]):
            rcpt, data = transaction(c, "ann@example.org", rcpts, letter("retry", extra=queued))
            self.assertEqual([code for code, _ in data], [250] * len(rcpts), data)
        c.quit()
        self.assertEqual(s.count("alice", "retry"), 1)
        self.assertEqual(s.count("bob", "retry"), 1)
        self.assertEqual(s.arrival_files(), [])

    def test_an_address_extension_is_delivered_to_its_user(self):
        s = self.site()
        c = s.connect()
        rcpt, data = transaction(c, "ann@example.org", ["alice+lists@x", "ghost+lists@x"],
                                 letter("tagged"))
        c.quit()
        self.assertEqual([code for code, _ in rcpt], [250, 550])
        self.assertEqual([code for code, _ in data], [250])
        self.assertEqual(s.count("alice", "tagged"), 1)
        self.assertFalse(any("Undeliverable" in l for l in s.inbox("admin")))

    def test_the_duplicate_window_zero_turns_the_check_off(self):
        s = Site()
        self.addCleanup(s.close)
        with open(s.profile) as f:
            text = f.read()
        with open(s.profile, "w") as f:
            f.write(text.replace("MAIL :directory." + s.root,
                                 "MAIL :directory." + s.root + " :duplicatewindow.0"))
        s.start()
        for _ in range(2):
            c = s.connect()
            transaction(c, "ann@example.org", ["alice@x"], letter("twice"))
            c.quit()
        self.assertEqual(s.count("alice", "twice"), 2)


def main():
    global MAILSTOR
    p = argparse.ArgumentParser()
    p.add_argument("--mailstor", required=True)
    args, rest = p.parse_known_args()
    MAILSTOR = os.path.abspath(args.mailstor)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
