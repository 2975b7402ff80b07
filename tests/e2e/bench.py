#!/usr/bin/python3
"""Throughput benchmark of the tunnel on the end-to-end set-up.

Runs RETR and STOR transfers in passive mode through alice's gateway, by
default three of each (RETR 1, STOR 1, RETR 2, ...) in one session of the
gateways, and prints for each run:
  - the throughput and its ratio to the design ceiling (one 10240-byte data
    packet per 20 ms pump tick: 512,000 bytes/s per direction);
  - the CPU seconds per MB of each gateway and of the driver, and their
    context switches per MB (the wake-ups of their threads), read thread by
    thread from /proc/PID/task/*/ every 0.1 s during the transfer;
  - the counters the gateways keep per transfer (environment variable
    QUILLON_COUNTERS): the sending pump's ticks (sent a data packet, found
    the queue empty, held back waiting for the driver's SENDING, skipped for
    the peer's control queue; ticks missing against the elapsed time) and
    the data relays' step period on both sides;
  - a plot of the throughput over time (PNG, one per run, in --out).
Then the median and the spread (min..max) of each direction, the idle CPU of
the gateways with an open gate, and as the last line
  throughput RETR=<median bytes/s> STOR=<median bytes/s> ceiling=512000 ratio=<lower/ceiling>

Quick check: --runs 1 --size 2000000 --idle-seconds 2.

With --parallel N each run is N FTP sessions at once through the one gate,
each moving --size bytes (RETR of the same file, STOR to a file each). A
run prints the throughput of all sessions together (their bytes over the
time from the first session's start to the last one's end, logins
included) and its ratio to one stream's ceiling, and each session's own
(its bytes over its transfer's time); the plot shows the sum arriving. The
per-transfer counters are left out, since the sessions' lines interleave.
The last line then reads
  throughput sessions=N RETR=<median sum> STOR=<median sum> ceiling=512000 ratio=<lower/ceiling>

With --against OLD_BUILD (the build directory of another commit) each of
--runs rounds runs one session per build (RETR, STOR, idle), the builds
taking turns in going first, and the summary adds each process's CPU per MB
and context switches per MB of this build divided by the other's in the same
round: the CPU a megabyte costs moves from minute to minute on a shared
machine, so only runs made side by side compare.

Network modes (--network): how the two gateways reach each other. "local"
is one driver hosting both accounts. A mode is one entry of NETWORKS: a
function that builds the set-up and names the processes to measure.
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillon_e2e as e2e  # noqa: E402

CEILING_BYTES_PER_S = 512000  # one 10240-byte data packet per 20 ms pump tick
PUMP_PERIOD_MS = 20
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
COUNTER_FILE = "counters.log"
COUNTER_WAIT_S = 3.0  # the last counter lines follow the end of a transfer closely
SAMPLE_PERIOD_S = 0.5  # how often the size of the arriving file is looked at (25 pump ticks)


def say(text):
    print("bench: " + text, flush=True)


def cpu_seconds(pid):
    """User + system CPU seconds of a process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


THREAD_SAMPLE_PERIOD_S = 0.1  # how often the threads' counters are read during a transfer
HAVE_SCHEDSTAT = os.path.exists("/proc/self/schedstat")


def thread_counters(pid):
    """tid -> (CPU seconds, context switches) of every live thread of a
    process. The CPU time is the scheduler's own account (nanoseconds, from
    /proc/PID/task/TID/schedstat); the switches are voluntary (the thread
    slept and was woken) and not (it was preempted): each wake-up of a thread
    costs one."""
    counters = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return counters
    for tid in tids:
        try:
            cpu = 0.0
            if HAVE_SCHEDSTAT:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    cpu = int(f.read().split()[0]) / 1e9
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
        counters[tid] = (cpu, switches)
    return counters


