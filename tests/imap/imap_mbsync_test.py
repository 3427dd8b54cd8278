"""mbsync (isync) syncs a folder of the store to a local maildir and back: the
letters come down whole, and a flag changed on either side reaches the other."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from imap_site import PASSWORDS, Site, corpus, wire  # noqa: E402


def maildir_files(d):
    out = {}
    for sub in ("cur", "new"):
        for n in os.listdir(os.path.join(d, sub)):
            out[n] = os.path.join(d, sub, n)
    return out


# mbsync passes over a letter whose header has no end (a letter of header
# lines alone): the letters here have bodies.
LETTERS = [p for p in corpus() if not p.endswith("header_only.eml")][:4]


class Mbsync(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.site.import_letters("ann", LETTERS)
        self.site.start()
        d = self.site.dir
        self.maildir = os.path.join(d, "maildir")
        os.makedirs(self.maildir)
        self.config = os.path.join(d, "mbsyncrc")
        with open(self.config, "w") as f:
            f.write(f"""IMAPAccount store
Host 127.0.0.1
Port {self.site.port}
User ann
Pass {PASSWORDS['ann']}
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account store

MaildirStore local
Path {self.maildir}/
Inbox {self.maildir}/INBOX

Channel inbox
Far :remote:INBOX
Near :local:INBOX
Create Near
Sync All
Expunge Both
SyncState *
""")

    def tearDown(self):
        self.site.close()

    def sync(self):
        p = subprocess.run(["mbsync", "-c", self.config, "inbox"], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr + self.site.log())

    def test_sync_down_and_flags_both_ways(self):
        self.sync()
        inbox = os.path.join(self.maildir, "INBOX")
        files = maildir_files(inbox)
        self.assertEqual(len(files), 4)
        c = self.site.connect("ann")
        c.select("INBOX")
        # The letters as they were delivered.
        served = {}
        for path in LETTERS:
            with open(path, "rb") as f:
                served[wire(f.read())] = True
        for path in files.values():
            with open(path, "rb") as f:
                # mbsync adds a line of its own to the header.
                got = re.sub(rb"X-TUID: [^\r\n]*\r?\n", b"", f.read(), count=1)
                self.assertIn(wire(got), served)
        # Seen here, on the near side: the store learns it.
        name, path = sorted(files.items())[0]
        base, _, flags = name.partition(":2,")
        os.rename(path, os.path.join(inbox, "cur", base + ":2," + "".join(sorted(flags + "S"))))
        self.sync()
        c.noop()
        seen = c.search(None, "SEEN")[1][0].split()
        self.assertEqual(len(seen), 1)
        # Seen on the server: the maildir learns it.
        unseen = c.search(None, "UNSEEN")[1][0].split()
        c.store(unseen[0].decode(), "+FLAGS", "\\Seen")
        c.logout()
        self.sync()
        marked = [n for n in maildir_files(inbox) if re.search(r":2,[A-Z]*S", n)]
        self.assertEqual(len(marked), 2)


if __name__ == "__main__":
    unittest.main()
