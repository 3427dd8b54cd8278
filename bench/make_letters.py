#!/usr/bin/env python3
"""Writes N generated letters for the side-by-side benchmarks: a mix of plain
letters (70%, 2-20 KB), letters with a base64 attachment (20%) and
multipart/alternative letters (10%), with varied senders and subjects.

  make_letters.py N DIR [--maildir]

Plain files DIR/1 ... DIR/N, or with --maildir a maildir DIR (cur/, new/,
tmp/) holding the same letters, for Dovecot."""
import base64
import os
import random
import sys

WORDS = ["mail", "store", "letter", "folder", "the", "a", "of", "and", "note", "part",
         "index", "Friday", "report", "meeting", "lunch", "draft"]
NAMES = ["Ann Lee", "Bob Marsh", "Carol Diaz", "Dan Okafor", "Eve Novak", "Frank Liu"]


def words(rng, n):
    out, line = [], ""
    while sum(map(len, out)) + len(line) < n:
        w = rng.choice(WORDS)
        if len(line) + len(w) + 1 > 72:
            out.append(line + "\n")
            line = w
        else:
            line = (line + " " + w) if line else w
    out.append(line + "\n")
    return "".join(out)


def letter(rng, i):
    who = rng.choice(NAMES)
    head = ("From: %s <%s@example.org>\nTo: bob@example.com\nSubject: %s %d\n"
            "Date: Tue, %d Jan 2024 10:%02d:00 +0100\nMessage-ID: <%d@example.org>\n"
            % (who, who.split()[0].lower(), words(rng, 30).strip().capitalize(), i,
               1 + i % 28, i % 60, i))
    kind = rng.random()
    if kind < 0.7:
        return head + "\n" + words(rng, rng.randint(2000, 20000))
    if kind < 0.9:
        att = base64.encodebytes(rng.randbytes(rng.randint(20000, 60000))).decode()
        return (head + "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=mix\n\n"
                "--mix\nContent-Type: text/plain; charset=us-ascii\n\n" + words(rng, 1500) +
                "--mix\nContent-Type: application/pdf; name=doc.pdf\n"
                "Content-Transfer-Encoding: base64\n"
                "Content-Disposition: attachment; filename=doc.pdf\n\n" + att + "--mix--\n")
    text = words(rng, rng.randint(1000, 5000))
    return (head + "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=alt\n\n"
            "--alt\nContent-Type: text/plain; charset=utf-8\n\n" + text +
            "--alt\nContent-Type: text/html; charset=utf-8\n\n<html><body><p>" + text +
            "</p></body></html>\n--alt--\n")


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    maildir = "--maildir" in sys.argv[3:]
    rng = random.Random(16)
    target = os.path.join(out, "cur") if maildir else out
    for d in ([target, os.path.join(out, "new"), os.path.join(out, "tmp")] if maildir else [out]):
        os.makedirs(d, exist_ok=True)
    for i in range(1, n + 1):
        text = letter(rng, i).encode()
        name = ("%d.M%dP1.bench,S=%d:2,S" % (1700000000 + i, i, len(text))) if maildir else str(i)
        with open(os.path.join(target, name), "wb") as f:
            f.write(text)


if __name__ == "__main__":
    main()