class ThreadSampler:
    """CPU seconds and context switches of the measured processes over one
    transfer, thread by thread. The threads are read every 0.1 s, so a thread
    that ends with the transfer (a data link's relay) counts up to its last
    reading; a process's own total would keep an ended thread's CPU time, but
    at 10 ms resolution and without its switches. Where the kernel keeps no
    scheduler statistics the CPU time is the process's total from
    /proc/PID/stat."""

    def __init__(self, pids):
        self.pids = pids
        self.first = {name: thread_counters(pid) for name, pid in pids.items()}
        self.last = {name: dict(counters) for name, counters in self.first.items()}
        self.cpu_before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        for name, pid in self.pids.items():
            self.last[name].update(thread_counters(pid))

    def run(self):
        while not self.done.wait(THREAD_SAMPLE_PERIOD_S):
            self.sample()

    def stop(self):
        """name -> (CPU seconds, context switches) since the start."""
        self.done.set()
        self.thread.join()
        self.sample()
        totals = {}
        for name, pid in self.pids.items():
            cpu = switches = 0
            for tid, (tid_cpu, tid_switches) in self.last[name].items():
                start_cpu, start_switches = self.first[name].get(tid, (0.0, 0))
                cpu += tid_cpu - start_cpu
                switches += tid_switches - start_switches
            if not HAVE_SCHEDSTAT:
                cpu = cpu_seconds(pid) - self.cpu_before[name]
            totals[name] = (cpu, switches)
        return totals


# -- network modes ------------------------------------------------------------

class LocalNetwork:
    """Both accounts on one driver; each gateway in its own network namespace."""

    def __init__(self, args, build):
        self.tunnel = e2e.Tunnel(build, gateway=args.gateway, debug=False, say=say,
                                 gateway_env=counter_env)

    def measured(self):
        """Name -> pid of every process whose CPU time the bench reports."""
        t = self.tunnel
        return {"alice": t.gateways["alice"].pid, "bob": t.gateways["bob"].pid,
                "driver": t.driver.pid}


NETWORKS = {"local": LocalNetwork}


def counter_env(host):
    """The environment that makes a gateway write its counters into its host directory."""
    return {"QUILLON_COUNTERS": os.path.join(host.dir, COUNTER_FILE)}


# -- counters -----------------------------------------------------------------

