"""A throw-away XMPP network for the end-to-end tests, the demo and the benchmark.

Hosts are named network namespaces (`ip netns`, so needs root):

  one server   S runs prosody for a.test; host A (alice: FTP client, her
               driver and Client gateway) and host B (bob: FTP server, his
               driver and Server gateway) each have one veth link to S.
  federation   SA runs prosody for a.test, SB for b.test; A links to SA, B to
               SB, and SA and SB federate across a link of their own. Each
               server finds the other through /etc/netns/NAME/hosts, which
               prosody reads through libunbound (`unbound = { hoststxt = true }`).

A and B have a default route through their server, which does not forward
(but for the one case below), so A and B have no path to each other
(`XmppNet.prove_isolation` shows it, both ways). Addresses come from
198.18.0.0/15, the range set aside for benchmarking networks.

Prosody runs from a temporary directory with its own configuration, data,
logs and pid file; never as the system service. The configuration is what a
server must allow for the tunnel: STARTTLS (certificates from a throw-away CA
made with openssl), Nagle off, and no `limits` module (whose usual c2s cap of
10 kB/s would throttle every transfer) unless `limits="debian"` asks for the
limits as Debian's prosody package ships them (SHIPPED_LIMITS). With
`proxy=True` each server also offers a SOCKS5 bytestream proxy, proxy.DOMAIN
(prosody's proxy65 component, ejabberd's mod_proxy65), listening on the
server's address on host A's link, which host B reaches too (one server only:
federated, B has no route to the other server).

With `proxy="b.test"` (or "a.test") only that domain's server offers one.
Federated, it listens on the server's federation address, as a public
server's proxy would, and the other side's host reaches it too: the other
server forwards (the only one that does) and the proxy's server has a route
back to that host's link through it. The forwarding server has no route to
the proxy side's host, and the proxy's server forwards nothing, so A and B
stay apart (`prove_isolation` tries both ways).
"""
import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time

import quillon_e2e as e2e

NETNS_DIR = "/etc/netns"
C2S_PORT = 5222
S2S_PORT = 5269
PROSODY_START_S = 20
ISOLATION_PROBE_S = 2.0  # a SYN dropped by a non-forwarding server never gets an answer
CERT_DAYS = 2

# Addresses: one /24 per link, the server end .1.
LINK_A = ("198.18.1.1", "198.18.1.2")    # server of a.test, host A
LINK_B = ("198.18.2.1", "198.18.2.2")    # server of b.test (or the one server), host B
LINK_S2S = ("198.18.3.1", "198.18.3.2")  # server of a.test, server of b.test
PROXY_PORT = 7777
# Federated: each server's address on the federation link (the one the other
# side reaches, as a public server's), and the link of its own side's host.
PUBLIC_ADDRESS = {"a.test": LINK_S2S[0], "b.test": LINK_S2S[1]}
CLIENT_LINK_NET = {"a.test": "198.18.1.0/24", "b.test": "198.18.2.0/24"}

_names = itertools.count()


class NetError(e2e.SetupError):
    pass


