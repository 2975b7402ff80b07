#!/usr/bin/python3
"""Throughput benchmark of the tunnel across the XMPP test network.

Three hosts (prosody in S, alice in A, bob in B), one driver per host signed
in to the server; a passive RETR and a passive STOR through alice's gateway,
each timed, with the CPU seconds per MB of both gateways, both drivers and
the server (from /proc/PID/stat). With --rtt MS each driver reaches the
server through a delaying TCP relay in its own host, so every round trip
between the two drivers gains MS (MS / 2 on each driver's leg to the server).
--profile prosody-limits runs the server with the rate limits Debian's
prosody ships (c2s 10 kB/s), --profile ejabberd an ejabberd as Debian ships
it (its c2s shaper: 3,000 B/s); use a small --size with both.
--profile prosody-limits-proxy and ejabberd-proxy are the same servers with
their SOCKS5 bytestream proxy switched on (prosody's proxy65 component,
ejabberd's mod_proxy65), which the drivers' streams then go through; each
direction says which path its streams took. Each direction
also says how many bytes the sending host's link carried per byte of the
files (IP, TCP, TLS, stanzas, seal: everything). The last line is
  throughput RETR=<bytes/s> STOR=<bytes/s> ceiling=512000 ratio=<lower/ceiling>
With --parallel N, N sessions at once each move --size bytes each way; a
direction prints the throughput of all of them together (their bytes over
the time from the first session's start to the last one's end, logins
included) and each session's own, and the last line reads
  throughput sessions=N RETR=<sum> STOR=<sum> ceiling=512000 ratio=<lower sum/ceiling>
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillon_e2e as e2e  # noqa: E402
import xmpp_tunnel  # noqa: E402
from bench import run_sessions, throughput_line  # noqa: E402

CEILING_BYTES_PER_S = 512000  # one 10240-byte data packet per 20 ms pump tick
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
GATE_OPEN_S = 150
# name -> (xmpp_net limits, server kind, bytestream proxy)
PROFILES = {"prosody": (None, "prosody", False),
            "prosody-limits": ("debian", "prosody", False),
            "prosody-limits-proxy": ("debian", "prosody", True),
            "ejabberd": (None, "ejabberd", False),
            "ejabberd-proxy": (None, "ejabberd", True)}


def say(text):
    print("bench: " + text, flush=True)


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--network", default="xmpp", choices=["xmpp"])
    parser.add_argument("--rtt", type=float, default=0,
                        help="milliseconds added to the round trip between the two drivers")
    parser.add_argument("--size", type=int, default=10 * 1000 * 1000)
    parser.add_argument("--gateway", default="quillonftp")
    parser.add_argument("--federated", action="store_true",
                        help="alice and bob on two federating servers")
    parser.add_argument("--parallel", type=int, default=1, metavar="N",
                        help="FTP sessions at once, each moving --size bytes each way")
    parser.add_argument("--profile", default="prosody", choices=sorted(PROFILES),
                        help="the server: prosody unlimited, or with the limits Debian "
                             "ships; ejabberd as Debian ships it; -proxy: with the "
                             "server's bytestream proxy")
    args = parser.parse_args()
    if args.parallel < 1:
        parser.error("--parallel needs at least one session")

    # Without "-D583": the traces of every packet would cost the gateways CPU.
    tunnel = xmpp_tunnel.XmppTunnel(os.path.abspath(args.build), gateway=args.gateway,
                                    debug=False, federated=args.federated, rtt_ms=args.rtt,
                                    limits=PROFILES[args.profile][0],
                                    server_kind=PROFILES[args.profile][1],
                                    proxy=PROFILES[args.profile][2], say=say)
    failed = True  # until the last line is printed: keep the logs
    try:
        source = os.path.join(tunnel.ftp_root, "bench.bin")
        e2e.write_random_file(source, args.size, seed=3)
        tunnel.start()
        tunnel.net.prove_isolation()
        # Generous: the bench measures transfers, not how soon the gate opens
        # (the Client's automatic connection may wait for its next retry,
        # every 60.1 s: kAutoConnectRetryMs).
        tunnel.wait_gate_open(timeout=GATE_OPEN_S)
        upload = os.path.join(tunnel.hosts["alice"].dir, "upload.bin")
        e2e.write_random_file(upload, args.size, seed=4)
        pids = {"alice": tunnel.gateways["alice"].pid, "bob": tunnel.gateways["bob"].pid,
                "alice-driver": tunnel.drivers["alice"].pid,
                "bob-driver": tunnel.drivers["bob"].pid}
        for domain, server in tunnel.net.servers.items():
            pids["%s-%s" % (type(server).__name__.lower(), domain)] = server.proc.pid
        say("%s (%s); alice %s, bob %s; %s added to the round trip between the drivers%s"
            % ("two federating servers" if args.federated else "one server", args.profile,
               tunnel.jid("alice"),
               tunnel.jid("bob"), "%g ms" % args.rtt if args.rtt else "nothing",
               "; %d sessions at once" % args.parallel if args.parallel > 1 else ""))
        megabytes = args.size * args.parallel / 1e6
        # One file of each direction per session: down.bin, or down-1.bin ... down-N.bin.
        names = ["%s.bin"] if args.parallel == 1 else \
            ["%%s-%d.bin" % i for i in range(1, args.parallel + 1)]
        arrivals = {
            "RETR": [os.path.join(tunnel.hosts["alice"].dir, name % "down") for name in names],
            "STOR": [os.path.join(tunnel.ftp_root, name % "up") for name in names]}
        rates = {}
        for step, specs in (("RETR", ["retr:bench.bin:" + down for down in arrivals["RETR"]]),
                            ("STOR", ["stor:%s:%s" % (upload, name % "up") for name in names])):
            sender = tunnel.hosts["bob" if step == "RETR" else "alice"]
            sent_before = sender.link_bytes("tx")
            before = {name: cpu_seconds(pid) for name, pid in pids.items()}
            results, wall = run_sessions(tunnel, specs, timeout=1800, client_timeout=120)
            for result in results:
                if not result["ok"]:
                    say("%s failed: %s" % (step, result.get("error")))
                    return 1
            session_rates = [args.size / r["results"][0]["seconds"] for r in results]
            used = {name: (cpu_seconds(pid) - before[name]) / megabytes
                    for name, pid in pids.items()}
            on_link = (sender.link_bytes("tx") - sent_before) / float(args.size * args.parallel)
            # The path of each stream opened so far (a session's stream
            # carries both directions), as alice's driver logs it.
            opened = [line.rsplit(" (", 1)[1].split(",")[0]
                      for line in tunnel.driver_log("alice").splitlines()
                      if "stream opened: " in line]
            path_text = ", ".join("%d %s" % (opened.count(path), path)
                                  for path in sorted(set(opened))) or "none"
            cpu_text = "streams so far: %s; %.2f bytes on the sender's link per byte; CPU s/MB %s" % (
                path_text, on_link,
                " ".join("%s=%.3f" % (name, value) for name, value in used.items()))
            if args.parallel == 1:
                seconds = results[0]["results"][0]["seconds"]
                rates[step] = session_rates[0]
                say("%s %d bytes in %.2f s = %.0f bytes/s; %s" % (
                    step, args.size, seconds, rates[step], cpu_text))
            else:
                rates[step] = args.size * args.parallel / wall
                say("%s %d sessions at once: %d bytes in %.2f s = %.0f bytes/s in all (%.3f "
                    "times one stream's ceiling); %s" % (
                        step, args.parallel, args.size * args.parallel, wall, rates[step],
                        rates[step] / CEILING_BYTES_PER_S, cpu_text))
                say("  per session, each over its own transfer: %s bytes/s"
                    % " ".join("%d=%.0f" % (number, value)
                               for number, value in enumerate(session_rates, 1)))
        expected = {"RETR": e2e.sha256_of(source), "STOR": e2e.sha256_of(upload)}
        for step, paths in arrivals.items():
            if any(e2e.sha256_of(path) != expected[step] for path in paths):
                say("FAILED a file arrived changed")
                return 1
        throughput_line(rates, args.parallel)
        failed = False
        return 0
    except e2e.SetupError as error:
        say("FAILED %s (logs in %s)" % (error, tunnel.workdir))
        return 1
    finally:
        tunnel.close()
        if not failed:
            import shutil
            shutil.rmtree(tunnel.workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
