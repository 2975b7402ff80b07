#!/usr/bin/python3
"""End-to-end tests across an XMPP network: two hosts with no path between
them, each with its own driver signed in to a real prosody, the real gateways,
pyftpdlib and real FTP clients (curl, lftp). Every transfer is checked by
SHA-256.

Run one class:  test_xmpp_e2e.py --build BUILD_DIR XmppTransfers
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

BUILD_DIR = None
GATEWAY = "quillonftp"
FILE_SIZE = 2 * 1000 * 1000       # a few seconds per transfer at the tunnel's ceiling
SMALL_SIZE = 300 * 1000
BIG_SIZE = 12 * 1000 * 1000       # long enough to still be running when a fault lands
GATE_OPEN_S = 60
RECOVERY_S = 60                   # a restart is followed by a good transfer within this
# How much later a recovery is still waited for, to report it: two of the
# Client's automatic connections (one every 60.1 s, kAutoConnectRetryMs), since
# one may go to a contact list the driver has not yet had back from the server.
LATE_REPORT_S = 75
REATTACH_S = 30                   # a driver signed in again attaches its gateway within this
ATTACHED = "SKYPECONTROLAPI_ATTACH_SUCCESS"      # the gateways' "-D583" traces of the attach codes
NOT_AVAILABLE = "SKYPECONTROLAPI_ATTCH_NOT_AVAILABLE"
FAULT_DEADLINE_S = 10             # a lost peer ends the FTP client's transfer within this
GATEWAY_TRACE_S = 30
OUTAGE_S = 15                     # a link taken down this long mid-transfer
OUTAGE_SIZE = 8 * 1000 * 1000
NEXT_DOWNLOAD_S = 10              # a new download after the outages, done within this
PEER_GONE_S = 40                  # a killed peer driver ends the transfer within this
LIMITED_RETR_S = 150              # SMALL_SIZE through a 10 kB/s limit, with room to spare
# In-band, a byte of FTP payload crosses as 4/3 of a byte of base64 in a
# stanza, plus the seal, the stanza, TLS and TCP/IP around it.
MAX_WIRE_PER_PAYLOAD_BYTE = 1.5
# A pulled link is noticed within this: the peer- and server-silence bounds,
# a ping period and the liveness tick, with room to spare.
PULLED_LINK_S = 60
SHAPED_SIZE = 100 * 1000          # through ejabberd's 3,000 B/s: some 50 s
# FILE_SIZE both ways through a limited server's proxy: the limit alone would
# need over 200 s for each way.
PROXY_RETR_STOR_S = 60


def keep_or_remove(tunnel):
    if os.environ.get("QUILLON_E2E_KEEP"):
        print("logs kept in " + tunnel.workdir, file=sys.stderr)
    else:
        import shutil
        shutil.rmtree(tunnel.workdir, ignore_errors=True)


def why_not_run(server_kind="prosody"):
    return xmpp_net.can_build(server_kind)


class XmppCase(unittest.TestCase):
    """Helpers on one XmppTunnel in self.tunnel."""
    tunnel = None
    federated = False

    @classmethod
    def make_tunnel(cls, **kwargs):
        why = why_not_run(kwargs.get("server_kind", "prosody"))
        if why:
            raise unittest.SkipTest(why)
        tunnel = xmpp_tunnel.XmppTunnel(BUILD_DIR, gateway=GATEWAY, federated=cls.federated,
                                        **kwargs)
        cls.source = os.path.join(tunnel.ftp_root, "big.bin")
        e2e.write_random_file(cls.source, FILE_SIZE, seed=7)
        cls.source_sha = e2e.sha256_of(cls.source)
        small = os.path.join(tunnel.ftp_root, "small.bin")
        e2e.write_random_file(small, SMALL_SIZE, seed=5)
        cls.small_sha = e2e.sha256_of(small)
        return tunnel

    @classmethod
    def start_tunnel(cls, **kwargs):
        tunnel = cls.make_tunnel(**kwargs)
        try:
            tunnel.start()
            tunnel.net.prove_isolation()
            tunnel.wait_gate_open(timeout=GATE_OPEN_S)
        except BaseException:
            tunnel.close()
            keep_or_remove(tunnel)
            raise
        return tunnel

    def alice_path(self, name):
        return os.path.join(self.tunnel.hosts["alice"].dir, name)

    def upload_source(self, name, size=FILE_SIZE):
        path = self.alice_path(name)
        if not os.path.exists(path):
            e2e.write_random_file(path, size, seed=e2e.stable_seed(name))
        return path, e2e.sha256_of(path)

    def url(self, name):
        return "ftp://127.0.0.1:%d/%s" % (self.tunnel.client_port, name)

    def curl(self, args, timeout=120):
        alice = self.tunnel.hosts["alice"]
        return alice.run(["curl", "-sS", "-v", "--max-time", str(timeout - 10), "--user",
                          "demo:demo"] + args, timeout=timeout)

    def assertCurlOk(self, result):
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])

    def curl_retr_stor(self, tag):
        down = self.alice_path("%s-down.bin" % tag)
        self.assertCurlOk(self.curl(["-o", down, self.url("big.bin")]))
        self.assertEqual(e2e.sha256_of(down), self.source_sha)
        up, up_sha = self.upload_source("%s-up.bin" % tag)
        self.assertCurlOk(self.curl(["-T", up, self.url("%s-up.bin" % tag)]))
        self.assertEqual(e2e.sha256_of(os.path.join(self.tunnel.ftp_root, "%s-up.bin" % tag)),
                         up_sha)

    def small_retr(self, name):
        down = self.alice_path(name)
        result = self.curl(["-o", down, self.url("small.bin")], timeout=60)
        self.assertCurlOk(result)
        self.assertEqual(e2e.sha256_of(down), self.small_sha)


class OneTunnelCase(XmppCase):
    """One tunnel for all the tests of a class, started with tunnel_options()."""

    @classmethod
    def tunnel_options(cls):
        return {}

    @classmethod
    def setUpClass(cls):
        cls.tunnel = None
        cls.tunnel = cls.start_tunnel(**cls.tunnel_options())

    @classmethod
    def tearDownClass(cls):
        if cls.tunnel is not None:
            cls.tunnel.close()
            keep_or_remove(cls.tunnel)


class XmppTransfers(OneTunnelCase):
    """One tunnel for the class: alice@a.test in A, bob@a.test in B, one server."""

    def test_curl_passive_retr_and_stor(self):
        self.curl_retr_stor("curl-passive")

    def test_curl_active_retr(self):
        down = self.alice_path("curl-active.bin")
        result = self.curl(["--ftp-port", "-", "-o", down, self.url("big.bin")])
        self.assertCurlOk(result)
        self.assertRegex(result.stderr, r"> (EPRT|PORT) ")
        self.assertEqual(e2e.sha256_of(down), self.source_sha)

    def test_lftp_get_and_put(self):
        down = self.alice_path("lftp-down.bin")
        up, up_sha = self.upload_source("lftp-up.bin")
        alice = self.tunnel.hosts["alice"]
        result = alice.run(
            ["lftp", "-u", "demo,demo", "-e",
             "set ftp:passive-mode yes; set net:max-retries 1; set net:timeout 20; "
             "get big.bin -o %s; put %s -o lftp-up.bin; bye" % (down, up),
             "ftp://127.0.0.1:%d" % self.tunnel.client_port], timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
        self.assertEqual(e2e.sha256_of(down), self.source_sha)
        self.assertEqual(e2e.sha256_of(os.path.join(self.tunnel.ftp_root, "lftp-up.bin")),
                         up_sha)


class XmppFederated(OneTunnelCase):
    """alice@a.test and bob@b.test on two servers that federate."""
    federated = True

    def test_curl_retr_and_stor_across_two_servers(self):
        self.assertEqual(self.tunnel.jid("bob"), "bob@b.test")
        self.curl_retr_stor("federated")
        for domain, server in self.tunnel.net.servers.items():
            self.assertRegex(server.log_text(), r"(Incoming|Outgoing) s2s connection \S+ complete",
                             domain)


class XmppFirstStart(OneTunnelCase):
    """A new user's first start: a fresh server (no roster, no subscription
    yet) and gateways whose settings leave ENABLEUSER at its default, so the
    Server gateway accepts only the contact it selected from its first list."""

    @classmethod
    def tunnel_options(cls):
        return dict(enable_user=None)

    def test_gate_opens_and_carries_a_transfer(self):
        settings = e2e.read_text(os.path.join(self.tunnel.hosts["bob"].dir, "QuillonForFTP.ini"))
        self.assertNotIn("ENABLEUSER", settings)
        # The gate opened (setUpClass): bob's gateway selected alice from the
        # contact list its driver gave at the attach, before the subscription
        # between the two accounts was through.
        log = self.tunnel.driver_log("bob")
        self.assertIn("contact %s (configured)" % self.tunnel.jid("alice"), log)
        self.small_retr("first-start.bin")
        self.tunnel.check_alive()


class XmppShippedLimits(OneTunnelCase):
    """Prosody with the rate limits Debian ships (c2s 10 kB/s): slow, intact."""

    @classmethod
    def tunnel_options(cls):
        return dict(limits="debian")

    def test_retr_through_the_limit_arrives_intact(self):
        bob = self.tunnel.hosts["bob"]
        sent_before = bob.link_bytes("tx")
        started = time.monotonic()
        down = self.alice_path("limited.bin")
        result = self.curl(["-o", down, self.url("small.bin")], timeout=LIMITED_RETR_S)
        took = time.monotonic() - started
        self.assertCurlOk(result)
        self.assertEqual(e2e.sha256_of(down), self.small_sha)
        # Everything bob's host sent to the server meanwhile (IP, TCP, TLS,
        # stanzas), per byte of the file: hexadecimal writes cross as bytes.
        per_byte = (bob.link_bytes("tx") - sent_before) / float(SMALL_SIZE)
        print("%d bytes through a 10 kB/s limit in %.1f s: %.1f kB/s of payload, "
              "%.2f bytes on bob's link per payload byte"
              % (SMALL_SIZE, took, SMALL_SIZE / took / 1000.0, per_byte), file=sys.stderr)
        self.assertLess(per_byte, MAX_WIRE_PER_PAYLOAD_BYTE)
        for user in ("alice", "bob"):
            self.assertNotIn("nothing moved", self.tunnel.driver_log(user))
            self.assertNotIn("silent for", self.tunnel.driver_log(user))
        self.tunnel.check_alive()


class XmppShippedLimitsLinkPulled(OneTunnelCase):
    """Under the same limits, bob's link is pulled mid-transfer: both drivers
    notice, though nothing closes a connection."""

    @classmethod
    def tunnel_options(cls):
        return dict(limits="debian")

    def test_a_pulled_link_is_noticed_on_both_sides(self):
        t = self.tunnel
        down = self.alice_path("pulled.bin")
        curl = t.hosts["alice"].popen(
            ["curl", "-sS", "--max-time", str(PULLED_LINK_S * 2), "--user", "demo:demo", "-o",
             down, self.url("big.bin")], "curl-pulled")
        t.processes.append(curl)
        e2e.wait_for(lambda: os.path.exists(down) and os.path.getsize(down) > 50 * 1000,
                     60, "the transfer to be under way")
        subprocess.run(["ip", "-n", t.hosts["bob"].ns, "link", "set", "eth0", "down"], check=True)
        pulled = time.monotonic()
        noticed = {}

        def both_noticed():
            now = time.monotonic() - pulled
            if "alice" not in noticed and "silent for" in t.driver_log("alice"):
                noticed["alice"] = now
            if "bob" not in noticed and "nothing moved for" in t.driver_log("bob"):
                noticed["bob"] = now
            return len(noticed) == 2

        e2e.wait_for(both_noticed, PULLED_LINK_S, "both drivers to notice the pulled link")
        e2e.wait_for(lambda: curl.poll() is not None, FAULT_DEADLINE_S,
                     "the FTP client's transfer to end")
        print("pulled link noticed by alice's driver (peer silent) after %.1f s, by bob's "
              "(server silent) after %.1f s" % (noticed["alice"], noticed["bob"]),
              file=sys.stderr)
        self.assertLess(os.path.getsize(down), FILE_SIZE)


class XmppEjabberdShaper(OneTunnelCase):
    """ejabberd as Debian ships it (an instance of its own): every user's
    connection shaped to 3,000 B/s, bursts of 20,000: slow, intact."""

    @classmethod
    def tunnel_options(cls):
        return dict(server_kind="ejabberd")

    def test_retr_through_the_shaper_arrives_intact(self):
        source = os.path.join(self.tunnel.ftp_root, "shaped.bin")
        e2e.write_random_file(source, SHAPED_SIZE, seed=9)
        started = time.monotonic()
        down = self.alice_path("shaped.bin")
        result = self.curl(["-o", down, self.url("shaped.bin")], timeout=LIMITED_RETR_S)
        took = time.monotonic() - started
        self.assertCurlOk(result)
        self.assertEqual(e2e.sha256_of(down), e2e.sha256_of(source))
        print("%d bytes through ejabberd's shaper (3,000 B/s) in %.1f s: %.1f kB/s of payload"
              % (SHAPED_SIZE, took, SHAPED_SIZE / took / 1000.0), file=sys.stderr)
        for user in ("alice", "bob"):
            self.assertNotIn("nothing moved", self.tunnel.driver_log(user))
            self.assertNotIn("silent for", self.tunnel.driver_log(user))
        self.tunnel.check_alive()


class ThroughProxyTests:
    """The server as it ships, rate limit and all, with its SOCKS5 bytestream
    proxy switched on: streams go through the proxy at full speed, sealed.
    Mixed into a OneTunnelCase that names server_kind and limits."""
    server_kind = "prosody"
    limits = None

    @classmethod
    def tunnel_options(cls):
        return dict(limits=cls.limits, server_kind=cls.server_kind, proxy=True)

    def test_retr_and_stor_through_the_proxy_at_full_speed(self):
        started = time.monotonic()
        self.curl_retr_stor("proxied")
        took = time.monotonic() - started
        print("%d bytes each way through the proxy of a limited %s in %.1f s: %.1f kB/s of "
              "payload" % (FILE_SIZE, self.server_kind, took, 2 * FILE_SIZE / took / 1000.0),
              file=sys.stderr)
        self.assertLess(took, PROXY_RETR_STOR_S)
        self.assertIn("bytestream proxy proxy.a.test at %s:%d" % (
            xmpp_net.LINK_A[0], xmpp_net.PROXY_PORT), self.tunnel.driver_log("alice"))
        for user in ("alice", "bob"):
            self.assertIn(") through proxy.a.test", self.tunnel.driver_log(user))
            self.assertNotIn("in-band through the server", self.tunnel.driver_log(user))
        self.tunnel.check_alive()

class XmppProsodyLimitsProxy(ThroughProxyTests, OneTunnelCase):
    """Prosody with Debian's limits (c2s 10 kB/s) and its proxy65 component."""
    limits = "debian"

    def test_proxy_connections_cut_mid_transfer_end_the_stream_then_the_next_goes_through(self):
        t = self.tunnel
        down = self.alice_path("cut.bin")
        curl = t.hosts["alice"].popen(
            ["curl", "-sS", "--max-time", "60", "--limit-rate", "200k", "--user", "demo:demo",
             "-o", down, self.url("big.bin")], "curl-cut")
        t.processes.append(curl)
        e2e.wait_for(lambda: os.path.exists(down) and os.path.getsize(down) > 100 * 1000,
                     30, "the transfer to be under way")
        # The proxy's connections go, as when it restarts: nothing says goodbye.
        server = t.net.server_hosts["a.test"]
        xmpp_net.run(server.prefix() + ["ss", "-K", "sport", "=", str(xmpp_net.PROXY_PORT)])
        e2e.wait_for(lambda: curl.poll() is not None, FAULT_DEADLINE_S,
                     "the FTP client's transfer to end")
        self.assertLess(os.path.getsize(down), FILE_SIZE)
        for user in ("alice", "bob"):
            self.assertRegex(t.driver_log(user), r"through proxy\.a\.test ended: the "
                             r"(proxy closed the connection|connection to the proxy failed)")
        # The Client gateway connects again on its own, within a minute.
        self.tunnel.wait_gate_open(timeout=RECOVERY_S + LATE_REPORT_S)
        self.small_retr("after-cut.bin")
        t.check_alive()


