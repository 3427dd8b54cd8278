"""A throwaway site for the IMAP tests: a profile with two users and their
passwords, letters imported into their folders, and `mailstor imap` on a
loopback port the kernel picks."""
import imaplib
import os
import shutil
import subprocess
import tempfile
import time

TOOL = os.environ["MAILSTOR_TOOL"]
DATA = os.environ["MAILSTOR_TEST_DATA"]
PASSWORDS = {"ann": "ann-secret-1", "bob": "bob secret \"2\""}


def run(*args, stdin=None, check=True, env=None):
    p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, text=True, env=env)
    if check and p.returncode != 0:
        raise AssertionError(f"mailstor {' '.join(args)}: {p.returncode}\n{p.stdout}\n{p.stderr}")
    return p


class Site:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="mailstor-imap.")
        self.profile = os.path.join(self.dir, "site.profile")
        with open(self.profile, "w") as f:
            f.write(f"MAIL :directory.{self.dir}/server\n")
        # The mail root with its arrival directory, for a serve beside the server.
        os.makedirs(os.path.join(self.dir, "server", "InBox"))
        os.makedirs(os.path.join(self.dir, "server", "Nowhere"))
        for user in PASSWORDS:
            self.tool("user", "add", user, "--root", self.root(user))
            self.tool("user", "passwd", user, stdin=PASSWORDS[user] + "\n")
        self.server = None
        self.port = None
        self._log = None

    def log_file(self):
        self._log = open(os.path.join(self.dir, "imap.log"), "w")
        return self._log

    def root(self, user):
        return os.path.join(self.dir, "users", user)

    def folder(self, user, name="InBox"):
        return os.path.join(self.root(user), name)

    def tool(self, *args, **kw):
        return run("--profile", self.profile, *args, **kw)

    def import_letters(self, user, paths, folder="InBox"):
        self.tool("import", "--to", self.folder(user, folder), *paths)

    def start(self, *extra):
        self.server = subprocess.Popen(
            [TOOL, "--profile", self.profile, "imap", "--listen", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE, stderr=self.log_file(), text=True)
        line = self.server.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise AssertionError("imap did not start: " + line + self.log())
        self.port = int(line.rsplit(":", 1)[1])
        return self.port

    def log(self):
        try:
            with open(os.path.join(self.dir, "imap.log")) as f:
                return f.read()
        except OSError:
            return ""

    def connect(self, user=None):
        c = imaplib.IMAP4("127.0.0.1", self.port, timeout=30)
        if user:
            c.login(user, PASSWORDS[user])
        return c

    def stop(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=30)
        if self.server:
            self.server.stdout.close()
            self.server = None
        if self._log:
            self._log.close()
            self._log = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def corpus():
    """The letters of the test corpus that the store takes."""
    d = os.path.join(DATA, "mail")
    return sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".eml"))


def wire(data):
    """A letter as IMAP sends it: every line end CRLF."""
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
