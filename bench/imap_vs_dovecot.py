#!/usr/bin/env python3
"""mailstor imap beside Dovecot's imap (Debian's dovecot-imapd), same letters,
same run: FETCH 1:* (FLAGS ENVELOPE) of a large folder (warm), BODY.PEEK[] of
1,000 letters, IDLE latency from a delivery's end to the client's EXISTS,
SELECT of a very large folder (time and the server's memory), and the memory
of many logged-in idle connections. Prints each figure's median and range
over the rounds and the ratio to Dovecot's.

  build/plain/bench/imap_bench [--notes 10000] [--big 100000] [--rounds 5] [--idle 1000]

(imap_bench runs this script with its build's program, and fills the store's
folders for it through the library with flushing off.)

Dovecot runs preauthenticated on a pipe as the user nobody (it refuses mail
access as root), on a maildir of the same letters; mailstor imap on a
loopback port of a throwaway site. The client is the same small one for
both. Figures are wall-clock times of the commands alone."""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

p = argparse.ArgumentParser()
p.add_argument("--tool", default="build/plain/mailstor")
p.add_argument("--filler", default="build/plain/bench/imap_bench")
p.add_argument("--notes", type=int, default=10000)
p.add_argument("--big", type=int, default=100000)
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--idle", type=int, default=1000)
args = p.parse_args()
TOOL = os.path.abspath(args.tool)
FILLER = os.path.abspath(args.filler)
DOVECOT = "/usr/lib/dovecot/imap"


