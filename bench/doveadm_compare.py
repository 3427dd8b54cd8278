#!/usr/bin/env python3
"""The store's bulk commands beside Dovecot's, on the same letters in the
same run: `mailstor import` of an mbox against `doveadm import` of it into a
maildir, `mailstor export --mbox` of the folder against `doveadm backup` of
the maildir to an mbox, and `mailstor reindex` of the folder against
`doveadm force-resync` of the maildir with its index files removed (a
rebuild from what is on disk, as reindex is).

Every round makes everything afresh; the two sides take turns going first.
Both flush as they do by default (the store flushes each letter as delivery
does; Dovecot's mail_fsync=optimized). Run as root, both sides run as the
user nobody (Dovecot refuses mail access as root). The letters are the
benchmarks' mix: short and long plain letters, 8-bit text, lines that begin
with "From ", and every fifth one a multipart with a base64 attachment.

For each command: letters a second, and its time over doveadm's (the
ratio; below 1 is faster), per round, then median and range.

    bench/doveadm_compare.py [--letters N] [--rounds R] [--mailstor PATH]
"""
import argparse
import base64
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def letters(n, seed=7):
    rnd = random.Random(seed)
    words = ("mail store letter index folder note part body header line the of and to "
             "in is for on with gr\u00fc\u00dfe caf\u00e9").split()
    out = []
    for i in range(n):
        lines = [" ".join(rnd.choice(words) for _ in range(rnd.randint(5, 14)))
                 for _ in range(rnd.choice((3, 10, 40, 120)))]
        if i % 7 == 0:
            lines.insert(1, "From here the quoting starts")
        head = (f"From: Sender {i % 50} <s{i % 50}@example.org>\n"
                f"To: ann@example.org\nSubject: Letter {i} {rnd.choice(words)}\n"
                f"Date: Thu, 31 Dec 2026 {i % 24:02d}:{i % 60:02d}:00 +0000\n"
                f"Message-ID: <bench-{i}@example.org>\nMIME-Version: 1.0\n")
        text = "\n".join(lines) + "\n"
        if i % 5 == 4:
            blob = base64.encodebytes(rnd.randbytes(rnd.choice((2000, 20000)))).decode()
            body = (f'Content-Type: multipart/mixed; boundary="b{i}"\n\n--b{i}\n'
                    f"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                    f"{text}\n--b{i}\nContent-Type: application/octet-stream; name=\"f{i}.bin\"\n"
                    f"Content-Transfer-Encoding: base64\n\n{blob}\n--b{i}--\n")
        else:
            body = ("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                    + text)
        out.append(head + body)
    return out


def write_mbox(path, texts):
    with open(path, "w") as f:
        for t in texts:
            f.write("From s@example.org Thu Dec 31 10:00:00 2026\n")
            for line in t.splitlines(keepends=True):
                s = line.lstrip(">")
                f.write((">" if s.startswith("From ") else "") + line)
            f.write("\n")


class Runner:
    def __init__(self, work):
        self.prefix = []
        if os.geteuid() == 0:
            self.prefix = ["runuser", "-u", "nobody", "--"]
        self.work = work

    def own(self):
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", self.work], check=True)

    def timed(self, argv, env=None):
        self.own()
        t0 = time.monotonic()
        r = subprocess.run(self.prefix + (["env"] + env if env else []) + argv,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        dt = time.monotonic() - t0
        if r.returncode != 0:
            sys.exit(f"failed ({r.returncode}): {' '.join(argv)}\n{r.stderr[-2000:]}")
        return dt


def one_round(run, mailstor, doveadm, mbox, n, first):
    w = run.work
    for d in ("store", "maildir", "out"):
        shutil.rmtree(os.path.join(w, d), ignore_errors=True)
    os.makedirs(os.path.join(w, "store", "InBox"))
    os.makedirs(os.path.join(w, "maildir"))
    os.makedirs(os.path.join(w, "out"))
    conf = os.path.join(w, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"mail_location = maildir:{w}/maildir/Maildir\n"
                "namespace inbox {\n  inbox = yes\n  separator = /\n}\n")
    os.chmod(conf, 0o644)
    env = ["USER=nobody", f"HOME={w}/maildir"]
    dove = [doveadm, "-c", conf]
    store, inbox = os.path.join(w, "store"), os.path.join(w, "store", "InBox")
    run.timed([mailstor, "reindex", store])  # an empty store to import into
    sides = {
        "import": ([mailstor, "import", "--to", inbox, mbox],
                   dove + ["import", f"mbox:{w}/src:INBOX={mbox}", "", "all"]),
        "export": ([mailstor, "export", inbox, "--mbox", f"{w}/out/store.mbox"],
                   dove + ["backup", f"mbox:{w}/out/dove:INBOX={w}/out/dove.mbox"]),
        "rebuild": ([mailstor, "reindex", inbox],
                    dove + ["force-resync", "INBOX"]),
    }
    times = {}
    for what, (ours, theirs) in sides.items():
        if what == "rebuild":
            for name in os.listdir(f"{w}/maildir/Maildir"):
                if name.startswith("dovecot.index"):
                    os.remove(f"{w}/maildir/Maildir/{name}")
        pair = {}
        order = [("mailstor", ours), ("doveadm", theirs)]
        if not first:
            order.reverse()
        for side, argv in order:
            pair[side] = run.timed(argv, env if side == "doveadm" else None)
        times[what] = pair
    got = len(os.listdir(f"{w}/maildir/Maildir/new")) + len(os.listdir(f"{w}/maildir/Maildir/cur"))
    if got != n:
        sys.exit(f"doveadm import made {got} letters of {n}")
    with open(f"{w}/out/store.mbox", "rb") as f:
        exported = sum(1 for line in f if line.startswith(b"From "))  # body lines are quoted
    if exported < n:
        sys.exit(f"mailstor export wrote {exported} letters of {n}")
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--letters", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mailstor", default="build/plain/mailstor")
    a = ap.parse_args()
    doveadm = shutil.which("doveadm") or "/usr/bin/doveadm"
    if not os.access(doveadm, os.X_OK):
        print("doveadm_compare: doveadm is not installed (Debian's dovecot-core): skipped")
        return 0
    mailstor = os.path.abspath(a.mailstor)
    work = tempfile.mkdtemp(prefix="mailstor-doveadm-")
    os.chmod(work, 0o755)
    prog = os.path.join(work, "mailstor")
    shutil.copy2(mailstor, prog)  # reachable by nobody wherever the build tree is
    run = Runner(work)
    try:
        mbox = os.path.join(work, "src.mbox")
        write_mbox(mbox, letters(a.letters))
        print(f"{a.letters} letters ({os.path.getsize(mbox) / 1e6:.1f} MB of mbox), {a.rounds} rounds")
        rounds = []
        for r in range(a.rounds):
            t = one_round(run, prog, doveadm, mbox, a.letters, r % 2 == 0)
            rounds.append(t)
            print(f"round {r + 1}: " + "; ".join(
                f"{k} {v['mailstor']:.2f} s / {v['doveadm']:.2f} s = {v['mailstor'] / v['doveadm']:.2f}x"
                for k, v in t.items()), flush=True)
        print("\nmedian (range) over the rounds; ratio = mailstor's time / doveadm's:")
        for what, theirs in (("import", "doveadm import"), ("export", "doveadm backup to mbox"),
                             ("rebuild", "doveadm force-resync, index removed")):
            ratios = [t[what]["mailstor"] / t[what]["doveadm"] for t in rounds]
            ours = [a.letters / t[what]["mailstor"] for t in rounds]
            dove = [a.letters / t[what]["doveadm"] for t in rounds]
            print(f"  {what:8s} mailstor {statistics.median(ours):7.0f} letters/s "
                  f"({min(ours):.0f}-{max(ours):.0f}); {theirs} {statistics.median(dove):7.0f} "
                  f"({min(dove):.0f}-{max(dove):.0f}); ratio {statistics.median(ratios):.2f}x "
                  f"({min(ratios):.2f}-{max(ratios):.2f})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
