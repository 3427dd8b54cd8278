#!/usr/bin/env python3
"""The MTA of the crash harness's LMTP trials, with Python's smtplib LMTP client.

  lmtp_mta.py send  SOCKET STATE LETTER...   hands each letter over for ann and bob
  lmtp_mta.py retry SOCKET STATE LETTER...   hands each letter over again to those
                                             the first run got no 250 for

A recipient counts as delivered only once its own 250 after DATA has come; a
4xx, or no answer at all (serve killed), leaves it for the retry, as an MTA
keeps such a recipient queued. STATE (JSON) holds who is still owed each
letter. The retry exits 1 when a recipient is still owed one, or was ever
answered with a permanent failure.
"""
import json
import os
import re
import smtplib
import sys
import time

RECIPIENTS = ["ann", "bob"]


def serve_alive():
    """Whether the serve the harness started (SERVE_PID) still runs."""
    pid = int(os.environ.get("SERVE_PID", "0"))
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def connect(path, seconds=60):
    deadline = time.time() + seconds
    while True:
        try:
            return smtplib.LMTP(path, timeout=60)
        except (OSError, smtplib.SMTPException):
            if time.time() > deadline or not serve_alive():
                raise
            time.sleep(0.05)


def hand_over(path, letters, owed, failures):
    try:
        c = connect(path)
        c.ehlo_or_helo_if_needed()
        for i, name in enumerate(letters):
            rcpts = owed.get(str(i), [])
            if not rcpts:
                continue
            with open(name, "rb") as f:
                data = f.read()
            code, _ = c.mail("mta@example.org")
            if code != 250:
                continue
            taken = []
            for r in rcpts:
                code, msg = c.rcpt(r + "@example.org")
                if code == 250:
                    taken.append(r)
                elif code >= 500:
                    failures.append(f"letter {i} for {r}: RCPT {code} {msg!r}")
            if not taken:
                c.rset()
                continue
            c.putcmd("data")
            code, _ = c.getreply()
            if code != 354:
                continue
            data = re.sub(rb"(?m)^\.", b"..", data.replace(b"\r\n", b"\n")).replace(b"\n", b"\r\n")
            c.send(data + b".\r\n" if data.endswith(b"\r\n") else data + b"\r\n.\r\n")
            for r in taken:
                code, msg = c.getreply()
                if code == 250:
                    rcpts.remove(r)
                elif code >= 500:
                    failures.append(f"letter {i} for {r}: {code} {msg!r}")
        c.quit()
    except (OSError, smtplib.SMTPException):
        pass  # the server went: whoever got no answer is still owed the letter


def main():
    mode, path, state = sys.argv[1:4]
    letters = sys.argv[4:]
    failures = []
    if mode == "send":
        owed = {str(i): list(RECIPIENTS) for i in range(len(letters))}
    else:
        with open(state) as f:
            owed = json.load(f)
    hand_over(path, letters, owed, failures)
    with open(state, "w") as f:
        json.dump(owed, f)
    if mode == "retry":
        left = [f"letter {i} still owed to {r}" for i, rs in owed.items() for r in rs]
        for line in failures + left:
            print(line)
        sys.exit(1 if failures or left else 0)


if __name__ == "__main__":
    main()