def letter(i):
    body = ("Line %d of a letter that is long enough to look like mail. " % i) * 20
    return ("From: Sender %d <sender%d@example.org>\r\nTo: Ann <ann@example.org>\r\n"
            "Subject: Letter number %d\r\nDate: Mon, 1 Jan 2024 10:%02d:%02d +0000\r\n"
            "Message-ID: <m%d@example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n%s\r\n"
            % (i, i, i, i // 60 % 60, i % 60, i, body)).encode()


class Client:
    """A minimal IMAP client over a socket or a pipe."""

    def __init__(self, rfile, wfile):
        self.r, self.w, self.n = rfile, wfile, 0
        self.r.readline()

    def cmd(self, text):
        self.n += 1
        tag = b"b%d" % self.n
        self.w.write(tag + b" " + text.encode() + b"\r\n")
        self.w.flush()
        lines = 0
        while True:
            line = self.r.readline()
            if not line:
                raise RuntimeError("connection closed")
            if line.endswith(b"}\r\n"):
                count = int(line[line.rindex(b"{") + 1:-3])
                self.r.read(count)
                continue
            lines += 1
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(line.decode(errors="replace"))
                return lines

    def timed(self, text):
        t = time.perf_counter()
        self.cmd(text)
        return time.perf_counter() - t


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def summary(xs):
    return statistics.median(xs), min(xs), max(xs)


def show(name, ours, theirs, unit="s"):
    m, lo, hi = summary(ours)
    line = f"{name:<44} mailstor {m:9.4f} {unit} [{lo:.4f}..{hi:.4f}]"
    if theirs:
        dm, dlo, dhi = summary(theirs)
        line += f"   dovecot {dm:9.4f} {unit} [{dlo:.4f}..{dhi:.4f}]   ratio {m / dm:6.2f}"
    print(line, flush=True)


class Site:
    def __init__(self, n, big):
        self.dir = tempfile.mkdtemp(prefix="mailstor-imapbench.")
        os.chmod(self.dir, 0o755)
        self.profile = os.path.join(self.dir, "site.profile")
        with open(self.profile, "w") as f:
            f.write(f"MAIL :directory.{self.dir}/server\n")
        for d in ("server/InBox", "server/Nowhere"):
            os.makedirs(os.path.join(self.dir, d))
        self.tool("user", "add", "ann", "--root", self.root())
        self.tool("user", "passwd", "ann", stdin="bench-pass\n")
        self.tool("folder", "create", "--root", self.root(), "Big", check=False)
        os.makedirs(os.path.join(self.root(), "Big"), exist_ok=True)
        self.fill("InBox", n)
        if big:
            if not os.path.exists(os.path.join(self.root(), "Big", "QLBOX.NDX")):
                # Without the folder call, a folder made the way a user's tree is.
                self.tool("reindex", self.root(), "--user", "ann")
            self.fill("Big", big)

    def root(self):
        return os.path.join(self.dir, "users", "ann")

    def tool(self, *a, stdin=None, check=True):
        r = subprocess.run([TOOL, "--profile", self.profile, *a], input=stdin, text=True,
                           capture_output=True)
        if check and r.returncode:
            sys.exit(f"mailstor {' '.join(a)}: {r.stderr}")
        return r

    def fill(self, folder, n):
        maildir = os.path.join(self.dir, "dovecot", "Maildir" if folder == "InBox" else "Maildir/." + folder)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        for i in range(n):
            with open(os.path.join(maildir, "cur", f"{1700000000 + i:012d}.{i}.bench:2,"), "wb") as m:
                m.write(letter(i))
        t = time.perf_counter()
        r = subprocess.run([FILLER, "--fill", os.path.join(self.root(), folder),
                            os.path.join(maildir, "cur")])
        if r.returncode:
            sys.exit("the store's folder could not be filled")
        print(f"(put {n} letters into {folder} in {time.perf_counter() - t:.1f} s)", flush=True)


def start_mailstor(site):
    p = subprocess.Popen([TOOL, "--profile", site.profile, "imap", "--listen", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(p.stdout.readline().rsplit(":", 1)[1])
    return p, port


def mailstor_client(port):
    s = socket.create_connection(("127.0.0.1", port))
    c = Client(s.makefile("rb"), s.makefile("wb"))
    c.cmd("LOGIN ann bench-pass")
    c.sock = s
    return c


def dovecot_client(site):
    home = os.path.join(site.dir, "dovecot")
    conf = os.path.join(site.dir, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"mail_location = maildir:{home}/Maildir\nmailbox_idle_check_interval = 1 secs\n")
    os.chmod(conf, 0o644)
    subprocess.run(["chown", "-R", "nobody", home], check=True)
    cmd = [DOVECOT, "-c", conf]
    if os.getuid() == 0:
        cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
               "env", "USER=nobody", f"HOME={home}"] + cmd
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    c = Client(p.stdout, p.stdin)
    c.proc = p
    return c


def main():
    if not os.path.exists(DOVECOT):
        print("Dovecot's imap is not installed (dovecot-imapd): its side is skipped")
    site = Site(args.notes, args.big)
    server, port = start_mailstor(site)
    have_dove = os.path.exists(DOVECOT)
    try:
        ms, dv = mailstor_client(port), dovecot_client(site) if have_dove else None
        for c in filter(None, (ms, dv)):
            c.cmd("SELECT INBOX")
            c.cmd("FETCH 1:* (FLAGS ENVELOPE)")  # warm
        ours = [ms.timed("FETCH 1:* (FLAGS ENVELOPE)") for _ in range(args.rounds)]
        theirs = [dv.timed("FETCH 1:* (FLAGS ENVELOPE)") for _ in range(args.rounds)] if dv else []
        show(f"FETCH 1:* (FLAGS ENVELOPE), {args.notes} notes", ours, theirs)
        top = min(1000, args.notes)
        ours = [ms.timed(f"FETCH 1:{top} BODY.PEEK[]") for _ in range(args.rounds)]
        theirs = [dv.timed(f"FETCH 1:{top} BODY.PEEK[]") for _ in range(args.rounds)] if dv else []
        show(f"FETCH 1:{top} BODY.PEEK[]", ours, theirs)

        if args.big:
            before = rss_kib(server.pid)
            ours = []
            for _ in range(args.rounds):
                ours.append(ms.timed("SELECT Big"))
                ms.cmd("UNSELECT")
            theirs = []
            if dv:
                for _ in range(args.rounds):
                    theirs.append(dv.timed("SELECT Big"))
                    dv.cmd("UNSELECT")
            show(f"SELECT of a {args.big}-note folder", ours, theirs)
            ms.cmd("SELECT Big")
            print(f"{'':44} mailstor server memory: {rss_kib(server.pid) - before} KiB more with the "
                  f"folder selected (peak {rss_kib(server.pid, 'VmHWM')} KiB)"
                  + (f"; dovecot's imap peak {rss_kib(dv.proc.pid, 'VmHWM')} KiB" if dv else ""))
            ms.cmd("UNSELECT")

        # IDLE: a delivery by a running serve, to the client's EXISTS.
        env = dict(os.environ, MAILSTOR_PROFILE=site.profile,
                   MAILSTOR_EVENT_NAMESPACE=f"imapbench{os.getpid()}")
        serve = subprocess.Popen([TOOL, "serve"], env=env, stderr=subprocess.DEVNULL)
        time.sleep(1)
        ms.cmd("SELECT INBOX")
        path = os.path.join(site.dir, "one.eml")
        lat = []
        for i in range(max(20, args.rounds * 4)):
            # A new letter each round: serve delivers a second hand-over of
            # the same letter once only, and no EXISTS would come.
            with open(path, "wb") as f:
                f.write(letter(999999 + i))
            ms.n += 1
            tag = b"b%d" % ms.n
            ms.w.write(tag + b" IDLE\r\n")
            ms.w.flush()
            ms.r.readline()
            subprocess.run([TOOL, "drop", "--to", "ann", path], env=env, check=True)
            t = time.perf_counter()
            while not ms.r.readline().endswith(b"EXISTS\r\n"):
                pass
            lat.append(time.perf_counter() - t)
            ms.w.write(b"DONE\r\n")
            ms.w.flush()
            while not ms.r.readline().startswith(tag):
                pass
        serve.terminate()
        serve.wait()
        dl = []
        if dv:
            dv.cmd("SELECT INBOX")
            new = os.path.join(site.dir, "dovecot", "Maildir", "new")
            for i in range(max(5, args.rounds)):
                dv.n += 1
                tag = b"b%d" % dv.n
                dv.w.write(tag + b" IDLE\r\n")
                dv.w.flush()
                dv.r.readline()
                tmp = os.path.join(site.dir, "dovecot", "Maildir", "tmp", f"idle{i}")
                with open(tmp, "wb") as f:
                    f.write(letter(999999))
                os.chmod(tmp, 0o666)
                os.rename(tmp, os.path.join(new, f"idle{i}.bench"))
                t = time.perf_counter()
                while not dv.r.readline().endswith(b"EXISTS\r\n"):
                    pass
                dl.append(time.perf_counter() - t)
                dv.w.write(b"DONE\r\n")
                dv.w.flush()
                while not dv.r.readline().startswith(tag):
                    pass
        lat.sort()
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        show("IDLE: delivery to EXISTS (s)", lat, dl)
        print(f"{'':44} mailstor p99 {p99:.4f} s over {len(lat)} deliveries "
              "(targets: median under 0.050 s, p99 under 0.200 s)")

        # Many idle connections.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.idle * 3 + 100)), hard))
        before = rss_kib(server.pid)
        conns = []
        for _ in range(args.idle):
            c = mailstor_client(port)
            c.cmd("SELECT INBOX")
            c.w.write(b"i IDLE\r\n")
            c.w.flush()
            c.r.readline()
            conns.append(c)
        after = rss_kib(server.pid)
        if args.idle:
            print(f"{args.idle} connections logged in, INBOX selected, idling: server memory "
                  f"{after - before} KiB more ({(after - before) / args.idle:.1f} KiB each)")
        for c in conns:
            c.sock.close()
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(site.dir, ignore_errors=True)


main()
