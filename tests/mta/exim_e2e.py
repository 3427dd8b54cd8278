#!/usr/bin/env python3
"""End-to-end delivery through Debian's Exim, with the set-ups docs/mta.md
gives, read from the doc.

Exim is run from its unpacked package (unpack_exim.sh: the package conflicts
with Postfix) with a throwaway configuration of its own: spool and logs
under WORKDIR, the doc's main settings, routers and transports. Letters are
handed to it over SMTP on its standard input (exim -bs, delivered at once
queued with -odq,
then delivered by a queue run, which logs each delivery) for three set-ups, each beside a `mailstor serve` of its own:

  pipe         the router's lookup and the pipe to the set-group-ID
               mailstor-drop: letters arrive byte for byte, once each; an
               unknown user is refused at RCPT; a letter drop answers 75 for
               is kept queued and delivered once on the next queue run
  lmtp socket  the lmtp transport to serve's UNIX socket: letters arrive;
               an unknown user is bounced with serve's 550
  lmtp tcp     the smtp transport with protocol = lmtp, to a loopback port

Exit status: 0 passed, 1 failed, 77 skipped (not root, no Exim).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mta_site import (DOC_DROP, DOC_PROFILE, DOMAIN, SKIP, Log, Site, added_by_mta,  # noqa: E402
                      doc_blocks, free_port, letter_bytes, prepare_workdir, report, wait_for)

log = Log("mta-exim-e2e")
# The header lines the doc's transports add (Exim's Received: too).
ADDED = {"received", "return-path", "envelope-to"}


class Exim:
    """One throwaway configuration of the unpacked Exim."""

    def __init__(self, program, base, routers, transports, main_extra=""):
        self.program = program
        self.base = base
        self.spool = os.path.join(base, "spool")
        os.makedirs(self.spool)
        shutil.chown(self.spool, "nobody", "nogroup")
        self.conf = os.path.join(base, "exim.conf")
        with open(self.conf, "w") as f:
            f.write(f"""exim_path = {program}
exim_user = nobody
exim_group = nogroup
spool_directory = {self.spool}
log_file_path = {self.spool}/%slog
primary_hostname = mx.{DOMAIN}
domainlist local_domains = {DOMAIN}
qualify_domain = {DOMAIN}
keep_environment =
acl_smtp_rcpt = check_rcpt
{main_extra}
begin acl
check_rcpt:
  deny    !domains = +local_domains
          message = relay not permitted
  require verify = recipient
  accept

