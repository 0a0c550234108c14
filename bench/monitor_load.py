#!/usr/bin/python3
"""The live monitor under a whole card at its fastest interval: the simulator measuring
every millisecond on 24 channels, every channel analysed, several pages connected.

Prints, for each vqtool given (say the one before a change and the one after, side by
side), the monitor process's CPU (share of one core), its memory over the run, and the
delay from a measurement's arrival to the update that brings it to the pages (p50, p99).

    bench/monitor_load.py build/tools/vqtool [OTHER_VQTOOL ...] [--seconds 120] [--clients 4]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.request


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def proc_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def client(url, delays, stop, counts, index):
    """One page: reads the event stream and notes each update's delay."""
    with urllib.request.urlopen(url + "api/events", timeout=30) as r:
        for raw in r:
            if stop.is_set():
                return
            line = raw.decode()
            if not line.startswith("data: "):
                continue
            now = time.time() * 1000
            update = json.loads(line[6:])
            counts[index] += 1
            oldest = update.get("oldestNewWall")
            if oldest:
                delays.append(now - oldest)


def measure(vqtool, args):
    # 20: a measurement every millisecond; 30: 24 channels.
    proc = subprocess.Popen([vqtool, "monitor", "DemoData", "--cmd", "20", "--cmd", "30", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("http://"):
        proc.kill()
        raise SystemExit("%s monitor gave no address: %r" % (vqtool, url))
    print("%s: monitor at %s, pid %d" % (vqtool, url, proc.pid), file=sys.stderr)
    stop = threading.Event()
    delays, counts = [], [0] * args.clients
    threads = [threading.Thread(target=client, args=(url, delays, stop, counts, i), daemon=True)
               for i in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(args.warmup)
    delays.clear()
    cpu0, t0 = proc_cpu_seconds(proc.pid), time.monotonic()
    rss = [proc_rss_mib(proc.pid)]
    while time.monotonic() - t0 < args.seconds:
        time.sleep(5)
        rss.append(proc_rss_mib(proc.pid))
    cpu1, t1 = proc_cpu_seconds(proc.pid), time.monotonic()
    with urllib.request.urlopen(url + "api/state", timeout=30) as r:
        state = json.loads(r.read())
    stop.set()
    proc.terminate()
    proc.wait(timeout=20)
    channels = state["channels"]
    d = sorted(delays)
    return {
        "channels": len(channels), "tau0": state["tau0"], "points": sum(c["points"] for c in channels.values()),
        "cpu": 100 * (cpu1 - cpu0) / (t1 - t0), "seconds": t1 - t0,
        "rss0": rss[0], "rss1": rss[-1], "rssmax": max(rss),
        "p50": statistics.median(d) if d else float("nan"), "p99": d[int(0.99 * (len(d) - 1))] if d else float("nan"),
        "max": d[-1] if d else float("nan"), "updates": len(d), "views": "hat" in state and state["hat"] is not None,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("vqtool", nargs="+")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--warmup", type=float, default=15)
    ap.add_argument("--clients", type=int, default=4)
    args = ap.parse_args()

    # One after the other, never at once: each has the computer to itself.
    results = [measure(v, args) for v in args.vqtool]
    rows = [
        ("channels analysed", lambda r: "%d" % r["channels"]),
        ("tau0 (s)", lambda r: "%g" % r["tau0"]),
        ("points analysed", lambda r: "%d" % r["points"]),
        ("CPU (% of a core)", lambda r: "%.1f" % r["cpu"]),
        ("RSS start (MiB)", lambda r: "%.1f" % r["rss0"]),
        ("RSS end (MiB)", lambda r: "%.1f" % r["rss1"]),
        ("delay p50 (ms)", lambda r: "%.0f" % r["p50"]),
        ("delay p99 (ms)", lambda r: "%.0f" % r["p99"]),
        ("delay max (ms)", lambda r: "%.0f" % r["max"]),
        ("updates timed", lambda r: "%d" % r["updates"]),
        ("hat and spectra", lambda r: "yes" if r["views"] else "no"),
    ]
    names = args.vqtool
    width = max(12, *(len(n) for n in names))
    print("%-20s" % ("%d pages, %.0f s each" % (args.clients, args.seconds))
          + "".join(" %*s" % (width, n) for n in names))
    for label, cell in rows:
        print("%-20s" % label + "".join(" %*s" % (width, cell(r)) for r in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