def can_build(server_kind="prosody"):
    """Empty when this machine can build the network; else why not."""
    if os.geteuid() != 0:
        return "needs root for named network namespaces"
    for tool in ("ip", "prosody", "prosodyctl", "openssl"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if server_kind == "ejabberd" and (shutil.which("erl") is None or not any(
            name.startswith("ejabberd") for name in os.listdir(ERL_LIBS))):
        return "ejabberd is not installed"
    return ""


def run(argv, timeout=30, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise NetError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
    return result


# -- certificates -------------------------------------------------------------

def make_ca(directory, domains):
    """A throw-away CA and a certificate per domain (in directory/DOMAIN/); returns the CA's path."""
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca_pem,
         "-days", str(CERT_DAYS), "-subj", "/CN=Quillon throw-away test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    for domain in domains:
        # One directory per server, so each server sees only its own key.
        own = os.path.join(directory, domain)
        os.makedirs(own, mode=0o700, exist_ok=True)
        key = os.path.join(own, domain + ".key")
        csr = os.path.join(own, domain + ".csr")
        crt = os.path.join(own, domain + ".crt")
        ext = os.path.join(own, domain + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:%s\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n" % domain)
        run(["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=" + domain])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
             "-CAcreateserial", "-out", crt, "-days", str(CERT_DAYS), "-extfile", ext])
    return ca_pem


# -- namespaces ---------------------------------------------------------------

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """In the child before exec: SIGKILL when the parent goes (kept across exec)."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Netns(e2e.Host):
    """A named network namespace with its own directory; the e2e Host interface."""

    def __init__(self, name, workdir, tag):
        self.name = name
        self.ns = "qx%d-%d%s" % (os.getpid(), next(_names), tag)
        self.dir = os.path.join(workdir, name)
        self.isolation = "root"
        self.holder = None
        os.makedirs(self.dir, exist_ok=True)
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        run(["ip", "netns", "add", self.ns])
        self.etc = os.path.join(NETNS_DIR, self.ns)
        os.makedirs(self.etc, exist_ok=True)
        # `ip netns exec` binds these over /etc/hosts for everything run here.
        self.set_hosts({})
        run(["ip", "-n", self.ns, "link", "set", "lo", "up"])
        run(["ip", "netns", "exec", self.ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0"])

    def set_hosts(self, names):
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, address in names.items():
                f.write("%s %s\n" % (address, name))

    def prefix(self):
        return ["ip", "netns", "exec", self.ns]

    def popen(self, argv, log_name, env=None, stdin=subprocess.DEVNULL):
        """As Host.popen, and the child dies with the process that started it,
        so a test killed by its time-out leaves no server or driver behind."""
        out = open(os.path.join(self.dir, log_name + ".out"), "wb")
        err = open(os.path.join(self.dir, log_name + ".err"), "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        try:
            return subprocess.Popen(self.prefix() + argv, stdout=out, stderr=err, stdin=stdin,
                                    env=full_env, start_new_session=True,
                                    preexec_fn=die_with_parent)
        finally:
            out.close()  # the child holds its own copies
            err.close()

    def link_bytes(self, direction, interface="eth0"):
        """The bytes the host's link has sent ("tx") or received ("rx")."""
        import json
        out = run(["ip", "-n", self.ns, "-j", "-s", "link", "show", interface]).stdout
        return json.loads(out)[0]["stats64"][direction]["bytes"]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)


def link(left, left_address, right, right_address, left_if, right_if):
    """One veth pair between two namespaces, a /24 between them."""
    run(["ip", "-n", left.ns, "link", "add", left_if, "type", "veth", "peer", "name", right_if,
         "netns", right.ns])
    for ns, interface, address in ((left, left_if, left_address), (right, right_if, right_address)):
        run(["ip", "-n", ns.ns, "addr", "add", address + "/24", "dev", interface])
        run(["ip", "-n", ns.ns, "link", "set", interface, "up"])


# -- prosody ------------------------------------------------------------------

# The `limits` block of the prosody.cfg.lua that Debian's prosody package ships.
SHIPPED_LIMITS = """\
limits = {
  c2s = { rate = "10kb/s"; };
  s2sin = { rate = "30kb/s"; };
}
"""
UNLIMITED = """\
-- Not "limits": a c2s rate cap would throttle every transfer.
modules_disabled = { "limits" }
"""

PROSODY_CONFIG = """\
-- A throw-away server for the tests; never the system service.
run_as_root = true
pidfile = "{dir}/prosody.pid"
data_path = "{dir}/data"
log = {{ {{ levels = {{ min = "{level}" }}, to = "file", filename = "{dir}/prosody.log" }} }}
plugin_paths = {{ }}
certificates = "{certs}"
modules_enabled = {{
  "roster"; "saslauth"; "tls"; "dialback"; "disco"; "ping"; "posix"; "smacks"; {extra}
}}
{limits}{proxy_ports}network_settings = {{ nagle = false }}
authentication = "internal_hashed"
storage = "internal"
c2s_require_encryption = true
s2s_require_encryption = true
-- Federation peers present certificates from the tests' own CA, which the
-- servers do not trust, so they prove who they are by dialback.
s2s_secure_auth = false
unbound = {{ hoststxt = true; resolvconf = false }}
c2s_ports = {{ {c2s} }}
s2s_ports = {{ {s2s} }}
interfaces = {{ "*" }}

VirtualHost "{domain}"
  ssl = {{ key = "{certs}/{domain}.key"; certificate = "{certs}/{domain}.crt" }}
{proxy}"""
# The SOCKS5 bytestream proxy as Debian's prosody ships it (a component).
PROSODY_PROXY_PORTS = """\
proxy65_ports = {{ {port} }}
proxy65_interfaces = {{ "*" }}
"""
PROSODY_PROXY = """
Component "proxy.{domain}" "proxy65"
  proxy65_address = "{address}"
"""