class CounterFile:
    """The counter lines a gateway appends; read from where the last read ended."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def skip_to_end(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def new_records(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            f.seek(self.offset)
            text = f.read()
        # Only whole lines; a line being written is read next time.
        end = text.rfind("\n") + 1
        self.offset += len(text[:end].encode())
        records = []
        for line in text[:end].splitlines():
            kind, _, rest = line.partition(" ")
            fields = dict(item.split("=", 1) for item in rest.split() if "=" in item)
            fields["kind"] = kind
            records.append(fields)
        return records


def pick(records, kind, key, **match):
    """The record of `kind` (and matching fields) with the largest numeric `key`."""
    chosen = [r for r in records if r["kind"] == kind
              and all(r.get(k) == v for k, v in match.items())]
    if not chosen:
        return None
    return max(chosen, key=lambda r: float(r.get(key, 0)))


def collect_counters(files, sender, receiver):
    """Pump of the sending side, data relays of both sides, for the transfer just done."""
    deadline = time.monotonic() + COUNTER_WAIT_S
    records = {name: [] for name in files}
    while True:
        for name, f in files.items():
            records[name] += f.new_records()
        found = (pick(records[sender], "pump", "sent"),
                 pick(records[sender], "relay", "bytes_read", link="data"),
                 pick(records[receiver], "relay", "bytes_written", link="data"))
        if all(found) or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def describe_counters(sender, receiver, pump, reader, writer):
    lines = []
    if pump is not None:
        ticks = int(pump["ticks"])
        expected = int(pump["elapsed_ms"]) // PUMP_PERIOD_MS + 1
        lines.append("  pump (%s): ticks=%d sent=%s empty=%s held=%s skipped=%s "
                     "missing=%d (ticks expected in %s ms: %d)"
                     % (sender, ticks, pump["sent"], pump["empty"], pump["held"],
                        pump["skipped"], max(expected - ticks, 0), pump["elapsed_ms"], expected))
    else:
        lines.append("  pump (%s): no counters (QUILLON_COUNTERS not honoured?)" % sender)
    for who, role, record in ((sender, "reads TCP", reader), (receiver, "writes TCP", writer)):
        if record is None:
            lines.append("  relay (%s, %s): no counters" % (who, role))
            continue
        reads = int(record["reads"])
        mean_read = int(record["bytes_read"]) / reads if reads else 0
        lines.append("  relay (%s, %s): period %s ms (max %s) steps=%s reads=%s (mean %.0f bytes) "
                     "idle_reads=%s queue_full=%s writes=%s"
                     % (who, role, record["period_ms"], record["period_max_ms"],
                        record["steps"], reads, mean_read, record["idle_reads"],
                        record["queue_full"], record["writes"]))
    return lines


# -- plots --------------------------------------------------------------------

class ArrivalSampler:
    """Samples the size of the files being written at the receiving end (their
    sum, one file per session).

    The receiving end is what the tunnel has delivered: the client's progress
    of an upload only counts what went into its socket buffer."""

    def __init__(self, paths):
        self.paths = paths
        self.samples = []
        self.started = time.monotonic()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def size(self):
        total = 0
        for path in self.paths:
            try:
                total += os.path.getsize(path)
            except OSError:
                pass
        return total

    def run(self):
        while True:
            self.samples.append((time.monotonic() - self.started, self.size()))
            if self.done.wait(SAMPLE_PERIOD_S):
                break

    def stop(self):
        self.done.set()
        self.thread.join()
        self.samples.append((time.monotonic() - self.started, self.size()))
        return self.samples


def rate_series(samples):
    """(seconds since start, bytes/s) between successive progress samples."""
    points = []
    for (t0, b0), (t1, b1) in zip(samples, samples[1:]):
        if t1 > t0:
            points.append(((t0 + t1) / 2, (b1 - b0) / (t1 - t0)))
    return points


def plot_run(path, title, samples, median_rate, sessions=1):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    points = rate_series(samples)
    fig, ax = plt.subplots(figsize=(8, 3.6), dpi=100)
    if points:
        ax.plot([p[0] for p in points], [p[1] / 1000 for p in points], lw=1.2,
                label="throughput arriving" + (", all sessions" if sessions > 1 else ""))
    ceiling = CEILING_BYTES_PER_S * sessions
    ax.axhline(ceiling / 1000, color="red", ls="--", lw=1,
               label="ceiling %.0f kB/s%s" % (ceiling / 1000, " (%d sessions x 512)" % sessions
                                              if sessions > 1 else ""))
    ax.axhline(median_rate / 1000, color="gray", ls=":", lw=1,
               label="this run's mean %.0f kB/s" % (median_rate / 1000))
    ax.set_xlabel("seconds since the FTP client%s started (receiving file%s size every %.1f s)"
                  % ((("s", "s'") if sessions > 1 else ("", "'s")) + (SAMPLE_PERIOD_S,)))
    ax.set_ylabel("kB/s (1 kB = 1000 bytes)")
    ax.set_ylim(0, ceiling / 1000 * 1.3)
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


# -- the runs -----------------------------------------------------------------

def spread(values):
    return statistics.median(values), min(values), max(values)


class Session:
    """One set-up of the network for one build: the gateways up and the gate
    open, the files to move in place, and its transfers measured one by one."""

    def __init__(self, args, build, label=""):
        self.args = args
        self.label = label  # "" when one build is measured; else printed before each line
        self.network = NETWORKS[args.network](args, build)
        self.tunnel = self.network.tunnel

    def say(self, text):
        say(("[%s] " % self.label if self.label else "") + text)

    def start(self):
        tunnel = self.tunnel
        args = self.args
        self.source = os.path.join(tunnel.ftp_root, "bench.bin")
        e2e.write_random_file(self.source, args.size, seed=3)
        upload = os.path.join(tunnel.workdir, "alice", "upload.bin")
        tunnel.start()
        tunnel.wait_gate_open()
        e2e.write_random_file(upload, args.size, seed=4)
        self.pids = self.network.measured()
        self.files = {name: CounterFile(os.path.join(tunnel.hosts[name].dir, COUNTER_FILE))
                      for name in ("alice", "bob")}
        # One file of each direction per session: down.bin, or down-1.bin ... down-N.bin.
        names = ["%s.bin"] if args.parallel == 1 else \
            ["%%s-%d.bin" % i for i in range(1, args.parallel + 1)]
        downloads = [os.path.join(tunnel.workdir, "alice", name % "down") for name in names]
        uploads = [name % "up" for name in names]
        self.steps = {  # (step, file written on arrival) per session, sending side,
            # receiving side, SHA-256
            "RETR": ([("retr:bench.bin:" + down, down) for down in downloads], "bob", "alice",
                     e2e.sha256_of(self.source)),
            "STOR": ([("stor:%s:%s" % (upload, up), os.path.join(tunnel.ftp_root, up))
                      for up in uploads], "alice", "bob", e2e.sha256_of(upload)),
        }

    def transfer(self, direction, run, runs, out):
        """One measured transfer (one per session, all at once with --parallel);
        its result, or None when it failed (said why)."""
        args = self.args
        tunnel = self.tunnel
        pids = self.pids
        sessions, sender, receiver, digest = self.steps[direction]
        for f in self.files.values():
            f.skip_to_end()
        for _, arriving in sessions:
            if os.path.exists(arriving):
                os.unlink(arriving)
        threads = ThreadSampler(pids)
        sampler = ArrivalSampler([arriving for _, arriving in sessions])
        results, wall = run_sessions(tunnel, [spec for spec, _ in sessions], timeout=900,
                                     client_timeout=60)
        samples = sampler.stop()
        counted = threads.stop()
        used = {name: cpu for name, (cpu, _) in counted.items()}
        switches = {name: count for name, (_, count) in counted.items()}
        parallel = len(sessions)
        for number, (result, (_, arriving)) in enumerate(zip(results, sessions), 1):
            which = "%s run %d%s" % (direction, run,
                                     ", session %d" % number if parallel > 1 else "")
            if not result["ok"]:
                self.say("%s failed: %s" % (which, result.get("error")))
                return None
            if result["results"][0].get("sha256") != digest or e2e.sha256_of(arriving) != digest:
                self.say("%s: the bytes that arrived differ from the file" % which)
                return None
        session_rates = [args.size / result["results"][0]["seconds"] for result in results]
        megabytes = args.size * parallel / 1e6
        if parallel == 1:
            seconds = results[0]["results"][0]["seconds"]
            rate = session_rates[0]
        else:
            # From the first session's start to the last one's end, logins included.
            seconds = wall
            rate = args.size * parallel / wall
        per_mb = {name: value / megabytes for name, value in used.items()}
        switches_per_mb = {name: value / megabytes for name, value in switches.items()}
        cpu_text = " ".join("%s=%.4f" % item for item in per_mb.items())
        if parallel == 1:
            self.say("%s run %d/%d: %d bytes in %.2f s = %.0f bytes/s (%.3f of the ceiling); "
                     "CPU s/MB %s" % (direction, run, runs, args.size, seconds, rate,
                                      rate / CEILING_BYTES_PER_S, cpu_text))
        else:
            self.say("%s run %d/%d, %d sessions at once: %d bytes in %.2f s = %.0f bytes/s in "
                     "all (%.3f times one stream's ceiling); CPU s/MB %s"
                     % (direction, run, runs, parallel, args.size * parallel, seconds, rate,
                        rate / CEILING_BYTES_PER_S, cpu_text))
            self.say("  per session, each over its own transfer: %s bytes/s"
                     % " ".join("%d=%.0f" % (number, value)
                                for number, value in enumerate(session_rates, 1)))
        self.say("  context switches per MB (wake-ups of its threads) %s"
                 % " ".join("%s=%.0f" % item for item in switches_per_mb.items()))
        if parallel == 1:
            # With several sessions the transfers' counter lines interleave.
            for line in describe_counters(sender, receiver,
                                          *collect_counters(self.files, sender, receiver)):
                self.say(line)
        if not args.no_plot:
            name = "%s-%d%s.png" % (direction.lower(), run,
                                    "-" + self.label if self.label else "")
            path = os.path.join(out, name)
            if parallel == 1:
                title = "%s run %d: %d bytes, %.0f bytes/s (%.3f of the ceiling)" % (
                    direction, run, args.size, rate, rate / CEILING_BYTES_PER_S)
            else:
                title = "%s run %d: %d sessions of %d bytes, %.0f bytes/s in all (%.2f x)" % (
                    direction, run, parallel, args.size, rate, rate / CEILING_BYTES_PER_S)
            if self.label:
                title = "[%s] %s" % (self.label, title)
            if plot_run(path, title, samples, rate, parallel):
                self.say("  plot: " + path)
            else:
                self.say("  no plot: python3-matplotlib is not installed")
        return {"rate": rate, "sessions": session_rates, "cpu": per_mb,
                "switches": switches_per_mb}

    def idle(self):
        """CPU share of each process over --idle-seconds with the gate open."""
        threads = ThreadSampler(self.pids)
        time.sleep(self.args.idle_seconds)
        return {name: cpu / self.args.idle_seconds
                for name, (cpu, _) in threads.stop().items()}

    def close(self):
        self.tunnel.close()


def summarize(results, names, prefix=""):
    """Median and spread of each direction; returns the median rates."""
    medians = {}
    for direction, done in results.items():
        rate, low, high = spread([r["rate"] for r in done])
        medians[direction] = rate
        parallel = len(done[0]["sessions"])
        if parallel == 1:
            say("%s%s %.0f bytes/s = %.3f of the ceiling (%.0f..%.0f)"
                % (prefix, direction, rate, rate / CEILING_BYTES_PER_S, low, high))
        else:
            say("%s%s %d sessions at once: %.0f bytes/s in all = %.3f times one stream's "
                "ceiling (%.0f..%.0f)" % (prefix, direction, parallel, rate,
                                          rate / CEILING_BYTES_PER_S, low, high))
            mid, lo, hi = spread([value for r in done for value in r["sessions"]])
            say("%s%s per session %.0f bytes/s = %.3f of the ceiling (%.0f..%.0f)"
                % (prefix, direction, mid, mid / CEILING_BYTES_PER_S, lo, hi))
        parts = []
        for name in names:
            mid, lo, hi = spread([r["cpu"][name] for r in done])
            parts.append("%s=%.4f (%.4f..%.4f)" % (name, mid, lo, hi))
        say("%s%s CPU s/MB %s" % (prefix, direction, " ".join(parts)))
        parts = []
        for name in names:
            mid, lo, hi = spread([r["switches"][name] for r in done])
            parts.append("%s=%.0f (%.0f..%.0f)" % (name, mid, lo, hi))
        say("%s%s context switches per MB %s" % (prefix, direction, " ".join(parts)))
    return medians


def say_idle(idle, seconds, prefix=""):
    say("%sidle CPU with the gate open over %.0f s: %s" % (
        prefix, seconds,
        " ".join("%s=%.2f%%" % (name, value * 100) for name, value in idle.items())))


def throughput_line(medians, parallel=1):
    """The last line; with several sessions the rates are their sums and the
    ratio compares them with one stream's ceiling."""
    lower = min(medians.values())
    print("throughput %sRETR=%d STOR=%d ceiling=%d ratio=%.2f" % (
        "sessions=%d " % parallel if parallel > 1 else "", medians["RETR"], medians["STOR"],
        CEILING_BYTES_PER_S, lower / CEILING_BYTES_PER_S), flush=True)


