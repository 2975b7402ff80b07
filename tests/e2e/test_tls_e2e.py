#!/usr/bin/python3
"""FTP over TLS through the tunnel, with the real programs.

Each gateway speaks TLS on its own local leg: alice's Client gateway as the
TLS server toward the FTP client (with the certificate it makes on first
use), bob's Server gateway as the TLS client toward the FTP server, resuming
the control connection's session on the data connections (vsftpd requires
that by default). Between the gateways the dialogue stays plain, so the
data-link rewriting goes on working.

Servers: vsftpd with TLS required for anonymous logins and data, vsftpd with
TLS offered, pyftpdlib's TLS handler with TLS required. Clients: curl
(--ssl-reqd, --ssl; passive; an upload; the gateway's certificate trusted
with --cacert or pinned with --pinnedpubkey), lftp (TLS, passive and active:
curl 7.88's active-mode FTPS hangs against any server), Python's ftplib in
plain text.

Nothing may pass by quietly falling back to plain FTP: a server that
requires TLS refuses plain sessions (checked), and every TLS case checks the
gateways' traces for the handshakes of its legs (and pyftpdlib's log for
commands that arrived on TLS).

Run one test:  test_tls_e2e.py --build BUILD_DIR TestClass.test_name
"""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillon_e2e as e2e  # noqa: E402
import xmpp_net  # noqa: E402
import xmpp_tunnel  # noqa: E402
from test_hostile import start_vsftpd  # noqa: E402
from test_xmpp_e2e import run_tests  # noqa: E402

BUILD_DIR = None
GATEWAY = "quillonftp"
FILE_SIZE = 3 * 1000 * 1000
UPLOAD_SIZE = 1 * 1000 * 1000
RUN_TIMEOUT_S = 90
# A client that is refused must hear so within this (never a hang).
REFUSAL_WITHIN_S = 20
XMPP_GATE_OPEN_S = 60
VSFTPD_TLS = ["ssl_enable=YES", "allow_anon_ssl=YES"]
VSFTPD_TLS_REQUIRED = VSFTPD_TLS + ["force_anon_logins_ssl=YES", "force_anon_data_ssl=YES"]
LFTP_TLS = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
            "set ssl:verify-certificate no; set net:max-retries 1; set net:timeout 20; ")