class Prosody:
    """One prosody for one domain, run in a namespace from its own directory."""

    def __init__(self, host, domain, certs, stanza_log=False, limits=None, proxy_address=None):
        self.host = host
        self.domain = domain
        self.certs = certs
        self.dir = os.path.join(host.dir, "prosody-" + domain)
        os.makedirs(os.path.join(self.dir, "data"), mode=0o700, exist_ok=True)
        self.config = os.path.join(self.dir, "prosody.cfg.lua")
        self.log = os.path.join(self.dir, "prosody.log")
        self.stanza_log = stanza_log
        self.proc = None
        with open(self.config, "w") as f:
            f.write(PROSODY_CONFIG.format(
                dir=self.dir, level="debug" if stanza_log else "info",
                extra=('"stanza_debug";' if stanza_log else "")
                + ('"limits";' if limits else ""),
                limits=SHIPPED_LIMITS if limits else UNLIMITED, c2s=C2S_PORT, s2s=S2S_PORT,
                domain=domain, certs=certs,
                proxy_ports=PROSODY_PROXY_PORTS.format(port=PROXY_PORT) if proxy_address else "",
                proxy=PROSODY_PROXY.format(domain=domain, address=proxy_address)
                if proxy_address else ""))

    def register(self, user, password):
        run(["prosodyctl", "--config", self.config, "register", user, self.domain, password],
            timeout=60)

    def start(self):
        self.proc = self.host.popen(["prosody", "-F", "--config", self.config],
                                    "prosody-" + self.domain)
        e2e.wait_for(lambda: C2S_PORT in self.host.listening_ports()
                     or self.proc.poll() is not None, PROSODY_START_S,
                     "prosody for " + self.domain)
        if self.proc.poll() is not None:
            raise NetError("prosody for %s ended at start: %s" % (
                self.domain, e2e.read_text(self.log)[-3000:]
                + e2e.read_text(os.path.join(self.host.dir, "prosody-%s.err" % self.domain))))
        return self

    def kill(self):
        """SIGKILL: no goodbye to any client or peer server."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        e2e.stop_process(self.proc)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        return e2e.read_text(self.log)


# -- ejabberd -----------------------------------------------------------------

# What Debian's ejabberd package ships for client connections (its
# /etc/ejabberd/ejabberd.yml): STARTTLS required, SCRAM, 256 KB stanzas and
# the "normal" shaper (3,000 B/s, bursts of 20,000) for every user who is
# not an admin; the modules the tunnel needs, among those it enables.
EJABBERD_CONFIG = """\
hosts:
  - "{domain}"
loglevel: info
log_rotate_count: 0
certfiles:
  - "{pem}"
listen:
  -
    port: {c2s}
    ip: "0.0.0.0"
    module: ejabberd_c2s
    max_stanza_size: 262144
    shaper: c2s_shaper
    access: c2s
    starttls_required: true
  -
    port: {s2s}
    ip: "0.0.0.0"
    module: ejabberd_s2s_in
    max_stanza_size: 524288
s2s_use_starttls: required
auth_password_format: scram
acl:
  admin:
    user:
      - ""
  local:
    user_regexp: ""
access_rules:
  local:
    allow: local
  c2s:
    deny: blocked
    allow: all
shaper:
  normal:
    rate: 3000
    burst_size: 20000
  fast: 200000