def run_sessions(tunnel, steps, timeout, client_timeout):
    """One FTP session per step, all started at once; their results in order,
    and the seconds from the first start to the last end."""
    results = [None] * len(steps)

    def run(index):
        try:
            results[index] = tunnel.ftp([steps[index]], timeout=timeout,
                                        client_timeout=client_timeout)
        except e2e.SetupError as error:
            results[index] = {"ok": False, "results": [], "error": str(error)}

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(steps))]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results, time.monotonic() - started


def sessions_text(args):
    return " per session, %d sessions at once" % args.parallel if args.parallel > 1 else ""


def bench_one_build(args, out):
    """All runs in one session of the build: RETR 1, STOR 1, RETR 2, ..."""
    session = Session(args, args.build)
    try:
        session.start()
        say("%d run(s) each way of %d bytes%s; %s network; plots in %s"
            % (args.runs, args.size, sessions_text(args), args.network, out))
        results = {"RETR": [], "STOR": []}
        for run in range(1, args.runs + 1):
            for direction in ("RETR", "STOR"):
                done = session.transfer(direction, run, args.runs, out)
                if done is None:
                    return 1
                results[direction].append(done)
        say("summary of %d run(s) each way: median (min..max)" % args.runs)
        medians = summarize(results, list(session.pids))
        if args.idle_seconds > 0:
            say_idle(session.idle(), args.idle_seconds)
        throughput_line(medians, args.parallel)
        return 0
    except e2e.SetupError as error:
        say("FAILED %s (logs in %s)" % (error, session.tunnel.workdir))
        return 1
    finally:
        session.close()


