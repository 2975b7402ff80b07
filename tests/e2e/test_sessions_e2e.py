#!/usr/bin/python3
"""Many FTP sessions at once through one gate, with the clients people use.

Each class plays one client's pattern through alice's Client gateway, first
against pyftpdlib, then against vsftpd with its defaults (a throw-away
instance with its own configuration, on the port bob's Server gateway
connects to):
  FileZillaPattern     a browsing session stays open (logged in, listed)
                       while a second session downloads; then the first
                       downloads too (ftplib, FileZilla's 20 s time-out);
  LftpMirrorParallel   lftp's mirror --parallel=4 of four files;
  LftpPget             lftp's pget -n 4 of one file;
  EightCurls           eight curl downloads started at once.
The Xmpp classes play the first and the last across a throw-away XMPP
server (one driver per host), where every session is a stream of its own.

Every file is checked by SHA-256. A client may quietly fall back to fewer
sessions (pget downloads the whole file over its first connection when the
others get no greeting; curls served one after another all succeed), so
each case also counts the control connections the FTP server holds at once,
in bob's own network namespace: the sessions must have run side by side
through the tunnel, not one after another.

Run one class:  test_sessions_e2e.py --build BUILD_DIR FileZillaPattern
"""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillon_e2e as e2e  # noqa: E402
import xmpp_net  # noqa: E402
import xmpp_tunnel  # noqa: E402
from test_hostile import start_vsftpd  # noqa: E402
from test_xmpp_e2e import keep_or_remove, run_tests  # noqa: E402

BUILD_DIR = None
GATEWAY = "quillonftp"

GATE_OPEN_S = 60
XMPP_GATE_OPEN_S = 150      # the Client's automatic connection may wait for its next retry
FILEZILLA_TIMEOUT_S = 20    # FileZilla's own time-out for every step
CLIENT_TIMEOUT_S = 60       # lftp's and curl's time-out for every step
RUN_TIMEOUT_S = 180         # a whole client run, failures and all
LFTP_PARALLEL = 4
CURLS = 8
# A gate that serves one session at a time still shows two control
# connections at the server for a moment (one ending, the next beginning);
# the eight curls must show more than half of them at once.
CURLS_AT_ONCE = CURLS // 2 + 1

FILEZILLA_SIZE = 1000 * 1000
MIRROR_FILES = 4
MIRROR_SIZE = 1000 * 1000
PGET_SIZE = 8 * 1000 * 1000
CURL_SIZE = 1000 * 1000
XMPP_CURL_SIZE = 500 * 1000

TCP_ESTABLISHED = "01"
COUNT_PERIOD_S = 0.05

# How each FTP server is started and logged in to.
LOGINS = {"pyftpdlib": ("demo", "demo"), "vsftpd": ("anonymous", "x@example.org")}


class ServerConnections:
    """The control connections the FTP server holds at once, read from its own
    network namespace (/proc/PID/net/tcp of the server's process) every 50 ms
    while a client runs: established sockets on the server's port, the
    server's own ends. The peak says how many sessions ran side by side."""

    def __init__(self, server_pid, port):
        self.path = "/proc/%d/net/tcp" % server_pid
        self.port = "%04X" % port
        self.peak = 0
        self.seen = set()  # the peers' ports: every control connection of the run
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def count(self):
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            return 0
        # The table is read in pieces while it changes, so a socket may be
        # listed twice: each peer counts once.
        now = set()
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == TCP_ESTABLISHED \
                    and fields[1].split(":")[1] == self.port:
                now.add(fields[2])
        self.seen |= now
        return len(now)

    def run(self):
        while True:
            self.peak = max(self.peak, self.count())
            if self.done.wait(COUNT_PERIOD_S):
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, self.count())
        return self.peak


