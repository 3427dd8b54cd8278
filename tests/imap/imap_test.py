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


    def test_keywords_are_shown_searched_and_kept(self):
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        permanent = [r for r in c.response("OK")[1] if b"PERMANENTFLAGS" in r]
        self.assertTrue(permanent and b"\\*" in permanent[0], permanent)
        other = self.site.connect("ann")
        self.ok(other.select("INBOX"))
        got = self.ok(c.store("1:2", "+FLAGS", "($Forwarded Work)"))
        self.assertIn(b"FLAGS ($Forwarded Work)", got[0])
        # The folder's FLAGS grow by the new keywords.
        self.assertIn(b"Work", c.untagged_responses.pop("FLAGS", [b""])[-1])
        # Keywords match without regard to case, and take the folder's spelling.
        self.ok(c.store("3", "+FLAGS", "(\\Seen work)"))
        self.assertEqual(self.ok(c.search(None, "KEYWORD", "WORK")), [b"1 2 3"])
        self.assertEqual(self.ok(c.search(None, "UNKEYWORD", "$forwarded")), [b"3 4"])
        self.assertIn(b"FLAGS (\\Seen Work)", self.ok(c.fetch("3", "FLAGS"))[0])
        self.ok(c.store("2", "-FLAGS", "(Work)"))
        # Another session hears of it.
        self.ok(other.noop())
        told = b" ".join(other.untagged_responses.pop("FETCH", []))
        self.assertIn(b"$Forwarded", told)
        self.assertIn(b"Work", other.untagged_responses.pop("FLAGS", [b""])[-1])
        # What is not a keyword is refused, and nothing changes.
        for bad in ("(\\Bogus)", "(a]b)", "(" + "x" * 65 + ")"):
            with self.assertRaisesRegex(imaplib.IMAP4.error, "BAD"):
                c.store("4", "+FLAGS", bad)
        many = "(" + " ".join(f"k{i}" for i in range(65)) + ")"
        typ, data = c.store("4", "+FLAGS", many)
        self.assertEqual(typ, "NO", data)
        self.assertEqual(self.ok(c.search(None, "KEYWORD", "k1")), [b""])
        letter = wire(b"From: a@example.org\nSubject: kw\n\nbody\n")
        self.ok(c.append("INBOX", "(\\Flagged Later)", None, letter))
        c.logout()
        other.logout()
        # Kept across a restart of the server.
        self.site.stop()
        self.site.start()
        c = self.site.connect("ann")
        self.ok(c.select("INBOX"))
        flags = self.ok(c.fetch("1:5", "FLAGS"))
        self.assertIn(b"1 (FLAGS ($Forwarded Work))", flags[0])
        self.assertIn(b"2 (FLAGS ($Forwarded))", flags[1])
        self.assertIn(b"5 (FLAGS (\\Flagged Later))", flags[4])
        # FLAGS replaces keywords too.
        self.ok(c.store("1", "FLAGS", "(\\Seen)"))
        self.assertEqual(self.ok(c.search(None, "KEYWORD", "Work")), [b"3"])
        c.logout()


# Letters whose words lie behind a transfer encoding, a charset or an
# encoded word: what SEARCH BODY and TEXT must find.
SEARCH_LETTERS = [
    # 1: base64 text
    b"From: a@example.org\nSubject: one\nContent-Type: text/plain; charset=utf-8\n"
    b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(
        "The harvest moon rose over the gr\u00fcne Wiese.\n".encode()) + b"\n",
    # 2: quoted-printable, a word cut by a soft line break, latin-1
    b"From: b@example.org\nSubject: two\nContent-Type: text/plain; charset=iso-8859-1\n"
    b"Content-Transfer-Encoding: quoted-printable\n\nA caf=E9 by the light=\nhouse.\n",
    # 3: an encoded-word subject, a base64 attachment that is not text
    b"From: c@example.org\nSubject: =?utf-8?B?" + base64.b64encode("Gr\u00fc\u00dfe".encode())
    + b"?= =?iso-8859-1?Q?_aus_K=F6ln?=\nMIME-Version: 1.0\n"
    b"Content-Type: multipart/mixed; boundary=XX\n\n--XX\nContent-Type: text/plain\n\n"
    b"plain words\n--XX\nContent-Type: application/octet-stream\n"
    b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(b"secretpayload") +
    b"--XX--\n",
    # 4: a forwarded message inside, its body in base64
    b"From: d@example.org\nSubject: four\nMIME-Version: 1.0\n"
    b"Content-Type: multipart/mixed; boundary=YY\n\n--YY\nContent-Type: text/plain\n\nsee below\n"
    b"--YY\nContent-Type: message/rfc822\n\nFrom: e@example.org\nSubject: inner lighthouse\n"
    b"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
    + base64.encodebytes(b"deep inside words\n") + b"--YY--\n",
]