def bench_against(args, out):
    """This build beside an older one, each pair of runs close in time.

    The CPU a megabyte costs moves by a quarter or more from minute to minute
    on a shared virtual machine, for both builds alike: only runs made side
    by side compare. Each round is one session per build (RETR, STOR, idle),
    the builds taking turns in going first; each process's CPU per MB is
    divided by the other build's in the same round, and the median of those
    ratios is printed."""
    builds = (("new", args.build), ("old", args.against))
    say("%d round(s) of one run each way of %d bytes%s per build, taking turns: new = %s, "
        "old = %s; %s network; plots in %s"
        % (args.runs, args.size, sessions_text(args), args.build, args.against, args.network,
           out))
    results = {label: {"RETR": [], "STOR": []} for label, _ in builds}
    idles = {label: [] for label, _ in builds}
    names = None
    for run in range(1, args.runs + 1):
        for label, build in (builds if run % 2 == 1 else builds[::-1]):
            session = Session(args, build, label)
            try:
                session.start()
                names = list(session.pids)
                for direction in ("RETR", "STOR"):
                    done = session.transfer(direction, run, args.runs, out)
                    if done is None:
                        return 1
                    results[label][direction].append(done)
                if args.idle_seconds > 0:
                    idles[label].append(session.idle())
            except e2e.SetupError as error:
                session.say("FAILED %s (logs in %s)" % (error, session.tunnel.workdir))
                return 1
            finally:
                session.close()

    say("summary of %d round(s): median (min..max)" % args.runs)
    medians = {}
    for label, _ in builds:
        medians[label] = summarize(results[label], names, "[%s] " % label)
    for direction in ("RETR", "STOR"):
        for measure, title in (("cpu", "CPU s/MB"), ("switches", "context switches per MB")):
            parts = []
            for name in names:
                ratios = [n[measure][name] / o[measure][name]
                          for n, o in zip(results["new"][direction], results["old"][direction])
                          if o[measure][name] > 0]
                if ratios:
                    mid, lo, hi = spread(ratios)
                    parts.append("%s=%.3f (%.3f..%.3f)" % (name, mid, lo, hi))
            say("%s %s, new / old in each round: %s" % (direction, title, " ".join(parts)))
    if args.idle_seconds > 0:
        for label, _ in builds:
            mid = {name: statistics.median(i[name] for i in idles[label]) for name in names}
            say_idle(mid, args.idle_seconds, "[%s] median " % label)
    throughput_line(medians["new"], args.parallel)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--size", type=int, default=20 * 1000 * 1000, help="bytes per transfer")
    parser.add_argument("--runs", type=int, default=3,
                        help="transfers in each direction (with --against: rounds)")
    parser.add_argument("--idle-seconds", type=float, default=10,
                        help="how long to measure idle CPU; 0 skips it")
    parser.add_argument("--out", help="directory for the plots (default: a new one in /tmp)")
    parser.add_argument("--no-plot", action="store_true")
    parser.add_argument("--gateway", default="quillonftp")
    parser.add_argument("--parallel", type=int, default=1, metavar="N",
                        help="FTP sessions at once, each moving --size bytes each way")
    parser.add_argument("--network", default="local", choices=sorted(NETWORKS))
    parser.add_argument("--against", metavar="OLD_BUILD",
                        help="build directory of another commit to measure beside this one, "
                             "round by round")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.parallel < 1:
        parser.error("--parallel needs at least one session")
    if args.against:
        args.against = os.path.abspath(args.against)
    out = args.out or tempfile.mkdtemp(prefix="quillon-bench-")
    os.makedirs(out, exist_ok=True)
    if args.against:
        return bench_against(args, out)
    return bench_one_build(args, out)


if __name__ == "__main__":
    sys.exit(main())
