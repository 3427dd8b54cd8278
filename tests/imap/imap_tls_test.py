"""mailstor imap over TLS: implicit TLS (IMAP4_SSL) and STARTTLS, with a
throwaway certificate that the test makes with openssl and the client
verifies."""
import imaplib
import os
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from imap_site import PASSWORDS, TOOL, Site, corpus  # noqa: E402


class Tls(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.site.import_letters("ann", corpus()[:2])
        d = self.site.dir
        self.cert, self.key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", self.key, "-out", self.cert], check=True, capture_output=True)
        self.server = subprocess.Popen(
            [TOOL, "--profile", self.site.profile, "imap", "--listen", "127.0.0.1:0",
             "--listen-tls", "127.0.0.1:0", "--tls-cert", self.cert, "--tls-key", self.key],
            stdout=subprocess.PIPE, stderr=self.site.log_file(), text=True)
        self.plain = int(self.server.stdout.readline().rsplit(":", 1)[1])
        self.tls = int(self.server.stdout.readline().rsplit(":", 1)[1])
        self.ctx = ssl.create_default_context(cafile=self.cert)

    def tearDown(self):
        self.server.terminate()
        self.server.wait(timeout=30)
        self.server.stdout.close()
        self.site.close()

    def test_implicit_tls_login_and_fetch(self):
        c = imaplib.IMAP4_SSL("127.0.0.1", self.tls, ssl_context=self.ctx, timeout=30)
        self.assertEqual(c.login("ann", PASSWORDS["ann"])[0], "OK")
        self.assertEqual(c.select("INBOX"), ("OK", [b"2"]))
        typ, data = c.fetch("1", "(BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        self.assertIn(b"\r\n\r\n", data[0][1])
        c.logout()

    def test_starttls_then_login(self):
        c = imaplib.IMAP4("127.0.0.1", self.plain, timeout=30)
        self.assertIn("STARTTLS", c.capabilities)
        self.assertEqual(c.starttls(ssl_context=self.ctx)[0], "OK")
        # After STARTTLS the capabilities are asked again, and STARTTLS is gone.
        self.assertNotIn("STARTTLS", c.capabilities)
        self.assertEqual(c.login("bob", PASSWORDS["bob"])[0], "OK")
        self.assertEqual(c.select("INBOX"), ("OK", [b"0"]))
        c.logout()

    def test_a_client_that_fails_the_handshake_harms_no_one(self):
        import socket
        s = socket.create_connection(("127.0.0.1", self.tls), timeout=10)
        s.sendall(b"a1 LOGIN ann x\r\n")
        try:
            s.recv(100)
        except ConnectionResetError:
            pass
        s.close()
        c = imaplib.IMAP4_SSL("127.0.0.1", self.tls, ssl_context=self.ctx, timeout=30)
        self.assertEqual(c.login("ann", PASSWORDS["ann"])[0], "OK")
        c.logout()
        with open(os.path.join(self.site.dir, "imap.log")) as f:
            self.assertIn("TLS handshake failed", f.read())


if __name__ == "__main__":
    unittest.main()
