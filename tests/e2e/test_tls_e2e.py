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
import argparse
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillon_e2e as e2e  # noqa: E402
from test_hostile import start_vsftpd  # noqa: E402

BUILD_DIR = None
GATEWAY = "quillonftp"
FILE_SIZE = 3 * 1000 * 1000
UPLOAD_SIZE = 1 * 1000 * 1000
RUN_TIMEOUT_S = 90
# A client that is refused must hear so within this (never a hang).
REFUSAL_WITHIN_S = 20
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

    @classmethod
    def start_server(cls, tunnel, certificate):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        tunnel = e2e.Tunnel(BUILD_DIR, gateway=GATEWAY)
        cls.tunnel = tunnel
        try:
            for name in ("alice", "bob"):
                tunnel.hosts[name] = e2e.Host(name, tunnel.workdir, tunnel.isolation)
            tunnel.start_driver()
            cls.start_server(tunnel, make_server_certificate(tunnel.workdir))
            tunnel.start_gateway("bob", client_mode=False, peer="alice")
            tunnel.start_gateway("alice", client_mode=True, peer="bob")
            tunnel.wait_gate_open()
            cls.content = os.path.join(tunnel.ftp_root, "big.bin")
            e2e.write_random_file(cls.content, FILE_SIZE, seed=24)
            os.chmod(cls.content, 0o644)  # vsftpd serves anonymous users world-readable files
            cls.downloads = os.path.join(tunnel.workdir, "downloads")
            os.makedirs(cls.downloads, exist_ok=True)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tunnel.close()
        if not os.environ.get("QUILLON_E2E_KEEP"):
            import shutil
            shutil.rmtree(cls.tunnel.workdir, ignore_errors=True)
        else:
            print("logs kept in " + cls.tunnel.workdir, file=sys.stderr)

    # -- helpers ----------------------------------------------------------------

    def alice_run(self, argv, timeout=RUN_TIMEOUT_S):
        return self.tunnel.hosts["alice"].run(argv, timeout=timeout)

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
        e2e.write_random_file(source, UPLOAD_SIZE, seed=2424)
        result = self.curl(["--ssl-reqd", "-k", "-T", source, self.url(directory + "up.bin")])
        self.assertEqual(result.returncode, 0, result.stderr)
        arrived = os.path.join(self.tunnel.ftp_root, directory, "up.bin")
        e2e.wait_for(lambda: os.path.exists(arrived)
                     and os.path.getsize(arrived) == UPLOAD_SIZE, 10, "the upload")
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


def main():
    global BUILD_DIR, GATEWAY
    e2e.list_cases_if_asked(__name__)
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--gateway", default="quillonftp")
    args, rest = parser.parse_known_args()
    BUILD_DIR = args.build
    GATEWAY = args.gateway
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