shaper_rules:
  max_user_sessions: 10
  c2s_shaper:
    none: admin
    normal: all
  s2s_shaper: fast
modules:
  mod_caps: {{}}
  mod_disco: {{}}
  mod_ping: {{}}
  mod_roster:
    versioning: true
  mod_s2s_dialback: {{}}
{proxy}  mod_stream_mgmt:
    resend_on_timeout: if_offline
"""
# Its SOCKS5 bytestream proxy, as the package's configuration has it, on an
# address both hosts reach.
EJABBERD_PROXY = """\
  mod_proxy65:
    ip: "{address}"
    port: {port}
"""
EJABBERD_START_S = 60
# Between registrations tried while the node is still making its tables.
EJABBERD_REGISTER_RETRY_S = 0.5
ERL_LIBS = "/usr/lib/x86_64-linux-gnu"


class Ejabberd:
    """One ejabberd for one domain, run in a namespace from its own directory
    with its own configuration, spool, log and cookie (its own Erlang node,
    whose port mapper runs in the namespace); never the system service."""

    def __init__(self, host, domain, certs, stanza_log=False, limits=None, proxy_address=None):
        self.host = host
        self.domain = domain
        self.dir = os.path.join(host.dir, "ejabberd-" + domain)
        self.spool = os.path.join(self.dir, "spool")
        os.makedirs(self.spool, mode=0o700, exist_ok=True)
        self.config = os.path.join(self.dir, "ejabberd.yml")
        self.log = os.path.join(self.dir, "ejabberd.log")
        self.cookie = "quillon%d%d" % (os.getpid(), next(_names))
        self.node = "ejabberd@localhost"
        self.users = []
        self.proc = None
        pem = os.path.join(self.dir, domain + ".pem")
        with open(pem, "w") as f:
            for part in (domain + ".key", domain + ".crt"):
                with open(os.path.join(certs, part)) as g:
                    f.write(g.read())
        os.chmod(pem, 0o600)
        with open(self.config, "w") as f:
            f.write(EJABBERD_CONFIG.format(
                domain=domain, pem=pem, c2s=C2S_PORT, s2s=S2S_PORT,
                proxy=EJABBERD_PROXY.format(address=proxy_address, port=PROXY_PORT)
                if proxy_address else ""))

    def _env(self):
        return {"EJABBERD_CONFIG_PATH": self.config, "EJABBERD_LOG_PATH": self.log,
                "ERL_LIBS": ERL_LIBS, "HOME": self.dir,
                "ERL_CRASH_DUMP": os.path.join(self.dir, "erl_crash.dump")}

    def _erl(self, name):
        return ["erl", "-sname", name, "-setcookie", self.cookie]

    def register(self, user, password):
        self.users.append((user, password))  # registered once the node runs

    def _ctl(self, args):
        argv = self.host.prefix() + self._erl("ctl%d@localhost" % next(_names)) + [
            "-hidden", "-noinput", "-s", "ejabberd_ctl", "-extra", self.node] + args
        env = dict(os.environ)
        env.update(self._env())
        return subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)

    def start(self):
        self.proc = self.host.popen(
            self._erl(self.node) + ["-noinput", "+K", "true", "-mnesia", "dir",
                                    '"%s"' % self.spool, "-s", "ejabberd"],
            "ejabberd-" + self.domain, env=self._env())
        e2e.wait_for(lambda: C2S_PORT in self.host.listening_ports()
                     or self.proc.poll() is not None, EJABBERD_START_S,
                     "ejabberd for " + self.domain)
        if self.proc.poll() is not None:
            raise NetError("ejabberd for %s ended at start: %s" % (
                self.domain, e2e.read_text(self.log)[-3000:]))
        for user, password in self.users:
            self._register_now(user, password)
        return self

    def _register_now(self, user, password):
        # The listener opens before mnesia has made every table (the
        # registration then fails with no_exists), later still on a busy
        # machine: try again until the node's start-up time is up.
        deadline = time.monotonic() + EJABBERD_START_S
        while True:
            result = self._ctl(["register", user, self.domain, password])
            if result.returncode == 0 or "already registered" in result.stdout:
                return
            if time.monotonic() >= deadline or self.proc.poll() is not None:
                raise NetError("ejabberd: register %s failed: %s %s" % (
                    user, result.stdout, result.stderr))
            time.sleep(EJABBERD_REGISTER_RETRY_S)

    def kill(self):
        """SIGKILL: no goodbye to any client or peer server."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self._ctl(["stop"])
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.kill()
        # The node started the namespace's own port mapper, which outlives it.
        subprocess.run(self.host.prefix() + ["epmd", "-kill"], capture_output=True, timeout=20)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        return e2e.read_text(self.log)


