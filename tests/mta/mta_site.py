"""What the MTA end-to-end runs share: a small site with its users, a
`mailstor serve` beside it, a throwaway Postfix instance, the set-ups that
docs/mta.md gives (read from the doc itself, so that what the doc says is what
runs) and the checks of what arrived.

Each run is a program of its own (exit 0 passed, 1 failed, 77 skipped) that
make test-mta starts.
"""
import argparse
import grp
import json
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time

SKIP = 77
DOMAIN = "mailstor.test"
HERE = os.path.dirname(os.path.abspath(__file__))
MTA_DOC = os.path.join(HERE, "..", "..", "docs", "mta.md")

# The names docs/mta.md uses for an installed site, and what a run puts in
# their place.
DOC_DROP = "/usr/bin/mailstor-drop"
DOC_PROFILE = "/etc/mailstor/mailstor.profile"


class Log:
    def __init__(self, name):
        self.name = name

    def __call__(self, msg):
        print(f"{self.name}: {msg}", flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parents_of(path):
    """The directories from / down to the one that holds path."""
    out = []
    d = os.path.dirname(os.path.abspath(path))
    while True:
        out.append(d)
        if d == "/":
            break
        d = os.path.dirname(d)
    return list(reversed(out))


def wait_for(log, what, pred, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    log(f"timed out waiting for {what}")
    return False


def skip_reason_for_postfix():
    if os.geteuid() != 0:
        return "a throwaway Postfix instance needs root"
    if not shutil.which("postfix") or not os.path.exists("/usr/lib/postfix/sbin/master"):
        return "Postfix is not installed"
    if not shutil.which("script"):
        return "util-linux's script is missing"
    return None


def begin_postfix_run(log, prefix):
    """The start of a run through Postfix: its command line (--mailstor,
    --workdir), the reason to skip it, its directory. Answers (work,
    mailstor); ends the program with SKIP when the run cannot be made."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--mailstor", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    reason = skip_reason_for_postfix()
    if reason:
        log("SKIPPED: " + reason)
        raise SystemExit(SKIP)
    return prepare_workdir(log, args.mailstor, args.workdir, prefix)


def prepare_workdir(log, mailstor, workdir, prefix):
    """The run's directory and the program it runs, both reachable by the
    MTA's daemons and the delivery users. Where the build tree's parents are
    closed to them (a clone under /root), the run works under /tmp with
    copies of the programs instead. Answers (work, mailstor)."""
    mailstor = os.path.abspath(mailstor)
    work = os.path.abspath(workdir)
    if all(os.stat(d).st_mode & 0o001 for d in parents_of(work) + parents_of(mailstor)):
        shutil.rmtree(work, ignore_errors=True)
    else:
        work = tempfile.mkdtemp(prefix=prefix)
        os.chmod(work, 0o755)
        for prog in ("mailstor", "mailstor-drop"):
            src = os.path.join(os.path.dirname(mailstor), prog)
            if os.path.exists(src):
                shutil.copy2(src, os.path.join(work, prog))
        mailstor = os.path.join(work, "mailstor")
        log(f"the build tree is closed to other users; working in {work}")
    os.makedirs(work, exist_ok=True)
    return work, mailstor


class Site:
    """A small mail site: a profile, a mail root and its users (alice, bob
    and the postmaster admin unless named)."""

    def __init__(self, root, mailstor, users=("alice", "bob", "admin"), postmaster="admin"):
        self.root = root
        self.mailstor = mailstor
        self.profile = os.path.join(root, "mailstor.profile")
        self.mailroot = os.path.join(root, "server")
        self.arrival = os.path.join(self.mailroot, "InBox")
        self.users = {u: os.path.join(root, "users", u) for u in users}
        self.drop = os.path.join(os.path.dirname(mailstor), "mailstor-drop")
        self.serve_proc = None
        os.makedirs(self.mailroot, exist_ok=True)
        with open(self.profile, "w") as f:
            f.write(f"MAIL :directory.{self.mailroot}\n")
            for u, r in self.users.items():
                f.write(f"USER :user.{u} :root.{r} :name.{u.title()} Test\n")
            if postmaster:
                f.write(f"POSTMASTER :user.{postmaster}\n")
        for r in self.users.values():
            os.makedirs(r, exist_ok=True)
        os.makedirs(self.arrival)

    def run(self, *args, **kw):
        return subprocess.run([self.mailstor, "--profile", self.profile, *args],
                              capture_output=True, **kw)

    def share_arrival(self, group):
        """The hand-over as docs/arrival.md sets it up: the arrival
        directory's group may create files in it but not list it, and a
        copy of mailstor-drop is set-group-ID to that group, so that senders
        need no group. Answers the copy's path."""
        gid = grp.getgrnam(group).gr_gid
        os.chown(self.arrival, 0, gid)
        os.chmod(self.arrival, 0o1730)
        drop = os.path.join(os.path.dirname(self.root), "mailstor-drop-sgid")
        shutil.copy2(self.drop, drop)
        os.chown(drop, 0, gid)
        os.chmod(drop, 0o2755)
        self.drop = drop
        return drop

    def notes(self, user, folder="InBox"):
        """(subject, name) of each note of a user's folder."""
        path = os.path.join(self.users[user], folder)
        if not os.path.exists(os.path.join(path, "QLBOX.NDX")):
            return []
        r = self.run("ls", "--format=json", path, text=True)
        if r.returncode != 0:
            return []
        return [(e.get("subject") or "", e["name"]) for e in json.loads(r.stdout)
                if e.get("kind") not in ("folder", "inbox", "outbox")]

    def count(self, user, subject):
        return sum(subject in s for s, _ in self.notes(user))

    def letter(self, user, subject):
        """The bytes of the one note of the user's inbox with that subject."""
        names = [n for s, n in self.notes(user) if subject in s]
        if len(names) != 1:
            return None
        r = self.run("export", os.path.join(self.users[user], "InBox", names[0]))
        return r.stdout if r.returncode == 0 else None

    def waiting(self):
        """What is left in the arrival directory besides the store's own files."""
        return sorted(n for n in os.listdir(self.arrival)
                      if n not in ("serve.lock", "handovers.seen")
                      and not n.startswith("QLBOX.") and not n.startswith("."))

    def start_serve(self, work, *extra):
        self.serve_log_path = os.path.join(work, "serve.log")
        self.serve_log = open(self.serve_log_path, "w")
        self.serve_proc = subprocess.Popen([self.mailstor, "--profile", self.profile, "serve", *extra],
                                           stdout=self.serve_log, stderr=subprocess.STDOUT)

    def stop_serve(self, failures):
        if not self.serve_proc:
            return
        self.serve_proc.send_signal(signal.SIGTERM)
        try:
            self.serve_proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.serve_proc.kill()
            failures.append("serve did not end on SIGTERM")
        self.serve_log.close()

    def serve_log_text(self):
        try:
            with open(self.serve_log_path) as f:
                return f.read()
        except (OSError, AttributeError):
            return ""


def letter_bytes(subject, rcpts, body=None):
    """A letter with the lines MTAs and stores like to change: a line that
    begins with "From ", one that is a lone dot, one with leading dots,
    8-bit text, trailing blanks, a long line and a header of the kind an MTA
    may strip (Delivery-Date)."""
    if body is None:
        body = ("Hello from the end-to-end test.\n"
                "From here on the lines are hard for an MTA.\n"
                ">From an already quoted line\n"
                ".\n"
                "..two dots\n"
                "Gr\u00fc\u00dfe, trailing blanks   \n"
                + "x" * 900 + "\n"
                "\n"
                "last line\n")
    return (f"From: Sender <sender@example.org>\n"
            f"To: {', '.join(rcpts)}\n"
            f"Subject: {subject}\n"
            f"Date: Thu, 31 Dec 2026 10:00:00 +0000\n"
            f"Message-ID: <{subject.replace(' ', '-')}@example.org>\n"
            f"Delivery-Date: Wed, 30 Dec 2026 09:00:00 +0000\n"
            f"MIME-Version: 1.0\n"
            f"Content-Type: text/plain; charset=utf-8\n"
            f"Content-Transfer-Encoding: 8bit\n"
            f"\n{body}").encode()


def send(port, rcpts, subject, body="Hello from the end-to-end test.\n", raw=None):
    # smtplib sends bytes as they are: the line ends of SMTP are CRLF.
    msg = raw.replace(b"\n", b"\r\n") if raw is not None else (
        f"From: Sender <sender@example.org>\r\nTo: {', '.join(rcpts)}\r\n"
        f"Subject: {subject}\r\nDate: Thu, 31 Dec 2026 10:00:00 +0000\r\n"
        f"Message-ID: <{subject.replace(' ', '-')}@example.org>\r\n\r\n{body}")
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.sendmail("sender@example.org", rcpts, msg)


HEADER_NAME = re.compile(rb"^([A-Za-z0-9-]+):")


def added_by_mta(stored, sent, allowed):
    """Checks that the stored letter is the sent one with header lines (and
    their continuations) added at its top, each of a field named in allowed
    (lower case). Answers None when it is, or what differs."""
    if not stored.endswith(sent):
        n = next((i for i, (a, b) in enumerate(zip(stored[::-1], sent[::-1])) if a != b),
                 min(len(stored), len(sent)))
        return f"the letter's bytes changed ({n} bytes from its end: {stored[-n - 40:-n + 40]!r})"
    name = None
    for line in stored[:len(stored) - len(sent)].split(b"\n")[:-1]:
        if line[:1] in (b" ", b"\t") and name:
            continue
        m = HEADER_NAME.match(line)
        if not m:
            return f"a line that is no header was added: {line!r}"
        name = m.group(1).decode().lower()
        if name not in allowed:
            return f"a {name} line was added"
    return None


def doc_blocks(heading):
    """The fenced blocks of docs/mta.md under the heading whose text begins
    with heading, up to the next heading of the same or a higher level."""
    with open(MTA_DOC) as f:
        lines = f.read().split("\n")
    blocks, level, inside, block = [], None, False, None
    for line in lines:
        if block is not None:
            if line.startswith("```"):
                blocks.append("\n".join(block) + "\n")
                block = None
            else:
                block.append(line)
            continue
        m = re.match(r"^(#+) (.*)$", line)
        if m:
            if inside and len(m.group(1)) <= level:
                break
            if not inside and m.group(2).startswith(heading):
                inside, level = True, len(m.group(1))
            continue
        if inside and line.startswith("```"):
            block = []
    if not blocks:
        raise SystemExit(f"docs/mta.md has no set-up under '{heading}'")
    return blocks


class Postfix:
    """A throwaway Postfix instance (configuration, queue and log under
    base, SMTP on a loopback port) with the settings every run needs; each
    run adds its own delivery settings to main.cf and master.cf."""

    def __init__(self, base, port):
        self.base = base
        self.etc = os.path.join(base, "etc")
        self.queue = os.path.join(base, "queue")
        self.data = os.path.join(base, "data")
        self.maillog = os.path.join(base, "maillog")
        for d in (self.etc, self.queue, self.data):
            os.makedirs(d, exist_ok=True)
        shutil.chown(self.data, user="postfix")
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(f"""compatibility_level = 3.6
queue_directory = {self.queue}
data_directory = {self.data}
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.{DOMAIN}
mydomain = {DOMAIN}
myorigin = {DOMAIN}
mydestination = {DOMAIN}
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
alias_maps =
alias_database =
biff = no
smtputf8_enable = no
maillog_file = {self.maillog}
maillog_file_prefixes = {base}
# Short retry times so that a deferred letter is tried again quickly.
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
""")
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            f.write(f"""127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
smtp      unix  -       -       n       -       -       smtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
""")

    def add(self, main_cf="", master_cf=""):
        """Settings after the common ones (in main.cf a later one wins)."""
        with open(os.path.join(self.etc, "main.cf"), "a") as f:
            f.write(main_cf)
        with open(os.path.join(self.etc, "master.cf"), "a") as f:
            f.write(master_cf)

    def postfix(self, *args):
        # The postfix command reports only to syslog unless it has a terminal.
        return subprocess.run(["script", "-qec", " ".join(["postfix", "-c", self.etc, *args]), "/dev/null"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def start(self):
        r = self.postfix("start")
        return r.returncode == 0, r.stdout + r.stderr

    def stop(self):
        self.postfix("stop")

    def queue_empty(self):
        r = subprocess.run(["postqueue", "-c", self.etc, "-j"], capture_output=True, text=True)
        return r.returncode == 0 and not r.stdout.strip()

    def log_text(self):
        try:
            with open(self.maillog) as f:
                return f.read()
        except OSError:
            return ""


def report(log, failures, passed, tails):
    """Prints the failures with the tails of the logs, answers the exit status."""
    if failures:
        for f in failures:
            log("FAILED: " + f)
        for name, text in tails:
            log(f"{name} tail:\n" + text[-3000:])
        return 1
    log("passed: " + passed)
    return 0
