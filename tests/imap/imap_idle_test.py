"""IDLE: a client idling in its INBOX is told at once of what changes there,
whoever changes it: a letter that a running serve delivers after a
mailstor drop, another session's APPEND and STORE, a mailstor mv in another
process."""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from imap_site import PASSWORDS, TOOL, Site, corpus  # noqa: E402


class Idle(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.site.start()
        self.env = dict(os.environ, MAILSTOR_PROFILE=self.site.profile,
                        MAILSTOR_EVENT_NAMESPACE="imapidle" + str(os.getpid()) + "x" + str(id(self)))
        self.serve = None

    def tearDown(self):
        if self.serve:
            self.serve.terminate()
            self.serve.wait(timeout=30)
        self.site.close()

    def start_serve(self):
        path = os.path.join(self.site.dir, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(30)
        env = dict(self.env, NOTIFY_SOCKET=path)
        with open(os.path.join(self.site.dir, "serve.log"), "w") as log:
            self.serve = subprocess.Popen([TOOL, "serve"], env=env, stdout=subprocess.DEVNULL,
                                          stderr=log)
        try:
            while b"READY=1" not in sock.recv(4096):
                pass
        finally:
            sock.close()

    def idle(self, user="ann"):
        """A session idling in its INBOX: its socket's line reader."""
        s = socket.create_connection(("127.0.0.1", self.site.port), timeout=20)
        f = s.makefile("rb")
        f.readline()
        pw = PASSWORDS[user].replace("\\", "\\\\").replace('"', '\\"')
        s.sendall(f'a1 LOGIN {user} "{pw}"\r\na2 SELECT INBOX\r\na3 IDLE\r\n'.encode())
        while not f.readline().startswith(b"+"):
            pass
        self.addCleanup(s.close)
        return s, f

    def expect(self, f, text):
        line = f.readline()
        self.assertIn(text, line)
        return line

    def test_a_letter_delivered_by_serve_wakes_the_idler(self):
        self.start_serve()
        s, f = self.idle()
        letters = corpus()
        subprocess.run([TOOL, "drop", "--to", "ann", letters[0]], env=self.env, check=True)
        self.expect(f, b"* 1 EXISTS")
        subprocess.run([TOOL, "drop", "--to", "ann", letters[1]], env=self.env, check=True)
        self.expect(f, b"* 2 EXISTS")
        s.sendall(b"DONE\r\n")
        self.expect(f, b"a3 OK")

    def test_other_sessions_and_processes_are_seen(self):
        self.site.import_letters("ann", corpus()[:2])
        s, f = self.idle()
        other = self.site.connect("ann")
        other.select("INBOX")
        other.store("1", "+FLAGS", "\\Seen")
        self.assertRegex(f.readline(), rb"\* 1 FETCH \(UID 1 FLAGS \(\\Seen\)\)")
        other.append("INBOX", None, None, b"From: a@example.org\r\nSubject: x\r\n\r\nhi\r\n")
        self.expect(f, b"* 3 EXISTS")
        other.logout()
        self.site.tool("mv", os.path.join(self.site.folder("ann"), "1.ENV"),
                       self.site.folder("ann", "SentMail"))
        self.expect(f, b"* 1 EXPUNGE")
        self.expect(f, b"* 2 EXISTS")
        s.sendall(b"DONE\r\n")
        self.expect(f, b"a3 OK")


if __name__ == "__main__":
    unittest.main()
