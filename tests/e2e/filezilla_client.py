#!/usr/bin/python3
"""FileZilla's connection pattern, played with Python's ftplib.

FileZilla keeps its browsing session open (logged in, directory listed) and
opens a session of its own for every transfer. This client does the same
against HOST:PORT:
  1. the browsing session connects, logs in, changes to the directory of
     --first and lists it;
  2. while it stays open, a transfer session connects, logs in, changes to
     the directory of --second, downloads it and quits;
  3. the browsing session downloads --first itself, then quits.
Every socket operation times out after --timeout seconds (20, FileZilla's
default). Prints one JSON line: {"ok": true, "steps": [...]} with what each
step did (seconds, and bytes and SHA-256 of a download), or
{"ok": false, "steps": [...], "failed": STEP, "error": ...} and exits 1.
"""
import argparse
import ftplib
import hashlib
import json
import posixpath
import sys
import time

BLOCK = 65536
FILEZILLA_TIMEOUT_S = 20.0


class Steps:
    def __init__(self):
        self.done = []
        self.current = None

    def begin(self, name):
        self.current = name
        return time.monotonic()

    def end(self, started, **fields):
        fields.update(step=self.current, seconds=round(time.monotonic() - started, 3))
        self.done.append(fields)


def login(args, steps, name):
    started = steps.begin(name + " connect")
    ftp = ftplib.FTP(timeout=args.timeout)
    greeting = ftp.connect(args.host, args.port)
    steps.end(started, reply=greeting.split("\n")[0])
    started = steps.begin(name + " login")
    ftp.login(args.user, args.password)
    steps.end(started)
    return ftp


def change_directory(ftp, steps, name, remote):
    """Into the remote file's directory, as FileZilla does before it lists or
    transfers."""
    directory = posixpath.dirname(remote)
    if directory:
        started = steps.begin("%s CWD %s" % (name, directory))
        ftp.cwd(directory)
        steps.end(started)


def download(ftp, steps, name, remote, local):
    """RETR of the remote file's name in the current directory into local."""
    remote = posixpath.basename(remote)
    started = steps.begin("%s RETR %s" % (name, remote))
    digest = hashlib.sha256()
    count = 0
    with open(local, "wb") as out:
        def sink(data):
            nonlocal count
            out.write(data)
            digest.update(data)
            count += len(data)
        ftp.retrbinary("RETR " + remote, sink, blocksize=BLOCK)
    steps.end(started, bytes=count, sha256=digest.hexdigest())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=21)
    parser.add_argument("--user", default="demo")
    parser.add_argument("--password", default="demo")
    parser.add_argument("--timeout", type=float, default=FILEZILLA_TIMEOUT_S)
    parser.add_argument("--first", required=True, metavar="REMOTE:LOCAL",
                        help="downloaded by the browsing session, last")
    parser.add_argument("--second", required=True, metavar="REMOTE:LOCAL",
                        help="downloaded by the transfer session while the browsing one is open")
    args = parser.parse_args()
    first = args.first.split(":", 1)
    second = args.second.split(":", 1)

    steps = Steps()
    try:
        browsing = login(args, steps, "browsing")
        change_directory(browsing, steps, "browsing", first[0])
        started = steps.begin("browsing LIST")
        lines = []
        browsing.retrlines("LIST", lines.append)
        steps.end(started, lines=lines)

        transfer = login(args, steps, "transfer")
        change_directory(transfer, steps, "transfer", second[0])
        download(transfer, steps, "transfer", *second)
        started = steps.begin("transfer QUIT")
        transfer.quit()
        steps.end(started)

        download(browsing, steps, "browsing", *first)
        started = steps.begin("browsing QUIT")
        browsing.quit()
        steps.end(started)
    except Exception as error:  # any failure ends the pattern with where and why
        print(json.dumps({"ok": False, "steps": steps.done, "failed": steps.current,
                          "error": "%s: %s" % (type(error).__name__, error)}), flush=True)
        return 1
    print(json.dumps({"ok": True, "steps": steps.done}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