begin routers
{routers}
begin transports
{transports}
begin retry
*  *  F,2h,1m
""")

    def smtp(self, mail_from, rcpts, letter):
        """One SMTP transaction on Exim's standard input. Answers the code
        of each RCPT and of the end of data (None when no RCPT was taken)."""
        p = subprocess.Popen([self.program, "-C", self.conf, "-bs", "-odq"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def reply():
            lines = []
            while True:
                line = p.stdout.readline()
                if not line:
                    raise RuntimeError("Exim ended the session: " + b"".join(lines).decode(errors="replace"))
                lines.append(line)
                if not line[:3].isdigit():
                    raise RuntimeError("Exim said: " + (line + p.stdout.read(4000)).decode(errors="replace"))
                if line[3:4] != b"-":
                    return int(line[:3])

        def say(line):
            p.stdin.write(line + b"\r\n")
            p.stdin.flush()
            return reply()

        try:
            reply()
            say(b"EHLO client.example.org")
            say(b"MAIL FROM:<" + mail_from.encode() + b">")
            codes = [say(b"RCPT TO:<" + r.encode() + b">") for r in rcpts]
            end = None
            if any(c == 250 for c in codes):
                if say(b"DATA") == 354:
                    stuffed = b"".join(b"." + l if l.startswith(b".") else l
                                       for l in letter.splitlines(keepends=True))
                    end = say(stuffed.replace(b"\n", b"\r\n") + b".")
            say(b"QUIT")
        finally:
            p.stdin.close()
            p.wait(timeout=60)
        self.queue_run()
        return codes, end

    def queue_run(self):
        subprocess.run([self.program, "-C", self.conf, "-qff"], capture_output=True, timeout=120)

    def mainlog(self):
        try:
            with open(os.path.join(self.spool, "mainlog")) as f:
                return f.read()
        except OSError:
            return ""


def router_and_transport(block):
    """A doc block of a router and a transport, split at the transport's
    comment line."""
    m = re.search(r"^# transport.*$", block, re.M)
    return block[:m.start()], block[m.end() + 1:]


def lmtp_router():
    return router_and_transport(doc_blocks("Exim: the `lmtp` transport")[0])[0]


def run_pipe(program, work, mailstor, failures):
    """The pipe to mailstor-drop."""
    site = Site(os.path.join(work, "site"), mailstor)
    drop = site.share_arrival("mail")
    users = os.path.join(work, "mailstor-users")
    r = site.run("user", "list", "--format=tsv", text=True)
    with open(users, "w") as f:
        f.write("".join(line.split("\t")[0] + "\n" for line in r.stdout.splitlines()[1:]))
    main, routes = doc_blocks("Exim: a pipe to `mailstor-drop`")[:2]
    for old, new in [(DOC_DROP, drop), (DOC_PROFILE, site.profile),
                     ("/etc/exim4/mailstor-users", users), ("user = mailstor-pipe", "user = nobody")]:
        routes = routes.replace(old, new)
    router, transport = router_and_transport(routes)
    exim = Exim(program, os.path.join(work, "exim"), router, transport, main)
    site.start_serve(work)
    try:
        hard = letter_bytes("Exim hard lines", [f"alice@{DOMAIN}"])
        codes, end = exim.smtp("sender@example.org", [f"alice@{DOMAIN}"], hard)
        if end != 250:
            failures.append(f"pipe: the hard letter was answered {codes} {end}")
        # One letter for two, one of them written in capitals, and a user
        # the store does not know, refused at RCPT.
        both = letter_bytes("Exim for both", [f"Bob@{DOMAIN}", f"alice@{DOMAIN}"], "Both.\n")
        codes, end = exim.smtp("sender@example.org",
                               [f"Bob@{DOMAIN}", f"ghost@{DOMAIN}", f"alice@{DOMAIN}"], both)
        if codes[1] != 550 or end != 250:
            failures.append(f"pipe: the letter for bob, ghost and alice was answered {codes} {end}")
        for user, subject in [("alice", "Exim hard lines"), ("alice", "Exim for both"),
                              ("bob", "Exim for both")]:
            if not wait_for(log, f"'{subject}' in {user}'s inbox", lambda: site.count(user, subject) == 1):
                failures.append(f"pipe: '{subject}' did not reach {user} once")
        why = added_by_mta(site.letter("alice", "Exim hard lines") or b"", hard, ADDED)
        if why:
            failures.append("pipe: the hard letter: " + why)
        if site.notes("admin"):
            failures.append("pipe: the postmaster got mail")

        # The arrival directory cannot be written: drop answers 75, Exim
        # keeps the letter and delivers it once on the next queue run.
        os.chmod(site.arrival, 0o1710)
        later = letter_bytes("Exim deferred once", [f"bob@{DOMAIN}"], "Later.\n")
        codes, end = exim.smtp("sender@example.org", [f"bob@{DOMAIN}"], later)
        if "== bob@" not in exim.mainlog() or site.count("bob", "Exim deferred once"):
            failures.append("pipe: the letter was not deferred")
        os.chmod(site.arrival, 0o1730)
        exim.queue_run()
        if not wait_for(log, "the deferred letter", lambda: site.count("bob", "Exim deferred once") == 1):
            failures.append("pipe: the deferred letter did not arrive")
        exim.queue_run()
        if site.count("bob", "Exim deferred once") != 1:
            failures.append("pipe: the deferred letter did not arrive exactly once")
        if "** " in exim.mainlog() or "Tainted" in exim.mainlog():
            failures.append("pipe: Exim failed a delivery")
        if site.waiting():
            failures.append(f"pipe: the arrival directory still holds {site.waiting()}")
    finally:
        site.stop_serve(failures)
    return [("pipe: Exim's mainlog", exim.mainlog()), ("pipe: serve log", site.serve_log_text())]


def run_lmtp(program, work, mailstor, failures, tcp):
    name = "lmtp tcp" if tcp else "lmtp socket"
    site = Site(os.path.join(work, "site"), mailstor)
    blocks = doc_blocks("Exim: the `lmtp` transport")
    if tcp:
        port = free_port()
        transport = (blocks[1].replace("cell1.example.org", "127.0.0.1")
                     .replace("port = 2003", f"port = {port}")
                     # serve runs on this host here, which Exim refuses unless told.
                     + "  allow_localhost\n")
        listen = f"127.0.0.1:{port}"
    else:
        sockdir = os.path.join(work, "run")
        os.makedirs(sockdir)
        shutil.chown(sockdir, "root", "nogroup")
        os.chmod(sockdir, 0o2750)
        sock = os.path.join(sockdir, "lmtp")
        transport = (router_and_transport(blocks[0])[1].replace("/run/mailstor/lmtp", sock)
                     .replace("user = Debian-exim", "user = nobody"))
        listen = "unix:" + sock
    # The main settings that keep the letter as it came are the pipe's.
    main = doc_blocks("Exim: a pipe to `mailstor-drop`")[0]
    exim = Exim(program, os.path.join(work, "exim"), lmtp_router(), transport, main)
    site.start_serve(work, "--lmtp", listen)
    try:
        if not tcp and not wait_for(log, "serve's socket", lambda: os.path.exists(sock), 30):
            failures.append(f"{name}: serve did not listen")
            return []
        hard = letter_bytes(f"Exim {name}", [f"alice@{DOMAIN}", f"bob@{DOMAIN}"])
        codes, end = exim.smtp("sender@example.org", [f"alice@{DOMAIN}", f"bob@{DOMAIN}"], hard)
        if end != 250:
            failures.append(f"{name}: the letter was answered {codes} {end}")
        ghost = letter_bytes(f"Exim {name} ghost", [f"ghost@{DOMAIN}"], "Nobody.\n")
        exim.smtp("sender@example.org", [f"ghost@{DOMAIN}"], ghost)
        for user in ("alice", "bob"):
            if not wait_for(log, f"the letter in {user}'s inbox",
                            lambda: site.count(user, f"Exim {name}") >= 1):
                failures.append(f"{name}: the letter did not reach {user}")
            why = added_by_mta(site.letter(user, f"Exim {name}") or b"", hard, ADDED)
            if why:
                failures.append(f"{name}: {user}'s letter: {why}")
        if not re.search(r"\*\* ghost@\S+ .*550 5\.1\.1", exim.mainlog()):
            failures.append(f"{name}: the letter for ghost was not bounced with 550 5.1.1")
        if site.count("admin", "ghost"):
            failures.append(f"{name}: the postmaster got the letter for ghost")
    finally:
        site.stop_serve(failures)
    return [(f"{name}: Exim's mainlog", exim.mainlog()), (f"{name}: serve log", site.serve_log_text())]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mailstor", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--exim", help="the unpacked exim4 program")
    args = ap.parse_args()
    if os.geteuid() != 0:
        log("SKIPPED: Exim's deliveries need root (they run as other users)")
        return SKIP
    if not args.exim or not os.access(args.exim, os.X_OK):
        log("SKIPPED: Exim could not be unpacked (see above)")
        return SKIP
    work, mailstor = prepare_workdir(log, args.mailstor, args.workdir, "mailstor-mta-exim-")
    os.chmod(work, 0o755)
    # Exim starts itself again (exim_path) as its own user for bounces: a
    # copy beside the run is one that user can reach.
    program = os.path.join(work, "exim4")
    shutil.copy2(args.exim, program)
    failures, tails = [], []
    for what, run in [("pipe", lambda w: run_pipe(program, w, mailstor, failures)),
                      ("lmtp-socket", lambda w: run_lmtp(program, w, mailstor, failures, False)),
                      ("lmtp-tcp", lambda w: run_lmtp(program, w, mailstor, failures, True))]:
        w = os.path.join(work, what)
        os.makedirs(w)
        before = len(failures)
        got = run(w)
        if len(failures) > before:
            tails += got
    return report(log, failures, "Exim's pipe to mailstor-drop and its LMTP transports", tails)


if __name__ == "__main__":
    sys.exit(main())
