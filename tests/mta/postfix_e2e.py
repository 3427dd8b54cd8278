#!/usr/bin/env python3
"""End-to-end delivery through a real MTA.

Runs a throwaway Postfix instance of its own (configuration, queue and data
directories under WORKDIR, SMTP on a free loopback port only), whose local
transport is a pipe to `mailstor-drop`, and a `mailstor serve` on a small
site. Letters sent over SMTP must arrive in the recipients' inboxes; a letter
for an unknown user must reach the postmaster; letters sent while the arrival
directory cannot be written must be deferred by Postfix and delivered exactly
once when it can.

Exit status: 0 passed, 1 failed, 77 skipped (no Postfix, not root).
"""
import argparse
import os
import grp
import pwd
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
DOMAIN = "mailstor.test"


def log(msg):
    print(f"mta-e2e: {msg}", flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Site:
    """A small mail site: a profile, a mail root and three users."""

    def __init__(self, root, mailstor, group):
        self.root = root
        self.mailstor = mailstor
        self.group = group
        self.profile = os.path.join(root, "mailstor.profile")
        self.mailroot = os.path.join(root, "server")
        self.users = {u: os.path.join(root, "users", u) for u in ("alice", "bob", "admin")}
        os.makedirs(self.mailroot, exist_ok=True)
        with open(self.profile, "w") as f:
            f.write(f"MAIL :directory.{self.mailroot}\n")
            for u, r in self.users.items():
                f.write(f"USER :user.{u} :root.{r} :name.{u.title()} Test\n")
            f.write("POSTMASTER :user.admin\n")
        for r in self.users.values():
            os.makedirs(r, exist_ok=True)

    def run(self, *args, **kw):
        return subprocess.run([self.mailstor, "--profile", self.profile, *args],
                              capture_output=True, text=True, **kw)

    def inbox_subjects(self, user):
        """The subjects of the notes in a user's inbox (mailstor ls)."""
        inbox = os.path.join(self.users[user], "InBox")
        if not os.path.exists(os.path.join(inbox, "QLBOX.NDX")):
            return []
        r = self.run("ls", inbox)
        subjects = []
        for line in r.stdout.splitlines()[1:]:
            if line.endswith("entries") or line.endswith("entry"):
                continue
            subjects.append(line)
        return subjects


class Postfix:
    def __init__(self, base, site, port, drop_user, drop_group):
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
# Every local recipient goes to the store; the store sends unknown users
# to its postmaster.
local_transport = mailstor:
local_recipient_maps =
mailstor_destination_recipient_limit = 50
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
        argv = f"{site.drop} --profile {site.profile} --to=${{user}}"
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
mailstor  unix  -       n       n       -       -       pipe
  flags=R user={drop_user} argv={argv}
""")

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


def send(port, rcpts, subject, body="Hello from the end-to-end test.\n"):
    msg = (f"From: Sender <sender@example.org>\r\nTo: {', '.join(rcpts)}\r\n"
           f"Subject: {subject}\r\nDate: Thu, 31 Dec 2026 10:00:00 +0000\r\n"
           f"Message-ID: <{subject.replace(' ', '-')}@example.org>\r\n\r\n{body}")
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as s:
        s.sendmail("sender@example.org", rcpts, msg)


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


def wait_for(what, pred, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.2)
    log(f"timed out waiting for {what}")
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mailstor", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    if os.geteuid() != 0:
        log("SKIPPED: a throwaway Postfix instance needs root")
        return SKIP
    if not shutil.which("postfix") or not os.path.exists("/usr/lib/postfix/sbin/master"):
        log("SKIPPED: Postfix is not installed")
        return SKIP
    if not shutil.which("script"):
        log("SKIPPED: util-linux's script is missing")
        return SKIP

    mailstor = os.path.abspath(args.mailstor)
    work = os.path.abspath(args.workdir)
    # Postfix's daemons and the delivery user must reach the work directory
    # and the program; where the build tree's parents are closed to them, the
    # test works under /tmp with a copy of the program instead.
    if all(os.stat(d).st_mode & 0o001 for d in parents_of(work) + parents_of(mailstor)):
        shutil.rmtree(work, ignore_errors=True)
    else:
        work = tempfile.mkdtemp(prefix="mailstor-mta-")
        os.chmod(work, 0o755)
        shutil.copy2(mailstor, os.path.join(work, "mailstor"))
        mailstor = os.path.join(work, "mailstor")
        log(f"the build tree is closed to other users; working in {work}")
    os.makedirs(work, exist_ok=True)

    # The pipe runs as an unprivileged user outside the store's group;
    # mailstor-drop is set-group-ID to it, as docs/arrival.md installs it.
    drop_user, drop_group = "nobody", "mail"
    drop_gid = grp.getgrnam(drop_group).gr_gid
    site = Site(os.path.join(work, "site"), mailstor, drop_group)
    site.drop = os.path.join(work, "mailstor-drop")
    shutil.copy2(os.path.join(os.path.dirname(args.mailstor), "mailstor-drop"), site.drop)
    os.chown(site.drop, 0, drop_gid)
    os.chmod(site.drop, 0o2755)
    port = free_port()
    pf = Postfix(os.path.join(work, "postfix"), site, port, drop_user, drop_group)

    # The hand-over directory: the store's, its group may write in it but not
    # list it, as docs/arrival.md sets it up.
    arrival = os.path.join(site.mailroot, "InBox")
    os.makedirs(arrival)
    os.chown(arrival, 0, drop_gid)
    os.chmod(arrival, 0o1730)

    serve_log = open(os.path.join(work, "serve.log"), "w")
    serve = subprocess.Popen([mailstor, "--profile", site.profile, "serve"],
                             stdout=serve_log, stderr=subprocess.STDOUT)
    failures = []
    try:
        ok, out = pf.start()
        if not ok:
            log("SKIPPED: the throwaway Postfix instance did not start:\n" + out + pf.log_text()[-2000:])
            return SKIP
        log(f"Postfix listening on 127.0.0.1:{port}; serve pid {serve.pid}")

        # 1. Ordinary recipients, one letter each and one letter for two.
        send(port, [f"alice@{DOMAIN}"], "For Alice")
        send(port, [f"bob@{DOMAIN}"], "For Bob")
        send(port, [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], "For both")
        # 2. An unknown user: the postmaster (admin) gets it.
        send(port, [f"ghost@{DOMAIN}"], "For nobody known")

        def has(user, subject, count=1):
            return sum(subject in s for s in site.inbox_subjects(user)) == count

        checks = [("alice", "For Alice"), ("bob", "For Bob"), ("alice", "For both"),
                  ("bob", "For both"), ("admin", "Undeliverable mail for ghost")]
        for user, subject in checks:
            if not wait_for(f"'{subject}' in {user}'s inbox", lambda: has(user, subject)):
                failures.append(f"'{subject}' did not reach {user}")

        # 3. The arrival directory cannot be written: Postfix defers, then
        #    delivers exactly once when it can.
        os.chmod(arrival, 0o1710)
        send(port, [f"bob@{DOMAIN}"], "Deferred once")
        if not wait_for("Postfix to defer the letter",
                        lambda: "status=deferred" in pf.log_text(), 30):
            failures.append("the letter was not deferred")
        if has("bob", "Deferred once", 1):
            failures.append("the letter arrived while the arrival directory was closed")
        os.chmod(arrival, 0o1730)
        if not wait_for("the deferred letter in bob's inbox", lambda: has("bob", "Deferred once")):
            failures.append("the deferred letter did not arrive")
        wait_for("Postfix's queue to empty", pf.queue_empty, 30)
        time.sleep(1)
        if not has("bob", "Deferred once", 1):
            failures.append("the deferred letter arrived more than once")
        if "status=bounced" in pf.log_text():
            failures.append("Postfix bounced a letter")
    finally:
        pf.stop()
        serve.send_signal(signal.SIGTERM)
        try:
            serve.wait(timeout=20)
        except subprocess.TimeoutExpired:
            serve.kill()
            failures.append("serve did not end on SIGTERM")
        serve_log.close()

    if failures:
        for f in failures:
            log("FAILED: " + f)
        log("maillog tail:\n" + pf.log_text()[-3000:])
        with open(os.path.join(work, "serve.log")) as f:
            log("serve log tail:\n" + f.read()[-3000:])
        return 1
    log("passed: delivery, postmaster and deferral through Postfix")
    return 0


if __name__ == "__main__":
    sys.exit(main())
