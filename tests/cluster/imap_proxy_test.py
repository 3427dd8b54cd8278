"""`mailstor imap --site`: one IMAP address for a site of two cells. Each cell
is a store with its own `mailstor imap`; etcd says which cell each user is
in and where the cell's IMAP is; imaplib logs in at the front and reads the
mail of the user's own cell."""
import base64
import imaplib
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "imap"))
from etcd_fixture import Etcd  # noqa: E402
from imap_site import PASSWORDS, TOOL, Site, corpus  # noqa: E402

PREFIX = "/mailstor/ex/"


class Proxy(unittest.TestCase):
    def setUp(self):
        self.etcd = Etcd()
        self.addCleanup(self.etcd.close)
        # Two cells, each a store with ann and bob; ann lives in c1, bob in c2.
        letters = corpus()
        self.cells = {"c1": Site(), "c2": Site()}
        for cell, site in self.cells.items():
            self.addCleanup(site.close)
        self.cells["c1"].import_letters("ann", letters[:3])
        self.cells["c2"].import_letters("bob", letters[3:4])
        self.ports = {cell: site.start() for cell, site in self.cells.items()}
        self.etcd.put(PREFIX + "users/ann", "c1")
        self.etcd.put(PREFIX + "users/bob", "c2")
        for cell, port in self.ports.items():
            self.own(cell, port)
        self.dir = tempfile.mkdtemp(prefix="mailstor-proxy.")
        self.cert, self.key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", self.key, "-out", self.cert], check=True, capture_output=True)
        self.log = open(os.path.join(self.dir, "proxy.log"), "w")
        self.fronts = []
        self.port = self.start_front("PROXY :backend.loopback\n")

    def start_front(self, proxy_line):
        profile = os.path.join(self.dir, f"site{len(self.fronts)}.profile")
        with open(profile, "w") as f:
            f.write("SITE :name.ex :domains.example.org\n"
                    f"ETCD :endpoints.{','.join(self.etcd.endpoints)} :timeout.1000\n"
                    "CELL :name.c1\nCELL :name.c2\n" + proxy_line)
        front = subprocess.Popen(
            [TOOL, "imap", "--site", profile, "--listen", "127.0.0.1:0",
             "--tls-cert", self.cert, "--tls-key", self.key],
            stdout=subprocess.PIPE, stderr=self.log, text=True,
            env=dict(os.environ, MAILSTOR_LOG_LEVEL="3"))
        self.fronts.append(front)
        line = front.stdout.readline()
        self.assertTrue(line.startswith("listening on "), line + self.front_log())
        return int(line.rsplit(":", 1)[1])

    def tearDown(self):
        for front in self.fronts:
            front.terminate()
            self.assertEqual(front.wait(timeout=30), 0)
            front.stdout.close()
        self.log.close()
        subprocess.run(["rm", "-rf", self.dir])

    def certificate(self, name):
        cert, key = os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        return cert, key

    def own(self, cell, port, host="h1"):
        self.etcd.put(PREFIX + "owners/" + cell,
                      f'{{"host":"{host}","lmtp":"127.0.0.1:1","imap":"127.0.0.1:{port}"}}')

    def front_log(self):
        with open(os.path.join(self.dir, "proxy.log")) as f:
            return f.read()

    def connect(self, port=None):
        return imaplib.IMAP4("127.0.0.1", port or self.port, timeout=30)

    def letters(self, c):
        typ, data = c.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK")
        n = int(data[0])
        out = []
        for i in range(1, n + 1):
            typ, d = c.fetch(str(i), "(BODY.PEEK[])")
            out.append(d[0][1])
        return out

    def test_each_user_reads_the_mail_of_their_own_cell(self):
        for user, cell in (("ann", "c1"), ("bob", "c2")):
            direct = self.cells[cell].connect(user)
            want = self.letters(direct)
            direct.logout()
            c = self.connect()
            self.assertEqual(c.login(user, PASSWORDS[user])[0], "OK")
            self.assertEqual(self.letters(c), want)
            self.assertEqual(len(want), 3 if user == "ann" else 1)
            # The session is the backend's: flags set through the front stay.
            c.select("INBOX")
            self.assertEqual(c.store("1", "+FLAGS", "\\Flagged")[0], "OK")
            c.logout()
        d = self.cells["c1"].connect("ann")
        d.select("INBOX", readonly=True)
        self.assertIn(b"\\Flagged", d.fetch("1", "(FLAGS)")[1][0])
        d.logout()
        self.assertIn("imap proxy: ann from 127.0.0.1 to cell c1", self.front_log())

    def test_logins_of_every_form_and_their_refusals(self):
        # AUTHENTICATE PLAIN, a login by address, and a password with blanks
        # and quotes (sent quoted).
        c = self.connect()
        plain = "\0bob\0" + PASSWORDS["bob"]
        self.assertEqual(c.authenticate("PLAIN", lambda _: plain.encode())[0], "OK")
        self.assertEqual(len(self.letters(c)), 1)
        c.logout()
        c = self.connect()
        self.assertEqual(c.login("Ann@Example.ORG", PASSWORDS["ann"])[0], "OK")
        c.logout()
        # A wrong password and an unknown user get the same answer.
        for user, password in (("ann", "wrong"), ("carl", "x"), ("ann@elsewhere.org", PASSWORDS["ann"])):
            c = self.connect()
            with self.assertRaises(imaplib.IMAP4.error) as e:
                c.login(user, password)
            self.assertIn("AUTHENTICATIONFAILED", str(e.exception), user)
            c.logout()
        # Nothing but the login and its neighbours before it.
        c = self.connect()
        with self.assertRaises(imaplib.IMAP4.error):
            c.select("INBOX")
        self.assertEqual(c.noop()[0], "OK")
        c.logout()
        # The password never reaches the front's log.
        self.assertNotIn(PASSWORDS["ann"], self.front_log())

    def test_a_cell_without_an_owner_is_unavailable_until_it_has_one(self):
        self.etcd.delete(PREFIX + "owners/c1")
        c = self.connect()
        with self.assertRaises(imaplib.IMAP4.error) as e:
            c.login("ann", PASSWORDS["ann"])
        self.assertIn("[UNAVAILABLE]", str(e.exception))
        c.logout()
        # Its new owner is taken at the next login.
        self.own("c1", self.ports["c1"], host="h2")
        c = self.connect()
        self.assertEqual(c.login("ann", PASSWORDS["ann"])[0], "OK")
        c.logout()
        # An owner whose IMAP is down, and one on another host while the
        # front may only reach loopback ones: unavailable as well.
        for address in ("127.0.0.1:1", "192.0.2.1:143"):
            self.etcd.put(PREFIX + "owners/c1", f'{{"host":"h3","lmtp":"x:1","imap":"{address}"}}')
            c = self.connect()
            with self.assertRaises(imaplib.IMAP4.error) as e:
                c.login("ann", PASSWORDS["ann"])
            self.assertIn("[UNAVAILABLE]", str(e.exception), address)
            c.logout()
        self.assertIn("no loopback address", self.front_log())

    def test_backends_over_tls_are_checked_against_the_sites_ca(self):
        # c1's IMAP over TLS, with a certificate of the site's CA.
        cert, key = self.certificate("cell")
        site = self.cells["c1"]
        tls_imap = subprocess.Popen(
            [TOOL, "--profile", site.profile, "imap", "--listen", "127.0.0.1:0",
             "--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (tls_imap.terminate(), tls_imap.wait(30), tls_imap.stdout.close()))
        tls_imap.stdout.readline()
        tls_port = int(tls_imap.stdout.readline().rsplit(":", 1)[1])
        self.own("c1", tls_port)
        trusting = self.start_front(f"PROXY :backend.tls :cafile.{cert}\n")
        c = self.connect(trusting)
        self.assertEqual(c.login("ann", PASSWORDS["ann"])[0], "OK")
        self.assertEqual(len(self.letters(c)), 3)
        c.logout()
        # A front that trusts another CA does not hand the password over.
        other, _ = self.certificate("other")
        doubting = self.start_front(f"PROXY :backend.tls :cafile.{other}\n")
        c = self.connect(doubting)
        with self.assertRaises(imaplib.IMAP4.error) as e:
            c.login("ann", PASSWORDS["ann"])
        self.assertIn("[UNAVAILABLE]", str(e.exception))
        c.logout()
        self.assertIn("certificate", self.front_log())
        # The loopback front does not speak plain text to a TLS port either:
        # the backend's greeting never comes in the clear.
        c = self.connect()
        with self.assertRaises(imaplib.IMAP4.error):
            c.login("ann", PASSWORDS["ann"])
        c.logout()

    def test_starttls_on_the_client_side(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        c = self.connect()
        self.assertIn("STARTTLS", c.capabilities)
        self.assertEqual(c.starttls(ssl_context=ctx)[0], "OK")
        self.assertNotIn("STARTTLS", c.capabilities)
        self.assertEqual(c.login("ann", PASSWORDS["ann"])[0], "OK")
        self.assertEqual(len(self.letters(c)), 3)
        c.logout()

    def test_idle_is_relayed(self):
        c = self.connect()
        c.login("bob", PASSWORDS["bob"])
        c.select("INBOX")
        tag = c._new_tag().decode()
        c.send(f"{tag} IDLE\r\n".encode())
        self.assertTrue(c.readline().startswith(b"+"))
        # Another session of bob's, straight at the cell, adds a letter.
        d = self.cells["c2"].connect("bob")
        with open(corpus()[0], "rb") as f:
            d.append("INBOX", None, None, f.read())
        d.logout()
        c.sock.settimeout(20)
        self.assertIn(b"EXISTS", c.readline())
        c.send(b"DONE\r\n")
        while not c.readline().startswith(tag.encode()):
            pass
        c.logout()


if __name__ == "__main__":
    unittest.main()
