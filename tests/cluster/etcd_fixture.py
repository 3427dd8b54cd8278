"""A real etcd cluster for the tests written in Python: the etcd_fixture
program (tests/support/etcd_cluster.h) runs it; members can be killed,
paused, resumed and restarted; close() stops it."""
import base64
import json
import os
import subprocess
import urllib.request

FIXTURE = os.environ.get("MAILSTOR_ETCD_FIXTURE", "")


class Etcd:
    def __init__(self, members=3):
        if not FIXTURE or not os.access("/usr/bin/etcd", os.X_OK):
            raise unittest_skip("etcd is not installed (Debian's etcd-server)")
        self.proc = subprocess.Popen([FIXTURE, str(members)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("endpoints "):
            self.close()
            raise AssertionError("etcd did not start: " + line)
        self.endpoints = line.split(" ", 1)[1].split(",")

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def kill(self, n):
        return self.command(f"kill {n}")

    def _post(self, path, body):
        last = None
        for e in self.endpoints:
            try:
                req = urllib.request.Request(e + path, data=json.dumps(body).encode(),
                                             headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(req, timeout=5) as r:
                    return json.load(r)
            except OSError as err:
                last = err
        raise AssertionError(f"no etcd member answered: {last}")

    def put(self, key, value):
        b = lambda s: base64.b64encode(s.encode()).decode()
        self._post("/v3/kv/put", {"key": b(key), "value": b(value)})

    def delete(self, key):
        self._post("/v3/kv/deleterange", {"key": base64.b64encode(key.encode()).decode()})

    def close(self):
        if self.proc:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.wait(timeout=60)
            self.proc.stdout.close()
            self.proc = None


def unittest_skip(why):
    import unittest
    return unittest.SkipTest(why)