class SessionsCase(unittest.TestCase):
    """One tunnel for the class; its tests switch bob's FTP server as they need."""

    tunnel = None
    curl_size = CURL_SIZE

    @classmethod
    def make_tunnel(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.tunnel = cls.make_tunnel()
        cls.server = "pyftpdlib"  # what Tunnel.start starts
        cls.pyftpdlib_root = cls.tunnel.ftp_root
        cls.pyftpdlib_log = cls.tunnel.server_log
        try:
            cls.start_tunnel()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.tunnel is not None:
            cls.tunnel.close()
            keep_or_remove(cls.tunnel)
            cls.tunnel = None

    # -- bob's FTP server -----------------------------------------------------

    def use_server(self, kind):
        """Puts `kind` on the port bob's gateway connects to, in place of the other."""
        tunnel = self.tunnel
        if type(self).server == kind:
            return
        e2e.stop_process(tunnel.ftp_server)
        if kind == "vsftpd":
            start_vsftpd(tunnel)
        else:
            tunnel.ftp_root = self.pyftpdlib_root
            tunnel.server_log = self.pyftpdlib_log
            tunnel.start_ftp_server()
        type(self).server = kind

    def serve(self, name, size):
        """A file of `size` random bytes at `name` in the server's root; its SHA-256."""
        path = os.path.join(self.tunnel.ftp_root, name)
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            e2e.write_random_file(path, size, seed=e2e.stable_seed(name))
            os.chmod(path, 0o644)  # vsftpd serves anonymous users world-readable files only
        return e2e.sha256_of(path)

    def local_dir(self, name):
        """A fresh directory in alice's host for this server's downloads."""
        path = os.path.join(self.tunnel.hosts["alice"].dir, type(self).server, name)
        os.makedirs(path, exist_ok=True)
        return path

    def against_each_server(self, pattern):
        for kind in LOGINS:
            with self.subTest(server=kind):
                self.use_server(kind)
                pattern(kind)

    def count_connections(self):
        return ServerConnections(self.tunnel.ftp_server.pid, self.tunnel.server_port)

    def report(self, what, started, connections):
        print("%s, %s: %.1f s, at most %d control connections at once (%d in all)"
              % (what, type(self).server, time.monotonic() - started, connections.peak,
                 len(connections.seen)), file=sys.stderr)

    def assertSideBySide(self, connections, sessions, what):
        self.assertGreaterEqual(
            connections.peak, sessions,
            "%s: the FTP server never held %d control connections at once (at most %d, %d in "
            "all): the sessions did not run side by side" % (what, sessions, connections.peak,
                                                             len(connections.seen)))

    def alice_run(self, argv, timeout=RUN_TIMEOUT_S):
        return self.tunnel.hosts["alice"].run(argv, timeout=timeout)

    def url(self, name):
        return "ftp://127.0.0.1:%d/%s" % (self.tunnel.client_port, name)

    # -- the clients' patterns --------------------------------------------------

    def filezilla_pattern(self, kind):
        first_sha = self.serve("browse/first.bin", FILEZILLA_SIZE)
        second_sha = self.serve("browse/second.bin", FILEZILLA_SIZE)
        out = self.local_dir("filezilla")
        user, password = LOGINS[kind]
        connections = self.count_connections()
        started = time.monotonic()
        result = self.alice_run(
            [e2e.SYSTEM_PYTHON, os.path.join(e2e.HERE, "filezilla_client.py"),
             "--port", str(self.tunnel.client_port), "--user", user, "--password", password,
             "--timeout", str(FILEZILLA_TIMEOUT_S),
             "--first", "browse/first.bin:" + os.path.join(out, "first.bin"),
             "--second", "browse/second.bin:" + os.path.join(out, "second.bin")])
        connections.stop()
        self.report("FileZilla's pattern", started, connections)
        lines = result.stdout.strip().splitlines()
        self.assertTrue(lines, "no result: " + result.stderr[-2000:])
        outcome = json.loads(lines[-1])
        self.assertTrue(outcome["ok"], "%s failed: %s (after %s)" % (
            outcome.get("failed"), outcome.get("error"),
            [(s["step"], s["seconds"]) for s in outcome["steps"]]))
        steps = {s["step"]: s for s in outcome["steps"]}
        self.assertTrue(any("first.bin" in line for line in steps["browsing LIST"]["lines"]),
                        steps["browsing LIST"])
        self.assertEqual(steps["transfer RETR second.bin"]["sha256"], second_sha)
        self.assertEqual(steps["browsing RETR first.bin"]["sha256"], first_sha)
        self.assertEqual(e2e.sha256_of(os.path.join(out, "second.bin")), second_sha)
        self.assertEqual(e2e.sha256_of(os.path.join(out, "first.bin")), first_sha)
        self.assertSideBySide(connections, 2, "FileZilla's pattern")

    def lftp(self, kind, commands):
        user, password = LOGINS[kind]
        # One try per operation: a session that is never served fails the
        # run instead of being retried until it happens to pass.
        settings = ("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout %d; "
                    "set ftp:passive-mode yes; " % CLIENT_TIMEOUT_S)
        return self.alice_run(["lftp", "-u", "%s,%s" % (user, password),
                               "-e", settings + commands + "; bye",
                               "ftp://127.0.0.1:%d" % self.tunnel.client_port])

    def assertLftpOk(self, result, what):
        self.assertEqual(result.returncode, 0, "%s: %s%s" % (what, result.stdout[-2000:],
                                                             result.stderr[-2000:]))

    def lftp_mirror(self, kind):
        names = ["file-%d.bin" % i for i in range(MIRROR_FILES)]
        shas = {name: self.serve("tree/" + name, MIRROR_SIZE) for name in names}
        out = os.path.join(self.local_dir("mirror"), "tree")
        connections = self.count_connections()
        started = time.monotonic()
        result = self.lftp(kind, "mirror --parallel=%d tree %s" % (LFTP_PARALLEL, out))
        connections.stop()
        self.report("lftp mirror --parallel=%d" % LFTP_PARALLEL, started, connections)
        self.assertLftpOk(result, "mirror")
        self.assertEqual(sorted(os.listdir(out)), names)
        for name, sha in shas.items():
            self.assertEqual(e2e.sha256_of(os.path.join(out, name)), sha, name)
        self.assertSideBySide(connections, LFTP_PARALLEL, "mirror --parallel=%d" % LFTP_PARALLEL)

    def lftp_pget(self, kind):
        sha = self.serve("pget.bin", PGET_SIZE)
        out = os.path.join(self.local_dir("pget"), "pget.bin")
        connections = self.count_connections()
        started = time.monotonic()
        result = self.lftp(kind, "pget -n %d pget.bin -o %s" % (LFTP_PARALLEL, out))
        connections.stop()
        self.report("lftp pget -n %d" % LFTP_PARALLEL, started, connections)
        self.assertLftpOk(result, "pget")
        self.assertEqual(e2e.sha256_of(out), sha)
        self.assertSideBySide(connections, LFTP_PARALLEL, "pget -n %d" % LFTP_PARALLEL)

    def eight_curls(self, kind):
        names = ["curl-%d.bin" % i for i in range(CURLS)]
        shas = {name: self.serve("curls/" + name, self.curl_size) for name in names}
        out = self.local_dir("curls")
        user, password = LOGINS[kind]
        alice = self.tunnel.hosts["alice"]
        connections = self.count_connections()
        started = time.monotonic()
        procs = {}
        for name in names:
            # One try each, no retry: curl's own error line if it fails.
            procs[name] = subprocess.Popen(
                alice.prefix() + ["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT_S),
                                  "--user", "%s:%s" % (user, password),
                                  "-o", os.path.join(out, name), self.url("curls/" + name)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                start_new_session=True)
            self.tunnel.processes.append(procs[name])
        failures = []
        for name, proc in procs.items():
            try:
                _, error = proc.communicate(timeout=RUN_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                e2e.stop_process(proc)
                _, error = proc.communicate()
            if proc.returncode != 0:
                failures.append("%s: exit %s after %.0f s: %s" % (
                    name, proc.returncode, time.monotonic() - started, error.strip()))
        connections.stop()
        self.report("%d curls at once" % CURLS, started, connections)
        self.assertEqual(failures, [], "%d of %d curls failed" % (len(failures), CURLS))
        for name, sha in shas.items():
            self.assertEqual(e2e.sha256_of(os.path.join(out, name)), sha, name)
        self.assertSideBySide(connections, CURLS_AT_ONCE, "%d curls at once" % CURLS)


class LocalCase(SessionsCase):
    """Both accounts on one driver, each gateway in its own network namespace."""

    @classmethod
    def make_tunnel(cls):
        return e2e.Tunnel(BUILD_DIR, gateway=GATEWAY)

    @classmethod
    def start_tunnel(cls):
        cls.tunnel.start()
        cls.tunnel.wait_gate_open(timeout=GATE_OPEN_S)


class FileZillaPattern(LocalCase):
    def test_browsing_session_stays_open_while_another_downloads(self):
        self.against_each_server(self.filezilla_pattern)


class LftpMirrorParallel(LocalCase):
    def test_mirror_parallel_4(self):
        self.against_each_server(self.lftp_mirror)


class LftpPget(LocalCase):
    def test_pget_4_segments(self):
        self.against_each_server(self.lftp_pget)


class EightCurls(LocalCase):
    def test_eight_downloads_started_at_once(self):
        self.against_each_server(self.eight_curls)


class XmppCase(SessionsCase):
    """alice and bob on one throw-away prosody, one driver per host; hosts A
    and B have no path to each other."""

    curl_size = XMPP_CURL_SIZE

    @classmethod
    def make_tunnel(cls):
        why = xmpp_net.can_build()
        if why:
            raise unittest.SkipTest(why)
        return xmpp_tunnel.XmppTunnel(BUILD_DIR, gateway=GATEWAY)

    @classmethod
    def start_tunnel(cls):
        cls.tunnel.start()
        cls.tunnel.net.prove_isolation()
        cls.tunnel.wait_gate_open(timeout=XMPP_GATE_OPEN_S)


class XmppFileZillaPattern(XmppCase):
    def test_browsing_session_stays_open_while_another_downloads(self):
        self.against_each_server(self.filezilla_pattern)


class XmppEightCurls(XmppCase):
    def test_eight_downloads_started_at_once(self):
        self.against_each_server(self.eight_curls)


def main():
    global BUILD_DIR, GATEWAY
    e2e.list_cases_if_asked(__name__)
    BUILD_DIR, GATEWAY, rest = e2e.script_arguments()
    sys.exit(run_tests([sys.argv[0], "-v"] + rest))


if __name__ == "__main__":
    main()