class Search(SiteTest):
    def setUp(self):
        super().setUp()
        self.c = self.site.connect("ann")
        self.ok(self.c.create("Search"))
        for letter in SEARCH_LETTERS:
            self.ok(self.c.append("Search", None, None, wire(letter)))
        self.ok(self.c.select("Search"))

    def tearDown(self):
        self.c.logout()
        super().tearDown()

    def search(self, *keys, charset="UTF-8"):
        typ, data = self.c.uid("SEARCH", "CHARSET", charset, *keys)
        self.assertEqual(typ, "OK", (keys, data))
        return data[0].split()

    def test_body_and_text_match_decoded_text(self):
        cases = [
            (("BODY", "harvest"), [b"1"]),                   # base64
            (("BODY", '"HARVEST MOON"'), [b"1"]),            # without regard to case
            (("BODY", '"gr\u00fcne"'), [b"1"]),              # UTF-8 as it is
            (("BODY", "lighthouse"), [b"2", b"4"]),          # soft line break; the inner header
            (("BODY", '"caf\u00e9"'), [b"2"]),               # latin-1 to UTF-8
            (("BODY", "secretpayload"), []),                 # attachments are not text
            (("BODY", '"plain words"'), [b"3"]),
            (("BODY", '"deep inside"'), [b"4"]),             # base64 in an attached message
            (("BODY", "one"), []),                           # BODY is not the header
            (("TEXT", "one"), [b"1"]),                       # TEXT is
            (("TEXT", '"Gr\u00fc\u00dfe aus K\u00f6ln"'), [b"3"]),  # encoded words joined
            (("SUBJECT", '"K\u00f6ln"'), [b"3"]),
            (("SUBJECT", "utf-8"), [b"3"]),                  # as written too
            (("OR", "BODY", "harvest", "BODY", "words"), [b"1", b"3", b"4"]),
            (("NOT", "BODY", "lighthouse"), [b"1", b"3"]),
        ]
        for keys, want in cases:
            keys = tuple(k.encode() if any(ord(ch) > 127 for ch in k) else k for k in keys)
            literal = [k for k in keys if isinstance(k, bytes)]
            if literal:
                # A non-ASCII string goes as a literal.
                self.c.literal = literal[0].strip(b'"')
                keys = tuple(k for k in keys if not isinstance(k, bytes))
            self.assertEqual(self.search(*keys), want, keys)

    def test_a_saved_result_is_used_by_later_commands(self):
        c = self.c
        typ, data = c._simple_command("UID", "SEARCH", "RETURN", "(SAVE)", "BODY", "lighthouse")
        self.assertEqual(typ, "OK", data)
        # SAVE alone answers no ESEARCH.
        self.assertNotIn("ESEARCH", c.untagged_responses)
        got = self.ok(c.fetch("$", "(UID)"))
        self.assertEqual([re.search(rb"UID (\d+)", g).group(1) for g in got], [b"2", b"4"])
        self.ok(c.store("$", "+FLAGS", "(\\Flagged)"))
        self.assertEqual(self.ok(c.search(None, "FLAGGED")), [b"2 4"])
        self.assertEqual(self.ok(c.search(None, "$", "BODY", "see")), [b"4"])
        self.assertEqual(self.ok(c.search(None, "OR", "$", "1")), [b"1 2 4"])
        self.ok(c.copy("$", "INBOX"))
        # MIN and MAX with SAVE save only those, and answer as asked.
        typ, data = c._simple_command("SEARCH", "RETURN", "(SAVE MAX)", "ALL")
        self.assertEqual(typ, "OK")
        self.assertTrue(c.untagged_responses.pop("ESEARCH")[-1].endswith(b"MAX 4"))
        self.assertEqual(self.ok(c.uid("SEARCH", "UID", "$")), [b"4"])
        # An expunged message leaves the saved result.
        self.ok(c._simple_command("SEARCH", "RETURN", "(SAVE)", "FLAGGED"))
        self.ok(c.store("2", "+FLAGS", "(\\Deleted)"))
        self.ok(c.expunge())
        self.assertEqual(self.ok(c.uid("SEARCH", "$")), [b"4"])
        # A search that fails empties it; a new SELECT forgets it.
        with self.assertRaisesRegex(imaplib.IMAP4.error, "BAD"):
            c._simple_command("SEARCH", "RETURN", "(SAVE)", "BOGUS")
        self.assertEqual(self.ok(c.search(None, "$")), [b""])
        self.ok(c._simple_command("SEARCH", "RETURN", "(SAVE)", "ALL"))
        self.ok(c.select("Search"))
        self.assertEqual(self.ok(c.search(None, "$")), [b""])
        self.ok(c._simple_command("SEARCH", "RETURN", "(SAVE)", "UID", "4"))
        typ, data = c.uid("EXPUNGE", "$")
        self.assertEqual(typ, "OK", data)
        self.assertEqual(self.ok(c.uid("SEARCH", "ALL")), [b"1 3 4"])  # 4 was not \Deleted
        self.assertIn(b"SEARCHRES", self.ok(c.capability())[0])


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


    def test_subscriptions_are_kept_and_follow_renames(self):
        c = self.site.connect("ann")
        self.ok(c.create("Work/Projects"))
        self.ok(c.create("Old"))
        # Nothing is subscribed at first.
        self.assertEqual(self.ok(c.lsub('""', "*")), [None])
        for name in ("INBOX", "Work", "Work/Projects", "Old"):
            self.ok(c.subscribe(name))
        self.ok(c.subscribe("Work"))  # again: still once
        self.assertEqual(c.subscribe("Nothing")[0], "NO")
        for bad in ("../x", "/abs", "~bob/INBOX", "#shared"):
            self.assertEqual(c.subscribe(f'"{bad}"')[0], "NO", bad)
        self.ok(c.unsubscribe("Work"))
        listed = self.ok(c._simple_command("LIST", "(SUBSCRIBED)", '""', "*"))
        listed = c.untagged_responses.pop("LIST", [])
        self.assertEqual(sorted(l.rsplit(b" ", 1)[1] for l in listed),
                         [b'"INBOX"', b'"Old"', b'"Work/Projects"'])
        self.assertTrue(all(b"\\Subscribed" in l for l in listed), listed)
        # A plain LIST says which are subscribed when asked.
        self.ok(c._simple_command("LIST", '""', "*", "RETURN", "(SUBSCRIBED)"))
        plain = {l.rsplit(b" ", 1)[1]: l for l in c.untagged_responses.pop("LIST", [])}
        self.assertNotIn(b"\\Subscribed", plain[b'"Work"'])
        self.assertIn(b"\\Subscribed", plain[b'"Old"'])
        # A rename takes the subscriptions of the folder and those below it.
        self.ok(c.rename("Work", "Archive"))
        lsub = self.ok(c.lsub('""', "*"))
        self.assertIn(b'"Archive/Projects"', b" ".join(lsub))
        self.assertNotIn(b'"Work/Projects"', b" ".join(lsub))
        # A deleted folder stays subscribed, as a name that is not there.
        self.ok(c.delete("Old"))
        self.ok(c._simple_command("LIST", "(SUBSCRIBED)", '""', "Old"))
        self.assertIn(b"\\NonExistent", c.untagged_responses.pop("LIST", [b""])[0])
        self.assertIn(b"\\Noselect", self.ok(c.lsub('""', "Old"))[0])
        self.ok(c.unsubscribe("Old"))
        c.logout()
        # Kept across a restart, in the user's root.
        self.site.stop()
        self.site.start()
        c = self.site.connect("ann")
        self.assertEqual(sorted(l.rsplit(b" ", 1)[1] for l in self.ok(c.lsub('""', "*"))),
                         [b'"Archive/Projects"', b'"INBOX"'])
        c.logout()
        # A rebuild of the tree with --delete-unburst takes it for no letter.
        self.site.tool("reindex", self.site.root("ann"), "--delete-unburst")
        with open(os.path.join(self.site.root("ann"), "QLBOX.SUB")) as f:
            self.assertEqual(f.read(), "Archive/Projects\nInBox\n")
        # The other user has subscriptions of their own.
        c = self.site.connect("bob")
        self.assertEqual(self.ok(c.lsub('""', "*")), [None])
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


class Autologout(SiteTest):
    def setUp(self):
        self.site = Site()
        self.site.start("--autologout", "3")

    def test_a_silent_connection_is_logged_out_and_a_busy_one_is_not(self):
        def bye_within(f, seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                line = f.readline()
                if not line:
                    return False
                if line.startswith(b"* BYE autologout"):
                    return f.readline() == b""  # and then closed
            return False
        silent = socket.create_connection(("127.0.0.1", self.site.port), timeout=20)
        sf = silent.makefile("rb")
        sf.readline()
        # Logged in and idling, but silent.
        idler = self.site.connect("ann")
        self.ok(idler.select("INBOX"))
        tag = idler._new_tag()
        idler.send(tag + b" IDLE\r\n")
        self.assertTrue(idler.readline().startswith(b"+"))
        talker = self.site.connect("bob")
        started = time.monotonic()
        while time.monotonic() - started < 5:
            self.ok(talker.noop())
            time.sleep(0.3)
        self.assertTrue(bye_within(sf, 20))
        idler.sock.settimeout(20)
        self.assertTrue(idler.readline().startswith(b"* BYE autologout"))
        self.ok(talker.noop())
        talker.logout()
        silent.close()
        self.assertIn("autologout", self.site.log())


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
