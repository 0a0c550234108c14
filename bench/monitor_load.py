#!/usr/bin/python3
"""The live monitor under a whole card at its fastest interval: the simulator measuring
every millisecond on 24 channels, every channel analysed, several pages connected.

Prints the monitor process's CPU (share of one core), its memory over the run, and the
delay from a measurement's arrival to the update that brings it to the pages (p50, p99).

    bench/monitor_load.py build/tools/vqtool [--seconds 120] [--clients 4]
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("vqtool")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--warmup", type=float, default=15)
    ap.add_argument("--clients", type=int, default=4)
    args = ap.parse_args()

    # 20: a measurement every millisecond; 30: 24 channels.
    proc = subprocess.Popen([args.vqtool, "monitor", "DemoData", "--cmd", "20", "--cmd", "30", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    print("monitor at", url, "pid", proc.pid)
    stop = threading.Event()
    delays, counts = [], [0] * args.clients
    threads = [threading.Thread(target=client, args=(url, delays, stop, counts, i), daemon=True)
               for i in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(args.warmup)
    delays.clear()
    cpu0, t0 = proc_cpu_seconds(proc.pid), time.monotonic()
    rss = []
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
    points = sum(c["points"] for c in channels.values())
    print("channels analysed: %d, tau0 %s s, %d points in all" % (len(channels), state["tau0"], points))
    print("CPU: %.1f %% of one core over %.0f s" % (100 * (cpu1 - cpu0) / (t1 - t0), t1 - t0))
    print("RSS: %.1f MiB at the start of the measurement, %.1f MiB at its end (max %.1f)" % (rss[0], rss[-1], max(rss)))
    d = sorted(delays)
    if d:
        print("delay measurement -> page: p50 %.0f ms, p99 %.0f ms, max %.0f ms over %d updates (%s per client)"
              % (statistics.median(d), d[int(0.99 * (len(d) - 1))], d[-1], len(d), counts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
