#!/usr/bin/env python3
"""What one hand-over costs the MTA before any work is done: the start of
mailstor-drop beside `procmail -v` and `mailstor --version`, and a whole
hand-over (letter and log flushed into a scratch arrival directory) by
mailstor-drop beside `mailstor drop`.

Every command is started COUNT times a round (default 300), the commands of
a round taking turns so that the machine's load falls on all of them alike;
over ROUNDS rounds (default 5) each command's time per start is printed as
median and range, and so is its ratio to procmail's measured in the same
round.

    bench/drop_start.py [--rounds N] [--count N] [--build build/plain]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time


def spawn_wait(argv, devnull):
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--build", default="build/plain")
    a = ap.parse_args()

    procmail = shutil.which("procmail")
    if not procmail:
        sys.exit("procmail is the baseline: apt-get install procmail")
    tool = os.path.abspath(os.path.join(a.build, "mailstor"))
    drop = os.path.abspath(os.path.join(a.build, "mailstor-drop"))
    for p in (tool, drop):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: run make build first")

    site = tempfile.mkdtemp(prefix="mailstor-drop-start.")
    try:
        os.makedirs(os.path.join(site, "mail", "InBox"))
        profile = os.path.join(site, "site.profile")
        with open(profile, "w") as f:
            f.write(f"MAIL :directory.{site}/mail\n")
        letter = os.path.join(site, "letter.eml")
        with open(letter, "w") as f:
            f.write("From: Ann <ann@example.org>\nTo: bob@example.org\nSubject: start\n\n"
                    + "A line of the letter.\n" * 40)
        commands = {
            "procmail -v": [procmail, "-v"],
            "mailstor --version": [tool, "--version"],
            "mailstor-drop --help": [drop, "--help"],
            "hand-over: mailstor drop": [tool, "drop", "--profile", profile, "--to=bob", letter],
            "hand-over: mailstor-drop": [drop, "--profile", profile, "--to=bob", letter],
        }
        devnull = os.open(os.devnull, os.O_WRONLY)
        times = {name: [] for name in commands}
        for name, argv in commands.items():  # each must work before it is timed
            if spawn_wait(argv, devnull) != 0:
                sys.exit(f"{name}: {' '.join(argv)} failed")
        for r in range(a.rounds):
            spent = {name: 0.0 for name in commands}
            for _ in range(a.count):
                for name, argv in commands.items():
                    t0 = time.perf_counter()
                    spawn_wait(argv, devnull)
                    spent[name] += time.perf_counter() - t0
            for name in commands:
                times[name].append(spent[name] / a.count * 1000.0)
            print(f"round {r + 1}: " + ", ".join(f"{n} {times[n][-1]:.2f} ms" for n in commands))
            # The hand-overs fill the scratch arrival directory; start each round empty.
            inbox = os.path.join(site, "mail", "InBox")
            for n in os.listdir(inbox):
                os.unlink(os.path.join(inbox, n))

        base = times["procmail -v"]
        print(f"\nper start over {a.rounds} rounds of {a.count} (median [min - max]); "
              "ratio to procmail -v in the same round")
        for name in commands:
            t = times[name]
            ratios = [x / b for x, b in zip(t, base)]
            print(f"  {name:28s} {statistics.median(t):6.2f} ms [{min(t):.2f} - {max(t):.2f}]"
                  f"   x{statistics.median(ratios):.2f} [{min(ratios):.2f} - {max(ratios):.2f}]")
        small = [d / t for d, t in zip(times["mailstor-drop --help"], times["mailstor --version"])]
        print(f"\nmailstor-drop's start / mailstor's: x{statistics.median(small):.2f}; "
              "target: about procmail's (x1)")
    finally:
        shutil.rmtree(site, ignore_errors=True)


if __name__ == "__main__":
    main()
