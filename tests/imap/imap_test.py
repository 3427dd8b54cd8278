"""mailstor imap with Python's imaplib: a real client against the server
started on a loopback port of a throwaway site."""
import base64
import calendar
import email
import imaplib
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import imap_site  # noqa: E402
from imap_site import PASSWORDS, Site, corpus, wire  # noqa: E402


def leaves(data):
    """What a letter says: its header fields and its leaves' types and decoded bytes."""
    msg = email.message_from_bytes(data.replace(b"\r\n", b"\n"))
    fields = [(k, v) for k, v in msg.items() if k.lower() != "content-type"]
    return fields, [(p.get_content_type(), p.get_payload(decode=True))
                    for p in msg.walk() if not p.is_multipart()]


class SiteTest(unittest.TestCase):
    letters = []

    def setUp(self):
        self.site = Site()
        if self.letters:
            self.site.import_letters("ann", self.letters)
        self.site.start()

    def tearDown(self):
        self.site.close()

    def ok(self, result):
        typ, data = result
        self.assertEqual(typ, "OK", data)
        return data


def raw_exchange(port, lines, read_until=b"\r\n", timeout=10):
    """Sends lines on a plain socket and returns what came back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    f = s.makefile("rb")
    out = [f.readline()]
    for line in lines:
        s.sendall(line)
        out.append(f.readline())
    s.close()
    return out


class Login(SiteTest):
    def test_login_and_authenticate_plain(self):
        c = self.site.connect()
        self.assertIn("AUTH=PLAIN", c.capabilities)
        self.assertNotIn("LOGINDISABLED", c.capabilities)
        self.ok(c.login("ann", PASSWORDS["ann"]))
        c.logout()
        c = self.site.connect()
        # A password with blanks and quotes goes as a quoted string.
        self.ok(c.login("BOB", PASSWORDS["bob"]))
        c.logout()
        c = self.site.connect()
        pw = PASSWORDS["bob"]
        self.ok(c.authenticate("PLAIN", lambda _: ("\0bob\0" + pw).encode()))
        c.logout()

    def test_wrong_passwords_are_refused_delayed_and_logged(self):
        for user, pw in (("ann", "wrong"), ("nobody", "x"), ("ann", PASSWORDS["bob"])):
            c = self.site.connect()
            with self.assertRaises(imaplib.IMAP4.error):
                c.login(user, pw)
            c.logout()
        c = self.site.connect()
        with self.assertRaises(imaplib.IMAP4.error):
            c.authenticate("PLAIN", lambda _: b"bob\0ann\0" + PASSWORDS["ann"].encode())
        c.logout()
        self.assertIn("failed login from 127.0.0.1 (3 in a row)", self.site.log())
        # The right password still works, after the delay.
        self.site.connect("ann").logout()

    def test_password_file_holds_salted_hashes_only(self):
        with open(os.path.join(self.site.dir, "server", "passwd")) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        hashes = [l.split(":", 1)[1] for l in lines]
        for h in hashes:
            self.assertTrue(h.startswith("$y$"), h)
        self.assertNotIn("ann-secret-1", "".join(lines))
        self.assertEqual(os.stat(os.path.join(self.site.dir, "server", "passwd")).st_mode & 0o777, 0o600)
        # The password is never taken from the command line.
        p = self.site.tool("user", "passwd", "ann", "secret", check=False)
        self.assertEqual(p.returncode, 2)
        p = self.site.tool("user", "passwd", "carol", stdin="x\n", check=False)
        self.assertEqual(p.returncode, 1)


class Read(SiteTest):
    letters = corpus()

    def test_list_select_and_status(self):
        c = self.site.connect("ann")
        names = self.ok(c.list())
        self.assertIn(b'(\\HasNoChildren) "/" "INBOX"', names)
        self.assertIn(b'(\\HasNoChildren \\Sent) "/" "SentMail"', names)
        self.assertEqual(self.ok(c.select("inbox")), [str(len(self.letters)).encode()])
        st = self.ok(c.status("INBOX", "(MESSAGES UNSEEN UIDNEXT UIDVALIDITY)"))[0].decode()
        self.assertIn(f"MESSAGES {len(self.letters)}", st)
        self.assertIn(f"UIDNEXT {len(self.letters) + 1}", st)
        typ, data = c.list('""', "%", ) if False else (None, None)
        typ, data = c._simple_command("LIST", '""', '"*"', "RETURN", "(SPECIAL-USE)")
        self.assertEqual(typ, "OK")
        c.logout()

    def test_every_letter_fetched_byte_for_byte_as_delivered(self):
        originals = {}
        for path in self.letters:
            with open(path, "rb") as f:
                data = f.read()
            # An mbox's separator line is no part of the letter it comes before.
            if data.startswith(b"From "):
                data = data.split(b"\n", 1)[1]
            originals[wire(data)] = path
        for session in range(2):  # the same bytes in every session
            c = self.site.connect("ann")
            self.ok(c.select("INBOX", readonly=True))
            data = self.ok(c.uid("FETCH", "1:*", "(RFC822.SIZE BODY.PEEK[])"))
            fetched = [d for d in data if isinstance(d, tuple)]
            self.assertEqual(len(fetched), len(self.letters))
            found = set()
            for head, body in fetched:
                size = int(re.search(rb"RFC822.SIZE (\d+)", head).group(1))
                self.assertEqual(size, len(body), head)
                self.assertTrue(body in originals, head)
                found.add(originals[body])
            self.assertEqual(found, set(self.letters))
            c.logout()

    def test_bodystructure_follows_the_letters_structure(self):
        c = self.site.connect("ann")
        self.ok(c.select("INBOX", readonly=True))
        for i in range(1, len(self.letters) + 1):
            data = self.ok(c.fetch(str(i), "(BODYSTRUCTURE BODY.PEEK[])"))
            head = b"".join(d[0] if isinstance(d, tuple) else d for d in data)
            body = [d[1] for d in data if isinstance(d, tuple)][0]
            msg = email.message_from_bytes(body)
            leaves = [p.get_content_type().upper() for p in msg.walk()
                      if not p.is_multipart() and p.get_content_maintype() != "multipart"]
            found = re.findall(rb'\("(\w+)" "([\w.+-]+)"', head)
            seen = [f"{t.decode()}/{s.decode()}" for t, s in found]
            for leaf in leaves:
                self.assertIn(leaf, seen, (i, head))
            if msg.is_multipart():
                self.assertIn(('"' + msg.get_content_subtype().upper() + '"').encode(), head)
        c.logout()

    def test_sections_partial_and_envelope(self):
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        full = self.ok(c.fetch("1", "(BODY.PEEK[])"))[0][1]
        header, _, text = full.partition(b"\r\n\r\n")
        got = self.ok(c.fetch("1", "(BODY.PEEK[HEADER] BODY.PEEK[TEXT] BODY.PEEK[]<10.20>)"))
        parts = [d[1] for d in got if isinstance(d, tuple)]
        self.assertEqual(parts[0], header + b"\r\n\r\n")
        self.assertEqual(parts[1], text)
        self.assertEqual(parts[2], full[10:30])
        fields = self.ok(c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] ENVELOPE FLAGS)"))
        self.assertTrue(fields[0][1].lower().startswith(b"subject:"))
        self.assertIn(b"ENVELOPE (", fields[0][0] + fields[1])
        # A fetch without PEEK marks the letter read, in the store.
        self.ok(c.fetch("1", "(BODY[TEXT])"))
        self.assertIn(b"\\Seen", self.ok(c.fetch("1", "FLAGS"))[0])
        c.logout()
        listing = self.site.tool("ls", self.site.folder("ann")).stdout
        self.assertRegex(listing, r"\nread ")


class Flags(SiteTest):
    letters = corpus()[:4]

    def test_store_and_search(self):
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        self.assertEqual(self.ok(c.search(None, "UNSEEN")), [b"1 2 3 4"])
        self.ok(c.store("2,4", "+FLAGS", "(\\Seen \\Flagged)"))
        self.assertEqual(self.ok(c.search(None, "SEEN")), [b"2 4"])
        self.assertEqual(self.ok(c.search(None, "FLAGGED UNSEEN")), [b""])
        self.assertEqual(self.ok(c.search(None, "OR FLAGGED 1")), [b"1 2 4"])
        self.assertEqual(self.ok(c.search(None, "NOT SEEN")), [b"1 3"])
        self.ok(c.store("4", "-FLAGS.SILENT", "(\\Seen)"))
        self.assertEqual(self.ok(c.uid("SEARCH", "SEEN")), [b"2"])
        self.assertEqual(self.ok(c.search(None, "LARGER 1 SMALLER 100000 ALL")), [b"1 2 3 4"])
        first = self.ok(c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])"))[0][1].decode()
        subject = re.search(r"Subject: *(\S+)", first, re.I).group(1)
        hits = self.ok(c.search(None, "SUBJECT", f'"{subject}"'))[0].split()
        self.assertIn(b"1", hits)
        self.assertEqual(self.ok(c.search(None, "BODY", '"no-such-text-anywhere"')), [b""])
        typ, data = c._simple_command("SEARCH", "RETURN", "(MIN MAX COUNT)", "ALL")
        self.assertEqual(typ, "OK")
        self.assertEqual(c.untagged_responses.pop("ESEARCH")[-1].split(b") ", 1)[1],
                         b"MIN 1 MAX 4 COUNT 4")
        c.logout()
        # The flags are kept by the store and seen by the next session.
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        self.assertEqual(self.ok(c.search(None, "SEEN")), [b"2"])
        self.assertEqual(self.ok(c.search(None, "FLAGGED")), [b"2 4"])
        self.ok(c.store("3", "FLAGS", "(\\Answered \\Draft)"))
        c.logout()
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        self.assertIn(b"FLAGS (\\Answered \\Draft)", self.ok(c.fetch("3", "FLAGS"))[0])
        c.logout()


class Filing(SiteTest):
    letters = corpus()[:5]

    def test_copy_move_expunge(self):
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        typ, data = c._simple_command("UID", "COPY", "1:2", "SentMail")
        self.assertEqual(typ, "OK")
        self.assertRegex(data[0], rb"\[COPYUID \d+ 1,2 \d+,\d+\]")
        typ, data = c._simple_command("UID", "MOVE", "3", "SentMail")
        self.assertEqual(typ, "OK", data)
        self.assertRegex(c.untagged_responses.pop("OK")[-1], rb"\[COPYUID \d+ 3 \d+\]")
        self.assertEqual(self.ok(c.select("INBOX")), [b"4"])
        self.ok(c.store("1", "+FLAGS", "\\Deleted"))
        data = self.ok(c.expunge())
        self.assertEqual(data, [b"1"])
        self.assertEqual(self.ok(c.select("SentMail")), [b"3"])
        self.assertEqual(self.ok(c.select("INBOX")), [b"3"])
        # UID EXPUNGE takes only the UIDs named.
        self.ok(c.store("1:2", "+FLAGS", "\\Deleted"))
        uids = self.ok(c.uid("SEARCH", "DELETED"))[0].split()
        typ, data = c.uid("EXPUNGE", uids[0].decode())
        self.assertEqual(typ, "OK", data)
        self.assertEqual(self.ok(c.select("INBOX")), [b"2"])
        self.ok(c.close())
        c.logout()
        listing = self.site.tool("ls", self.site.folder("ann", "SentMail")).stdout
        self.assertIn("3 entries", listing)

    def test_append_read_back(self):
        letter = wire(b"From: Cy <cy@example.org>\nTo: ann@example.org\nSubject: appended\n"
                      b"Message-ID: <append-1@example.org>\n\nHello there.\n")
        c = self.site.connect("ann")
        typ, data = c.append("SentMail", "(\\Seen)", '"05-Feb-2024 10:20:30 +0100"', letter)
        self.assertEqual(typ, "OK", data)
        m = re.search(rb"APPENDUID (\d+) (\d+)", data[0])
        self.assertIsNotNone(m, data)
        self.ok(c.select("SentMail"))
        got = self.ok(c.uid("FETCH", m.group(2).decode(), "(FLAGS INTERNALDATE BODY.PEEK[])"))
        self.assertEqual(got[0][1], letter)
        self.assertIn(b'INTERNALDATE "', got[0][0])
        # 10:20:30 at +0100 is 09:20:30 UTC, whatever zone it is told in.
        when = time.mktime(imaplib.Internaldate2tuple(got[0][0]))
        self.assertEqual(when, calendar.timegm((2024, 2, 5, 9, 20, 30, 0, 0, 0)))
        self.assertIn(b"\\Seen", got[0][0] + (got[1] if len(got) > 1 else b""))
        typ, data = c.append("NoSuchFolder", None, None, letter)
        self.assertEqual(typ, "NO")
        self.assertIn(b"TRYCREATE", data[0])
        c.logout()


class Folders(SiteTest):
    letters = corpus()[:2]

    def test_create_rename_delete(self):
        c = self.site.connect("ann")
        self.ok(c.create("Work/Projects"))
        self.ok(c.create('"Caf&AOk-"'))
        names = b" ".join(self.ok(c.list('""', "*")))
        self.assertIn(b'(\\HasChildren) "/" "Work"', names)
        self.assertIn(b'"Work/Projects"', names)
        self.assertIn(b'"Caf&AOk-"', names)
        self.assertTrue(os.path.isdir(os.path.join(self.site.root("ann"), "Caf\u00e9")))
        self.assertEqual(c.create("Work")[0], "NO")
        self.assertEqual(c.create("INBOX")[0], "NO")
        # A renamed folder keeps its notes and UIDVALIDITY.
        self.ok(c.select("INBOX"))
        self.ok(c.copy("1:2", "Work/Projects"))
        before = self.ok(c.status("Work/Projects", "(MESSAGES UIDVALIDITY)"))[0]
        self.ok(c.rename("Work/Projects", "Archive/2024"))
        after = self.ok(c.status("Archive/2024", "(MESSAGES UIDVALIDITY)"))[0]
        self.assertEqual(before.split(b" ", 1)[1], after.split(b" ", 1)[1])
        self.assertEqual(c.status("Work/Projects", "(MESSAGES)")[0], "NO")
        self.assertEqual(c.rename("INBOX", "Old")[0], "NO")
        # A folder with folders below it stays; an empty one goes.
        self.assertEqual(c.delete("Archive")[0], "NO")
        self.ok(c.delete("Archive/2024"))
        self.ok(c.delete("Archive"))
        self.assertEqual(c.delete("INBOX")[0], "NO")
        self.assertEqual(c.delete("Nothing")[0], "NO")
        for bad in ("../x", "a/../../b", ".hidden", "~x", "#shared", "x/QLBOX.NDX", "/abs"):
            self.assertEqual(c.create(f'"{bad}"')[0], "NO", bad)
        names = b" ".join(self.ok(c.list('""', "*")))
        self.assertNotIn(b"Archive", names)
        c.logout()


class Names(SiteTest):
    def test_another_users_and_outside_names_are_refused(self):
        self.site.import_letters("bob", corpus()[:1])
        c = self.site.connect("ann")
        for name in ("../bob/InBox", "/etc", "~bob", "#shared/bob", "bob/InBox", "INBOX/../../bob/InBox",
                     "..", ".", "INBOX/..", "&AC8-etc", "InBox/1", "QLBOX.NDX"):
            typ, data = c.select(f'"{name}"')
            self.assertEqual(typ, "NO", name)
            typ, data = c.status(f'"{name}"', "(MESSAGES)")
            self.assertEqual(typ, "NO", name)
        names = b" ".join(self.ok(c.list('""', "*")))
        self.assertNotIn(b"bob", names)
        self.assertNotIn(b"..", names)
        c.logout()


class BadInput(SiteTest):
    def test_malformed_commands_get_bad_and_the_session_goes_on(self):
        got = raw_exchange(self.site.port, [
            b"\r\n", b"a1\r\n", b"a2 FROB\r\n", b'a3 LOGIN "ann\r\n', b"a4 SELECT INBOX\r\n",
            b"a5 FETCH 1 (FLAGS)\r\n", b"a6 NOOP\r\n"])
        self.assertTrue(got[0].startswith(b"* OK"))
        self.assertIn(b"BAD", got[1])
        self.assertIn(b"BAD", got[2])
        self.assertTrue(got[3].startswith(b"a2 BAD"))
        self.assertTrue(got[4].startswith(b"a3 BAD"))
        self.assertTrue(got[5].startswith(b"a4 BAD"))
        self.assertTrue(got[6].startswith(b"a5 BAD"))
        self.assertTrue(got[7].startswith(b"a6 OK"))

    def test_a_huge_literal_is_refused_before_it_is_sent(self):
        s = socket.create_connection(("127.0.0.1", self.site.port), timeout=10)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"a1 LOGIN {99999999999}\r\n")
        self.assertTrue(f.readline().startswith(b"a1 NO [TOOBIG]"))
        s.sendall(b"a2 LOGIN {3}\r\n")
        self.assertTrue(f.readline().startswith(b"+"))
        s.sendall(b"ann {12}\r\n")
        self.assertTrue(f.readline().startswith(b"+"))
        s.sendall(PASSWORDS["ann"].encode() + b"\r\n")
        self.assertTrue(f.readline().startswith(b"a2 OK"))
        # An over-long line is dropped up to its end, and answered.
        s.sendall(b"a3 NOOP " + b"x" * 200000 + b"\r\na4 NOOP\r\n")
        self.assertTrue(f.readline().startswith(b"a3 BAD"))
        self.assertTrue(f.readline().startswith(b"a4 OK"))
        s.close()

    def test_a_client_gone_mid_command_leaves_the_server_serving(self):
        s = socket.create_connection(("127.0.0.1", self.site.port), timeout=10)
        s.recv(1000)
        s.sendall(b"a1 LOGIN {5}\r\nan")
        s.close()
        self.site.connect("ann").logout()


class Many(SiteTest):
    letters = corpus()[:3]

    def test_many_connections_at_once(self):
        errors = []
        barrier = threading.Barrier(40)

        def client(n):
            try:
                c = self.site.connect()
                barrier.wait()
                c.login("ann" if n % 2 else "bob", PASSWORDS["ann" if n % 2 else "bob"])
                typ, data = c.select("INBOX")
                want = b"3" if n % 2 else b"0"
                if data != [want]:
                    errors.append((n, data))
                if n % 2:
                    c.fetch("1:*", "(FLAGS ENVELOPE BODY.PEEK[])")
                c.logout()
            except Exception as e:  # noqa: BLE001
                errors.append((n, repr(e)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        # One line for each session's start and end (the last ends may be
        # written after the clients have gone: counted once the server stops).
        self.site.stop()
        self.assertEqual(self.site.log().count(" started"), 40)
        self.assertEqual(self.site.log().count(" ended: "), 40)


if __name__ == "__main__":
    unittest.main()