# -- the network --------------------------------------------------------------

class Account:
    def __init__(self, user, domain, password, server_address):
        self.user = user
        self.domain = domain
        self.jid = "%s@%s" % (user, domain)
        self.password = password
        self.server_address = server_address


class XmppNet:
    """Servers, hosts A and B, links and accounts; `close` removes all of it.

    After `start`: `hosts["alice"]` is A, `hosts["bob"]` is B, `servers` maps
    each domain to its Prosody, `accounts` maps alice and bob to their Account,
    `ca` is the CA certificate clients must trust.
    """

    def __init__(self, workdir, federated=False, stanza_log=False, extra_users=(), limits=None,
                 server_kind="prosody", proxy=False):
        self.workdir = workdir
        self.server_kind = server_kind  # "prosody" or "ejabberd" (bob's, when federated)
        self.limits = limits  # None: unlimited; "debian": as Debian's prosody ships
        # True: each server offers a bytestream proxy; a domain: only that one does.
        self.proxy = proxy
        self.proxy_addresses = {}  # domain -> the address its proxy listens on
        self.federated = federated
        self.stanza_log = stanza_log
        self.extra_users = list(extra_users)  # more users on bob's server, same host B
        self.namespaces = []
        self.hosts = {}
        self.server_hosts = {}
        self.servers = {}
        self.accounts = {}
        self.ca = None

    def _ns(self, name, tag):
        ns = Netns(name, self.workdir, tag)
        self.namespaces.append(ns)
        return ns

    def start(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def _start(self):
        alice_domain = "a.test"
        bob_domain = "b.test" if self.federated else "a.test"
        domains = sorted({alice_domain, bob_domain})
        self.ca = make_ca(os.path.join(self.workdir, "ca"), domains)
        a = self._ns("alice", "A")
        b = self._ns("bob", "B")
        self.hosts = {"alice": a, "bob": b}
        if self.federated:
            sa = self._ns("server-a", "SA")
            sb = self._ns("server-b", "SB")
            link(sa, LINK_A[0], a, LINK_A[1], "to-a", "eth0")
            link(sb, LINK_B[0], b, LINK_B[1], "to-b", "eth0")
            link(sa, LINK_S2S[0], sb, LINK_S2S[1], "to-b-test", "to-a-test")
            sa.set_hosts({"a.test": LINK_S2S[0], "b.test": LINK_S2S[1]})
            sb.set_hosts({"a.test": LINK_S2S[0], "b.test": LINK_S2S[1]})
            self.server_hosts = {alice_domain: sa, bob_domain: sb}
            addresses = {"alice": LINK_A[0], "bob": LINK_B[0]}
        else:
            s = self._ns("server", "S")
            link(s, LINK_A[0], a, LINK_A[1], "to-a", "eth0")
            link(s, LINK_B[0], b, LINK_B[1], "to-b", "eth0")
            s.set_hosts({"a.test": LINK_A[0]})
            self.server_hosts = {alice_domain: s}
            addresses = {"alice": LINK_A[0], "bob": LINK_B[0]}
        # A's and B's only way out is their server, which does not forward.
        run(["ip", "-n", a.ns, "route", "add", "default", "via", LINK_A[0]])
        run(["ip", "-n", b.ns, "route", "add", "default", "via", LINK_B[0]])
        a.set_hosts({alice_domain: LINK_A[0]})
        b.set_hosts({bob_domain: LINK_B[0]})

        if self.proxy is True:
            self.proxy_addresses = {domain: LINK_A[0] for domain in self.server_hosts}
        elif self.proxy:
            if self.proxy not in self.server_hosts:
                raise NetError("no server for %s to offer a proxy" % self.proxy)
            if self.federated:
                self._open_public_proxy_path(self.proxy)
            self.proxy_addresses = {
                self.proxy: PUBLIC_ADDRESS[self.proxy] if self.federated else LINK_A[0]}

        for domain, host in self.server_hosts.items():
            # Federated, bob's server is of the kind asked for; alone, the one server is.
            kind = Ejabberd if self.server_kind == "ejabberd" and domain == bob_domain else Prosody
            self.servers[domain] = kind(host, domain,
                                        os.path.join(os.path.dirname(self.ca), domain),
                                        stanza_log=self.stanza_log, limits=self.limits,
                                        proxy_address=self.proxy_addresses.get(domain))
        users = [("alice", alice_domain, addresses["alice"]),
                 ("bob", bob_domain, addresses["bob"])]
        users += [(u, bob_domain, addresses["bob"]) for u in self.extra_users]
        for user, domain, address in users:
            account = Account(user, domain, "pw-%s-%d" % (user, os.getpid()), address)
            self.servers[domain].register(user, account.password)
            self.accounts[user] = account
        for server in self.servers.values():
            server.start()

    def _open_public_proxy_path(self, domain):
        """Lets the far host reach the federation address of `domain`'s server
        (where its proxy listens) as it would a public server's: its own
        server forwards, and `domain`'s server routes that host's link back
        through it. `domain`'s server still forwards nothing, so no packet
        crosses it between the two hosts."""
        near = self.server_hosts[domain]
        other = [d for d in self.server_hosts if d != domain][0]
        far = self.server_hosts[other]
        run(["ip", "netns", "exec", far.ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        run(["ip", "-n", near.ns, "route", "add", CLIENT_LINK_NET[other],
             "via", PUBLIC_ADDRESS[other]])

    def server_of(self, user):
        return self.servers[self.accounts[user].domain]

    def prove_isolation(self):
        """Raises NetError unless A's connection to a listener in B fails, and
        B's to a listener in A.

        Each listener answers its own host first, so a failure shows the path,
        not the listener, is missing. Returns the errno of each failed connect
        (EAGAIN for a time-out): {"alice": A to B, "bob": B to A}.
        """
        a, b = self.hosts["alice"], self.hosts["bob"]
        return {"alice": self._prove_unreachable(a, b, LINK_B[1]),
                "bob": self._prove_unreachable(b, a, LINK_A[1])}

    @staticmethod
    def _prove_unreachable(source, target, target_address):
        port = 47000
        listener = target.popen([e2e.SYSTEM_PYTHON, "-c",
                                 "import socket,time\n"
                                 "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,"
                                 "socket.SO_REUSEADDR,1)\n"
                                 "s.bind(('0.0.0.0',%d));s.listen(4);time.sleep(60)" % port],
                                "isolation-listener")
        try:
            e2e.wait_for(lambda: port in target.listening_ports(), 10,
                         "%s's probe listener" % target.name)
            probe = ("import socket,sys\n"
                     "s=socket.socket();s.settimeout(%.1f)\n"
                     "sys.exit(s.connect_ex(('%%s',%d)))" % (ISOLATION_PROBE_S, port))
            own = target.run([e2e.SYSTEM_PYTHON, "-c", probe % target_address], timeout=20)
            if own.returncode != 0:
                raise NetError("%s's own probe listener did not answer it: %s"
                               % (target.name, own.stderr))
            crossing = source.run([e2e.SYSTEM_PYTHON, "-c", probe % target_address], timeout=20)
            if crossing.returncode == 0:
                raise NetError("%s reached %s at %s: the hosts are not isolated"
                               % (source.name, target.name, target_address))
            return crossing.returncode
        finally:
            e2e.stop_process(listener)

    def close(self):
        for server in self.servers.values():
            server.stop()
        for ns in reversed(self.namespaces):
            ns.close()
        self.namespaces = []


def temp_workdir(prefix):
    return tempfile.mkdtemp(prefix=prefix)