class XmppEjabberdProxy(ThroughProxyTests, OneTunnelCase):
    """ejabberd as Debian ships it (its shaper) with mod_proxy65."""
    server_kind = "ejabberd"


class XmppFederatedWithEjabberd(OneTunnelCase):
    """alice@a.test on a prosody, bob@b.test on an ejabberd (as Debian ships
    it, shaper included), the two servers federating."""
    federated = True

    @classmethod
    def tunnel_options(cls):
        return dict(server_kind="ejabberd")

    def test_retr_across_prosody_and_ejabberd(self):
        self.assertEqual(self.tunnel.jid("bob"), "bob@b.test")
        source = os.path.join(self.tunnel.ftp_root, "federated.bin")
        e2e.write_random_file(source, SHAPED_SIZE // 2, seed=13)
        down = self.alice_path("federated.bin")
        self.assertCurlOk(self.curl(["-o", down, self.url("federated.bin")],
                                    timeout=LIMITED_RETR_S))
        self.assertEqual(e2e.sha256_of(down), e2e.sha256_of(source))
        self.tunnel.check_alive()


class XmppFederatedPeerProxy(OneTunnelCase):
    """Federated, and only the peer's server offers a bytestream proxy:
    alice@a.test on a prosody with Debian's limits and no proxy, bob@b.test on
    an ejabberd as Debian ships it (shaper included) whose mod_proxy65 listens
    on its public address. bob's driver mediates alice's streams through his
    server's proxy; alice's driver only connects to it."""
    federated = True
    proxy_domain = "b.test"

    @classmethod
    def tunnel_options(cls):
        return dict(limits="debian", server_kind="ejabberd", proxy=cls.proxy_domain)

    def assertThroughPeerProxy(self):
        proxy = "proxy." + self.proxy_domain
        address = self.tunnel.net.proxy_addresses[self.proxy_domain]
        for user in ("alice", "bob"):
            log = self.tunnel.driver_log(user)
            self.assertIn(") through " + proxy, log, user)
            self.assertNotIn("in-band through the server", log, user)
        self.assertIn("bytestream proxy %s at %s:%d: streams go through it"
                      % (proxy, address, xmpp_net.PROXY_PORT), self.tunnel.driver_log("bob"))
        # alice's server has none, and she asks no proxy anything.
        self.assertNotIn("bytestream proxy", self.tunnel.driver_log("alice"))

    def test_retr_and_stor_through_the_peers_proxy(self):
        self.assertEqual(self.tunnel.jid("bob"), "bob@b.test")
        # The stream the gate opened has its path in both logs already: one
        # gone in-band fails here, not minutes into a shaped transfer.
        self.assertThroughPeerProxy()
        started = time.monotonic()
        self.curl_retr_stor("peer-proxy")
        took = time.monotonic() - started
        print("%d bytes each way through the proxy of bob's ejabberd in %.1f s: %.1f kB/s of "
              "payload" % (FILE_SIZE, took, 2 * FILE_SIZE / took / 1000.0), file=sys.stderr)
        self.assertLess(took, PROXY_RETR_STOR_S)
        self.assertThroughPeerProxy()
        # alice reaching bob's server's proxy opened no path between the hosts.
        self.tunnel.net.prove_isolation()
        self.tunnel.check_alive()


class XmppFaultCase(XmppCase):
    """A fresh tunnel per test, since each test breaks something."""

    def setUp(self):
        type(self).tunnel = self.start_tunnel()
        self.addCleanup(self.stop_tunnel)
        self.gateway_pids = {name: proc.pid for name, proc in self.tunnel.gateways.items()}

    def stop_tunnel(self):
        self.tunnel.close()
        keep_or_remove(self.tunnel)

    def assertSameGateways(self):
        self.tunnel.check_alive()
        self.assertEqual({name: proc.pid for name, proc in self.tunnel.gateways.items()},
                         self.gateway_pids, "a gateway was replaced")

    def traces(self, text):
        return {name: self.tunnel.gateway_trace(name).count(text) for name in self.tunnel.gateways}

    def wait_traces(self, names, text, before, timeout, what):
        for name in names:
            e2e.wait_for(lambda: self.tunnel.gateway_trace(name).count(text) > before[name],
                         timeout, "%s's gateway to be told %s" % (name, what))

    def recover_within(self, started, what):
        """A new transfer through the same gateways, RECOVERY_S after `started` at most.

        Waits a little longer than that before giving up, so a late recovery is
        reported with its time rather than as a time-out.
        """
        self.tunnel.wait_gate_open(
            timeout=max(1.0, started + RECOVERY_S + LATE_REPORT_S - time.monotonic()))
        self.small_retr("after-%s.bin" % what)
        elapsed = time.monotonic() - started
        print("%s restarted: a new transfer done %.1f s later" % (what, elapsed),
              file=sys.stderr)
        self.assertSameGateways()
        self.assertLess(elapsed, RECOVERY_S, "the gate came back too late")

    def start_big_retr(self):
        big = os.path.join(self.tunnel.ftp_root, "huge.bin")
        if not os.path.exists(big):
            e2e.write_random_file(big, BIG_SIZE, seed=11)
        alice = self.tunnel.hosts["alice"]
        proc = subprocess.Popen(
            alice.prefix() + [e2e.SYSTEM_PYTHON, os.path.join(e2e.HERE, "ftp_client.py"),
                              "--port", str(self.tunnel.client_port), "--timeout", "60",
                              "retr:huge.bin:" + self.alice_path("huge.bin")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.tunnel.processes.append(proc)
        line = ""
        while not line.startswith("progress"):
            line = proc.stdout.readline()
            if not line:
                self.fail("the transfer did not start: " + proc.stderr.read())
        return proc


class XmppDriverRestarted(XmppFaultCase):
    def test_driver_killed_on_one_host_then_restarted(self):
        self.small_retr("before.bin")
        self.tunnel.kill_driver("alice")
        e2e.wait_for(lambda: not self.tunnel.gate_open(), FAULT_DEADLINE_S,
                     "alice's gate to close without her driver")
        attached = self.traces(ATTACHED)
        self.tunnel.start_driver("alice")
        started = time.monotonic()
        # The new driver attaches the waiting gateway once it has signed in.
        self.wait_traces(["alice"], ATTACHED, attached, REATTACH_S, "it is attached again")
        self.recover_within(started, "driver")


class XmppServerRestarted(XmppFaultCase):
    def test_server_killed_then_restarted(self):
        self.small_retr("before.bin")
        server = self.tunnel.net.server_of("alice")
        unavailable = self.traces(NOT_AVAILABLE)
        attached = self.traces(ATTACHED)
        server.kill()
        e2e.wait_for(lambda: not self.tunnel.gate_open(), FAULT_DEADLINE_S,
                     "alice's gate to close without the server")
        # Each driver tells its gateway the account is not available, as the
        # messaging client did when it lost its network, and outlives its server.
        self.wait_traces(["alice", "bob"], NOT_AVAILABLE, unavailable, FAULT_DEADLINE_S,
                         "its account is not available")
        self.tunnel.check_alive()
        server.start()
        started = time.monotonic()
        self.wait_traces(["alice", "bob"], ATTACHED, attached, REATTACH_S,
                         "it is attached again")
        self.recover_within(started, "server")


class XmppPeerGatewayKilled(XmppFaultCase):
    def test_server_gateway_killed_mid_transfer(self):
        proc = self.start_big_retr()
        self.tunnel.stop_gateway("bob", kill=True)
        start = time.monotonic()
        try:
            proc.wait(timeout=FAULT_DEADLINE_S + 5)
        except subprocess.TimeoutExpired:
            e2e.stop_process(proc)
            self.fail("the FTP client hung after bob's gateway was killed")
        elapsed = time.monotonic() - start
        output = proc.stdout.read()
        proc.stdout.close()
        proc.stderr.close()
        print("bob's gateway killed: FTP client error after %.1f s" % elapsed, file=sys.stderr)
        self.assertNotEqual(proc.returncode, 0, "the transfer claimed success: " + output)
        self.assertLess(elapsed, FAULT_DEADLINE_S)


class XmppLinkOutage(XmppFaultCase):
    """A host's link to the server taken down for OUTAGE_S mid-transfer: the
    driver resumes its session (stream management) and the transfer goes on."""

    def set_link(self, user, state):
        host = self.tunnel.hosts[user]
        xmpp_net.run(["ip", "-n", host.ns, "link", "set", "eth0", state])

    def cut_when(self, proc, step, at_bytes, user, forget_connections=False):
        """Reads the client's progress; takes user's link down OUTAGE_S once
        `step` has moved at_bytes, and up again. With forget_connections the
        host's TCP connections are also destroyed, as a router that restarts
        forgets them: the driver then surely needs its session resumed (a
        connection that outlives the outage needs nothing)."""
        while True:
            line = proc.stdout.readline()
            if not line:
                self.fail("the client ended before %s's link went down: %s" % (
                    user, proc.stderr.read()[-2000:]))
            parts = line.split()
            if parts[:2] == ["progress", step] and int(parts[2]) >= at_bytes:
                break
        self.set_link(user, "down")
        try:
            if forget_connections:
                host = self.tunnel.hosts[user]
                xmpp_net.run(host.prefix() + ["ss", "-K", "dport", "=", str(xmpp_net.C2S_PORT)])
            time.sleep(OUTAGE_S)
        finally:
            self.set_link(user, "up")

    def test_either_link_down_15_s_mid_transfer(self):
        tunnel = self.tunnel
        big = os.path.join(tunnel.ftp_root, "outage.bin")
        e2e.write_random_file(big, OUTAGE_SIZE, seed=13)
        up, up_sha = self.upload_source("outage-up.bin", size=OUTAGE_SIZE)
        down = self.alice_path("outage-down.bin")
        alice = tunnel.hosts["alice"]
        unavailable = self.traces(NOT_AVAILABLE)
        # One client process, one FTP session: the download with alice's link
        # cut, then the upload with bob's.
        proc = subprocess.Popen(
            alice.prefix() + [e2e.SYSTEM_PYTHON, os.path.join(e2e.HERE, "ftp_client.py"),
                              "--port", str(tunnel.client_port), "--timeout", "60",
                              "retr:outage.bin:" + down, "stor:%s:outage-up.bin" % up],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        tunnel.processes.append(proc)
        self.cut_when(proc, "retr", OUTAGE_SIZE // 5, "alice", forget_connections=True)
        self.cut_when(proc, "stor", OUTAGE_SIZE // 5, "bob")
        try:
            output, errors = proc.communicate(timeout=OUTAGE_S * 4 + 60)
        except subprocess.TimeoutExpired:
            e2e.stop_process(proc)
            self.fail("the client hung after the outages")
        ended = time.monotonic()
        self.assertEqual(proc.returncode, 0, errors[-3000:])
        self.assertEqual(e2e.sha256_of(down), e2e.sha256_of(big))
        self.assertEqual(e2e.sha256_of(os.path.join(tunnel.ftp_root, "outage-up.bin")), up_sha)
        # alice's driver resumed its session; bob's resumed it or kept its
        # connection through the outage. No stream ended, no account went away.
        self.assertIn("session resumed as", tunnel.driver_log("alice"))
        bob_log = tunnel.driver_log("bob")
        self.assertEqual("connection lost" in bob_log, "session resumed as" in bob_log, bob_log)
        for user in ("alice", "bob"):
            log = tunnel.driver_log(user)
            self.assertNotIn("ended:", log, user)
            self.assertNotIn("signed out", log, user)
        self.assertEqual(self.traces(NOT_AVAILABLE), unavailable)
        # A new download right after.
        self.small_retr("after-outage.bin")
        elapsed = time.monotonic() - ended
        print("a new download done %.1f s after the transfers" % elapsed, file=sys.stderr)
        self.assertLess(elapsed, NEXT_DOWNLOAD_S)
        self.assertSameGateways()

    def test_server_restarted_while_a_link_is_down(self):
        """The server forgot the session: alice's resumption is refused once
        her link is back, and she signs in afresh as after any lost server."""
        tunnel = self.tunnel
        self.small_retr("before-restart.bin")
        attached = self.traces(ATTACHED)
        self.set_link("alice", "down")
        try:
            server = tunnel.net.server_of("alice")
            server.kill()
            server.start()
            time.sleep(OUTAGE_S)
        finally:
            self.set_link("alice", "up")
        started = time.monotonic()
        e2e.wait_for(lambda: "the server could not resume the session"
                     in tunnel.driver_log("alice"), RECOVERY_S,
                     "alice's driver to be refused its resumption")
        self.wait_traces(["alice"], ATTACHED, attached, REATTACH_S, "it is attached again")
        self.recover_within(started, "server")

    def test_peer_driver_killed_is_noticed(self):
        proc = self.start_big_retr()
        self.tunnel.kill_driver("bob")
        start = time.monotonic()
        try:
            proc.wait(timeout=PEER_GONE_S + 10)
        except subprocess.TimeoutExpired:
            e2e.stop_process(proc)
            self.fail("the FTP client hung after bob's driver was killed")
        elapsed = time.monotonic() - start
        proc.stdout.close()
        proc.stderr.close()
        # bob's server keeps his session for resumption, so nobody tells alice
        # he went offline: her driver notices his silence.
        print("bob's driver killed: FTP client error after %.1f s" % elapsed, file=sys.stderr)
        self.assertNotEqual(proc.returncode, 0)
        self.assertLess(elapsed, PEER_GONE_S)
        self.assertIn("silent for", self.tunnel.driver_log("alice"))


class XmppStrangerRefused(XmppCase):
    """carol@a.test is on bob's server but not his contact. Only bob's driver
    and Server gateway run, so nothing but the contact rule can refuse her."""

    def test_non_contact_gets_no_stream_and_no_subscription(self):
        tunnel = self.make_tunnel(stanza_log=True, extra_users=("carol",))
        self.tunnel = tunnel
        self.addCleanup(lambda: (tunnel.close(), keep_or_remove(tunnel)))
        tunnel.start_network()
        tunnel.start_driver("bob")
        tunnel.start_ftp_server()
        tunnel.start_gateway("bob", client_mode=False, peer=tunnel.jid("alice"))
        e2e.wait_for(lambda: "CREATE REPLY OK" in tunnel.gateway_trace("bob"), GATEWAY_TRACE_S,
                     "bob's gateway to register its application")
        # bob's full JID, as his server bound it.
        log = tunnel.net.server_of("bob").log_text()
        bound = re.findall(r"<jid>(bob@a\.test/[^<]+)</jid>", log)
        self.assertTrue(bound, "no resource bound for bob:\n" + log[-3000:])
        carol = tunnel.net.accounts["carol"]
        result = tunnel.hosts["bob"].run(
            [e2e.SYSTEM_PYTHON, os.path.join(e2e.HERE, "xmpp_stranger.py"), "--jid", carol.jid,
             "--password", carol.password, "--server", carol.server_address, "--cafile",
             tunnel.net.ca, "--target", bound[-1], "--wait", "5"], timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        outcome = json.loads(result.stdout.strip().splitlines()[-1])
        # A well-formed open for the application bob's gateway registered: only
        # the contact rule can refuse it.
        self.assertEqual((outcome["open"], outcome["condition"]), ("error", "not-acceptable"),
                         outcome)
        self.assertFalse(outcome["subscribed"], outcome)
        self.assertNotIn("carol", tunnel.gateway_trace("bob"))
        tunnel.check_alive()

SKIPPED_EXIT = 77  # CTest's SKIP_RETURN_CODE: nothing ran, so the test is not counted as passed


def run_tests(argv):
    """unittest's exit status, or SKIPPED_EXIT when every test was skipped."""
    result = unittest.main(argv=argv, exit=False).result
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0 or len(result.skipped) >= result.testsRun:
        return SKIPPED_EXIT
    return 0


def main():
    global BUILD_DIR, GATEWAY
    e2e.list_cases_if_asked(__name__)
    BUILD_DIR, GATEWAY, rest = e2e.script_arguments()
    sys.exit(run_tests([sys.argv[0], "-v"] + rest))


if __name__ == "__main__":
    main()