def make_server_certificate(directory):
    """A throw-away certificate and key for the FTP server, in one PEM file."""
    key = os.path.join(directory, "server-key.pem")
    cert = os.path.join(directory, "server-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    both = os.path.join(directory, "server.pem")
    with open(both, "w") as f:
        f.write(e2e.read_text(cert) + e2e.read_text(key))
    os.chmod(both, 0o600)
    return both


class TlsCase(unittest.TestCase):
    """One tunnel per class: driver, both gateways and the class's server."""

    login = ("anonymous", "x@example.org")
    file_size = FILE_SIZE
    upload_size = UPLOAD_SIZE

    @classmethod
    def start_server(cls, tunnel, certificate):
        raise NotImplementedError

    @classmethod
    def start_tunnel(cls):
        """Both hosts on one driver; the server is started in between."""
        tunnel = e2e.Tunnel(BUILD_DIR, gateway=GATEWAY)
        cls.tunnel = tunnel
        for name in ("alice", "bob"):
            tunnel.hosts[name] = e2e.Host(name, tunnel.workdir, tunnel.isolation)
        tunnel.start_driver()
        cls.start_server(tunnel, make_server_certificate(tunnel.workdir))
        tunnel.start_gateway("bob", client_mode=False, peer="alice")
        tunnel.start_gateway("alice", client_mode=True, peer="bob")
        tunnel.wait_gate_open()

    @classmethod
    def setUpClass(cls):
        cls.tunnel = None
        try:
            cls.start_tunnel()
            tunnel = cls.tunnel
            cls.content = os.path.join(tunnel.ftp_root, "big.bin")
            e2e.write_random_file(cls.content, cls.file_size, seed=24)
            os.chmod(cls.content, 0o644)  # vsftpd serves anonymous users world-readable files
            cls.downloads = os.path.join(tunnel.workdir, "downloads")
            os.makedirs(cls.downloads, exist_ok=True)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.tunnel is None:
            return
        cls.tunnel.close()
        if not os.environ.get("QUILLON_E2E_KEEP"):
            import shutil
            shutil.rmtree(cls.tunnel.workdir, ignore_errors=True)
        else:
            print("logs kept in " + cls.tunnel.workdir, file=sys.stderr)

    # -- helpers ----------------------------------------------------------------

    def alice_run(self, argv, timeout=RUN_TIMEOUT_S):
        self.tunnel.check_alive()
        try:
            return self.tunnel.hosts["alice"].run(argv, timeout=timeout)
        finally:
            self.tunnel.check_alive()

    def url(self, path=""):
        return "ftp://127.0.0.1:%d/%s" % (self.tunnel.client_port, path)

    def local(self, name):
        path = os.path.join(self.downloads, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def traces(self):
        return self.tunnel.gateway_trace("alice"), self.tunnel.gateway_trace("bob")

    def handshakes(self, trace, leg, link):
        return len(re.findall(r"TLS handshake done port=\d+ leg=%s %s " % (leg, link), trace))

    def assertLegsSpokeTls(self, before, data_links):
        """Both control legs and `data_links` data legs on each side did a
        TLS handshake since `before` (the trace lengths then); the Server
        gateway's data legs resumed the control connection's session."""
        alice, bob = self.traces()
        alice, bob = alice[before[0]:], bob[before[1]:]
        self.assertGreaterEqual(self.handshakes(alice, "client", "control"), 1,
                                "alice spoke TLS with the FTP client")
        self.assertGreaterEqual(self.handshakes(bob, "server", "control"), 1,
                                "bob spoke TLS with the FTP server")
        self.assertGreaterEqual(self.handshakes(alice, "client", "data"), data_links)
        self.assertGreaterEqual(self.handshakes(bob, "server", "data"), data_links)
        if data_links:
            self.assertIn("leg=server data version=", bob)
            self.assertNotRegex(bob, r"leg=server data version=\S+ resumed=0",
                                "every data leg toward the server resumed the session")

    def trace_lengths(self):
        alice, bob = self.traces()
        return len(alice), len(bob)

    def curl(self, args, timeout=RUN_TIMEOUT_S):
        return self.alice_run(["curl", "-sS", "--max-time", str(timeout - 10), "-u",
                               "%s:%s" % self.login] + args, timeout=timeout)

    def lftp(self, commands):
        script = LFTP_TLS + commands + "; bye"
        return self.alice_run(["lftp", "-u", "%s,%s" % self.login, "-e", script,
                               "127.0.0.1:%d" % self.tunnel.client_port])

    def assertSameFile(self, path, what):
        self.assertTrue(os.path.exists(path), what + ": nothing arrived")
        self.assertEqual(e2e.sha256_of(path), e2e.sha256_of(self.content), what)

    # -- cases shared by the classes ----------------------------------------------

    def check_curl_download(self, ssl_flag):
        before = self.trace_lengths()
        target = self.local("curl%s.bin" % ssl_flag)
        result = self.curl([ssl_flag, "-k", "-o", target, self.url("big.bin")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertSameFile(target, "curl %s passive download" % ssl_flag)
        self.assertLegsSpokeTls(before, data_links=1)

    def check_curl_upload(self, directory):
        before = self.trace_lengths()
        source = os.path.join(self.tunnel.workdir, "upload.bin")
        e2e.write_random_file(source, self.upload_size, seed=2424)
        result = self.curl(["--ssl-reqd", "-k", "-T", source, self.url(directory + "up.bin")])
        self.assertEqual(result.returncode, 0, result.stderr)
        arrived = os.path.join(self.tunnel.ftp_root, directory, "up.bin")
        e2e.wait_for(lambda: os.path.exists(arrived)
                     and os.path.getsize(arrived) == self.upload_size, 10, "the upload")
        self.assertEqual(e2e.sha256_of(arrived), e2e.sha256_of(source), "curl TLS upload")
        self.assertLegsSpokeTls(before, data_links=1)

    def check_lftp_download(self, passive):
        before = self.trace_lengths()
        target = self.local("lftp-%s.bin" % ("passive" if passive else "active"))
        result = self.lftp("set ftp:passive-mode %s; get -O %s big.bin -o %s"
                           % ("on" if passive else "off", self.downloads,
                              os.path.basename(target)))
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        self.assertSameFile(target, "lftp TLS %s download" % ("passive" if passive else "active"))
        self.assertLegsSpokeTls(before, data_links=1)


class VsftpdTlsRequired(TlsCase):
    """vsftpd that requires TLS for anonymous logins and their data
    (require_ssl_reuse and everything else at its defaults)."""

    @classmethod
    def start_server(cls, tunnel, certificate):
        start_vsftpd(tunnel, extra_lines=VSFTPD_TLS_REQUIRED + ["rsa_cert_file=" + certificate])

    def test_curl_ssl_reqd_passive_download(self):
        self.check_curl_download("--ssl-reqd")

    def test_curl_ssl_reqd_upload(self):
        self.check_curl_upload("up/")

    def test_lftp_tls_passive_download(self):
        self.check_lftp_download(passive=True)

    def test_lftp_tls_active_download(self):
        self.check_lftp_download(passive=False)

    def test_plain_client_is_refused_by_the_server(self):
        """The server's refusal reaches a plain client: the gateways never
        speak TLS for a client that did not ask."""
        started = time.monotonic()
        result = self.curl(["-v", "-o", self.local("plain.bin"), self.url("big.bin")])
        self.assertNotEqual(result.returncode, 0, "a plain session passed a server that "
                            "requires TLS")
        self.assertRegex(result.stderr, r"< 530 .*encryption")
        self.assertLess(time.monotonic() - started, REFUSAL_WITHIN_S)


class VsftpdTlsOffered(TlsCase):
    """vsftpd that offers TLS and lets plain sessions be: the client's choice
    decides, and what the gateways refuse is refused clearly."""

    @classmethod
    def start_server(cls, tunnel, certificate):
        start_vsftpd(tunnel, extra_lines=VSFTPD_TLS + ["rsa_cert_file=" + certificate])

    def test_curl_ssl_passive_download(self):
        self.check_curl_download("--ssl")

    def test_plain_client_stays_plain(self):
        before = self.trace_lengths()
        target = self.local("plain.bin")
        result = self.curl(["-o", target, self.url("big.bin")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertSameFile(target, "plain download")
        alice, bob = self.traces()
        self.assertNotIn("TLS handshake", alice[before[0]:] + bob[before[1]:])

    def test_gateway_certificate_trusted_and_pinned(self):
        """The certificate alice's gateway made is the one its fingerprint
        command shows: curl and lftp trust it as their CA for "localhost",
        curl accepts its pinned key; a wrong pin is refused."""
        alice = self.tunnel.hosts["alice"]
        shown = subprocess.run([os.path.join(alice.dir, GATEWAY), "--tls-fingerprint"],
                               capture_output=True, text=True, timeout=30,
                               env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        pin = re.search(r"curl --pinnedpubkey (sha256//\S+)", shown.stdout).group(1)
        fingerprint = re.search(r"SHA-256 fingerprint: ([0-9A-F:]{95})", shown.stdout).group(1)
        certificate = os.path.join(alice.dir, "quillonftp-tls-cert.pem")
        openssl = subprocess.run(["openssl", "x509", "-in", certificate, "-noout",
                                  "-fingerprint", "-sha256"], capture_output=True, text=True)
        self.assertIn(fingerprint, openssl.stdout)
        self.assertEqual(os.stat(certificate).st_mode & 0o777, 0o600)
        url = "ftp://localhost:%d/" % self.tunnel.client_port
        trusted = self.curl(["--ssl-reqd", "--cacert", certificate, "-l", url])
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.assertIn("big.bin", trusted.stdout)
        pinned = self.curl(["--ssl-reqd", "-k", "--pinnedpubkey", pin, "-l", self.url()])
        self.assertEqual(pinned.returncode, 0, pinned.stderr)
        listed = self.alice_run(["lftp", "-u", "%s,%s" % self.login, "-e",
                                 "set ftp:ssl-force true; set ssl:verify-certificate yes; "
                                 "set ssl:ca-file %s; set net:max-retries 1; cls; bye"
                                 % certificate, "localhost:%d" % self.tunnel.client_port])
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("big.bin", listed.stdout)
        wrong = self.curl(["--ssl-reqd", "-k", "--pinnedpubkey",
                           "sha256//" + "A" * 43 + "=", "-l", self.url()])
        self.assertNotEqual(wrong.returncode, 0, "a wrong pin must not pass")

    def test_ccc_is_refused_and_the_session_goes_on_in_tls(self):
        before = self.trace_lengths()
        result = self.alice_run([e2e.SYSTEM_PYTHON, "-c", CCC_CLIENT,
                                 str(self.tunnel.client_port), self.login[0], self.login[1],
                                 "big.bin"])
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertTrue(answer["ccc"].startswith("534 "), answer)
        self.assertEqual(answer["sha256"], e2e.sha256_of(self.content))
        self.assertLegsSpokeTls(before, data_links=1)
        # The CCC never reached the server.
        self.assertNotIn('"CCC"', e2e.read_text(self.tunnel.server_log))

    def test_prot_c_makes_data_plain_again(self):
        before = self.trace_lengths()
        result = self.alice_run([e2e.SYSTEM_PYTHON, "-c", PROT_CLIENT,
                                 str(self.tunnel.client_port), self.login[0], self.login[1],
                                 "big.bin"])
        self.assertEqual(result.returncode, 0, result.stderr)
        digests = json.loads(result.stdout.strip().splitlines()[-1])
        self.assertEqual(digests, [e2e.sha256_of(self.content)] * 2)
        alice, bob = self.traces()
        alice, bob = alice[before[0]:], bob[before[1]:]
        # Two transfers, one of them protected: one data handshake per leg.
        self.assertEqual(self.handshakes(alice, "client", "data"), 1)
        self.assertEqual(self.handshakes(bob, "server", "data"), 1)
        self.assertIn("plain (PROT C)", alice)
        self.assertIn("plain (PROT C)", bob)

    def test_failed_handshake_with_the_client_ends_the_session(self):
        started = time.monotonic()
        result = self.alice_run([e2e.SYSTEM_PYTHON, "-c", BROKEN_HELLO_CLIENT,
                                 str(self.tunnel.client_port)])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.strip().splitlines()
        self.assertTrue(lines[1].startswith("234"), lines)
        self.assertTrue(lines[2].startswith("closed after"), lines)
        self.assertLess(time.monotonic() - started, REFUSAL_WITHIN_S)
        e2e.wait_for(lambda: re.search(r"TLS handshake failed port=\d+ leg=client control: "
                                       r"handshake: \S", self.tunnel.gateway_trace("alice")),
                     10, "the failed handshake in alice's trace")
        e2e.wait_for(lambda: "TLS failed on bob:" in self.tunnel.gateway_trace("alice"),
                     10, "the stream's line naming the failure")

    def test_implicit_tls_is_refused(self):
        started = time.monotonic()
        result = self.curl(["-k", "ftps://127.0.0.1:%d/" % self.tunnel.client_port],
                           timeout=40)
        self.assertNotEqual(result.returncode, 0)
        self.assertLess(time.monotonic() - started, REFUSAL_WITHIN_S)
        e2e.wait_for(lambda: "implicit TLS from the FTP client refused"
                     in self.tunnel.gateway_trace("alice"), 10, "the refusal in alice's trace")


class PyftpdlibTls(TlsCase):
    """pyftpdlib's TLS handler requiring TLS on control and data."""

    login = ("demo", "demo")

    @classmethod
    def start_server(cls, tunnel, certificate):
        bob = tunnel.hosts["bob"]
        tunnel.ftp_server = bob.popen(
            [e2e.SYSTEM_PYTHON, os.path.join(e2e.HERE, "ftp_server.py"), "--port",
             str(tunnel.server_port), "--root", tunnel.ftp_root, "--log", tunnel.server_log,
             "--tls-cert", certificate, "--tls-required"], "ftp-server")
        tunnel.processes.append(tunnel.ftp_server)
        e2e.wait_for(lambda: tunnel.server_port in bob.listening_ports()
                     or tunnel.ftp_server.poll() is not None, 15, "pyftpdlib")

    def assertServerSawTls(self, command):
        self.assertIn("SECURE " + command, e2e.read_text(self.tunnel.server_log))

    def test_curl_ssl_reqd_download_and_upload(self):
        self.check_curl_download("--ssl-reqd")
        self.assertServerSawTls("RETR")
        self.check_curl_upload("")
        self.assertServerSawTls("STOR")

    def test_lftp_tls_active_download(self):
        self.check_lftp_download(passive=False)
        self.assertServerSawTls("PORT")


class XmppVsftpdTlsRequired(TlsCase):
    """The same across an XMPP network: alice and bob on hosts with no path
    between them, each with its own driver signed in to a real prosody; the
    FTP dialogue between the gateways travels in the drivers' sealed streams,
    TLS only on the local legs. vsftpd requires TLS."""

    file_size = 1000 * 1000
    upload_size = 500 * 1000

    @classmethod
    def start_tunnel(cls):
        why = xmpp_net.can_build()
        if why:
            raise unittest.SkipTest(why)
        tunnel = xmpp_tunnel.XmppTunnel(BUILD_DIR, gateway=GATEWAY)
        cls.tunnel = tunnel
        tunnel.start_network()
        for user in ("alice", "bob"):
            tunnel.start_driver(user)
        cls.start_server(tunnel, make_server_certificate(tunnel.workdir))
        tunnel.start_gateway("bob", client_mode=False, peer=tunnel.jid("alice"))
        tunnel.start_gateway("alice", client_mode=True, peer=tunnel.jid("bob"))
        tunnel.net.prove_isolation()
        tunnel.wait_gate_open(timeout=XMPP_GATE_OPEN_S)

    @classmethod
    def start_server(cls, tunnel, certificate):
        start_vsftpd(tunnel, extra_lines=VSFTPD_TLS_REQUIRED + ["rsa_cert_file=" + certificate])

    def test_curl_ssl_reqd_download_and_upload(self):
        self.check_curl_download("--ssl-reqd")
        self.check_curl_upload("up/")

    def test_lftp_tls_active_download(self):
        self.check_lftp_download(passive=False)


# A TLS client in Python's ftplib: logs in with TLS and protected data,
# tries CCC, then downloads; prints what happened as one JSON line.
CCC_CLIENT = r"""
import ftplib, hashlib, json, ssl, sys
port, user, password, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl._create_unverified_context()
ftp = ftplib.FTP_TLS(context=context, timeout=30)
ftp.connect("127.0.0.1", port)
ftp.auth()
ftp.login(user, password)
ftp.prot_p()
try:
    answer = ftp.ccc()
except ftplib.error_perm as e:
    answer = str(e)
digest = hashlib.sha256()
ftp.retrbinary("RETR " + name, digest.update)
ftp.quit()
print(json.dumps({"ccc": answer, "sha256": digest.hexdigest()}))
"""

# Downloads with PROT P, then again after PROT C; prints both digests.
PROT_CLIENT = r"""
import ftplib, hashlib, json, ssl, sys
port, user, password, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ftp = ftplib.FTP_TLS(context=ssl._create_unverified_context(), timeout=30)
ftp.connect("127.0.0.1", port)
ftp.auth()
ftp.login(user, password)
digests = []
for protect in (ftp.prot_p, ftp.prot_c):
    protect()
    digest = hashlib.sha256()
    ftp.retrbinary("RETR " + name, digest.update)
    digests.append(digest.hexdigest())
ftp.quit()
print(json.dumps(digests))
"""

# Asks for TLS, then sends plain text where its TLS hello belongs.
BROKEN_HELLO_CLIENT = r"""
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
f = s.makefile("rb")
print(f.readline().decode().strip(), flush=True)
s.sendall(b"AUTH TLS\r\n")
print(f.readline().decode().strip(), flush=True)
started = time.monotonic()
s.sendall(b"USER anonymous\r\n")
rest = s.recv(4096)
print("closed after %.1f s with %d bytes" % (time.monotonic() - started, len(rest)), flush=True)
"""


def main():
    global BUILD_DIR, GATEWAY
    e2e.list_cases_if_asked(__name__)
    BUILD_DIR, GATEWAY, rest = e2e.script_arguments()
    sys.exit(run_tests([sys.argv[0], "-v"] + rest))


if __name__ == "__main__":
    main()
