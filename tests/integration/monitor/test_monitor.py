"""vqtool monitor in a real browser (headless Chromium through Selenium) against a
replayed recording, and its server against requests a page should never be able to make.

ctest names the tool in VQTOOL; a screenshot goes to VQ_MONITOR_SCREENSHOT when set."""

import contextlib
import csv
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

VQTOOL = os.environ.get("VQTOOL", "")
if not VQTOOL or not os.path.isfile(VQTOOL):
    raise pytest.UsageError("VQTOOL must name the built vqtool (ctest sets it), got %r" % VQTOOL)

CHANNELS = 4
NOMINAL = 10e6
TAU0 = 0.01


def write_recording(path, seconds=40, gap_at=25.0, seed=7):
    """Report lines as a card at 10 ms sends them: phase of four channels with white FM
    and white PM noise of different sizes, a time stamp every second, a version line,
    and a data-flow report in the middle that splits the data."""
    rng = random.Random(seed)
    lines = ["7001; V+Q test card 4 channels", "7020; $0300"]
    phase = [0.0] * CHANNELS
    fm = [1e-11 * (c + 1) for c in range(CHANNELS)]
    pm = [2e-3 * (c + 1) for c in range(CHANNELS)]
    offset = [1e-9 * (c - 1.5) for c in range(CHANNELS)]
    n = int(seconds / TAU0)
    for i in range(n):
        if i % 100 == 0:
            lines.append("7015; %d" % (i // 100))
        if i == int(gap_at / TAU0):
            lines.append("7F22; 3 measurements missing")
        fields = []
        for c in range(CHANNELS):
            phase[c] += NOMINAL * TAU0 * (1 + offset[c] + rng.gauss(0, fm[c]))
            fields.append("%25.11f" % (phase[c] + rng.gauss(0, pm[c])))
        lines.append("0300;" + ";".join(fields))
    path.write_text("\r\n".join(lines) + "\r\n")


def start_monitor(source, *options):
    proc = subprocess.Popen([VQTOOL, "monitor", str(source), "--port", "0", *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("http://"):
        proc.kill()
        raise AssertionError("no address from vqtool monitor: %r %s" % (url, proc.stderr.read()))
    return proc, url


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def request(url, data=None, headers=None, method=None, timeout=10):
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("monitor") / "card_VQ_ReportData.txt"
    write_recording(path)
    return path


@pytest.fixture(scope="module")
def older_recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("monitor") / "older_VQ_ReportData.txt"
    write_recording(path, seconds=30, seed=11)
    return path


def stability_table(path, channel, devs="oadev,mdev"):
    out = subprocess.run([VQTOOL, "stability", str(path), "--channel", str(channel), "--nominal", str(NOMINAL),
                          "--dev", devs, "--csv"], capture_output=True, text=True, timeout=120, check=True)
    rows = {}
    for line in out.stdout.splitlines()[1:]:
        dev, tau, value = line.split(",")[:3]
        rows.setdefault(dev, {})[round(float(tau), 9)] = float(value)
    return rows


def same_to_printed_digits(printed, exact):
    """The page prints four significant digits: the tool's value must round to them."""
    mantissa, exponent = printed.split("e")
    half_unit = 0.5 * 10 ** (int(exponent) - (len(mantissa.replace("-", "").replace(".", "")) - 1))
    return abs(float(printed) - exact) <= half_unit * (1 + 1e-9)


def chromium(downloads=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.path.isfile(binary) or not os.path.isfile(driver_path):
        pytest.skip("Debian's chromium and chromium-driver are needed for the browser test")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1400,1800"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    if downloads:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def test_page_shows_every_channel_and_the_tools_sigma_tau(recording, tmp_path):
    proc, url = start_monitor(recording, "--nominal", str(NOMINAL))
    driver = chromium()
    try:
        driver.set_page_load_timeout(30)
        driver.get(url)
        deadline = time.monotonic() + 60
        state = None
        # The replay runs as fast as it reads; wait for its end and one update after it.
        while time.monotonic() < deadline:
            state = driver.execute_script(
                "const m = window.vqMonitor; if (!m || !m.state || !m.state.ended) return null;"
                "if (m.endedAt === undefined) m.endedAt = m.updates;"
                "return m.updates > m.endedAt ? {printed: m.printed, channels: Object.keys(m.state.channels),"
                " rows: Object.fromEntries(Object.entries(m.charts).map(([c, g]) => [c, g.numRows()])),"
                " events: m.events.map(e => e.text), info: m.state.info} : null;")
            if state:
                break
            time.sleep(0.3)
        assert state, "the page never showed the end of the replay"
        assert sorted(state["channels"]) == [str(c) for c in range(1, CHANNELS + 1)]
        for ch in range(1, CHANNELS + 1):
            assert state["rows"][str(ch)] > 100, "channel %d's plot has too few points" % ch
        assert any("data-flow check" in e for e in state["events"]), state["events"]
        assert "V+Q test card" in state["info"].get("7001", "")
        for ch in range(1, CHANNELS + 1):
            tool = stability_table(recording, ch)
            for dev in ("oadev", "mdev"):
                shown = state["printed"][str(ch)][dev]
                assert len(shown) == len(tool[dev]), (ch, dev, shown, tool[dev])
                for p in shown:
                    exact = tool[dev][round(p["tau"], 9)]
                    assert same_to_printed_digits(p["text"], exact), (ch, dev, p, exact)
        shot = os.environ.get("VQ_MONITOR_SCREENSHOT") or str(tmp_path / "monitor.png")
        driver.save_screenshot(shot)
        assert Path(shot).stat().st_size > 10000
    finally:
        driver.quit()
        stop(proc)


def test_server_serves_only_its_assets_and_refuses_commands_unless_allowed(recording):
    proc, url = start_monitor(recording)
    try:
        port = url.rstrip("/").rsplit(":", 1)[1]
        cases = [
            ("/", 200), ("/monitor.js", 200), ("/dygraph.min.js", 200), ("/api/state", 200),
            ("/../../../../etc/passwd", 404), ("/%2e%2e/%2e%2e/etc/passwd", 404), ("/etc/passwd", 404),
            ("/monitor.js/../../CMakeCache.txt", 404), ("/usr/share/javascript/dygraphs/dygraph.js", 404),
        ]
        for path, status in cases:
            got, _ = request(url.rstrip("/") + path)
            assert got == status, (path, got)
        got, body = request(url + "api/command", data=json.dumps({"hex": "23"}).encode(),
                            headers={"Content-Type": "application/json"})
        assert got == 403 and b"--allow-commands" in body
    finally:
        stop(proc)


def test_a_loopback_server_answers_only_to_names_no_one_else_can_point_here(recording):
    """A page elsewhere points a name of its own at 127.0.0.1 (DNS rebinding) and reads
    the state through the user's browser: only names that cannot be pointed are served."""
    proc, url = start_monitor(recording)
    try:
        port = url.rstrip("/").rsplit(":", 1)[1]
        cases = [
            ("127.evil.example", 403), ("127.0.0.1.nip.io:" + port, 403), ("localhost.evil.example", 403),
            ("evil.example:" + port, 403), ("127.0.0.1:99999", 403), ("127.0.0.1:80x", 403), ("[::1", 403),
            ("[::1]x", 403), ("127.1", 403),
            ("127.0.0.1:" + port, 200), ("localhost:" + port, 200), ("LOCALHOST", 200), ("[::1]:" + port, 200),
            ("127.0.0.1", 200), ("10.1.2.3:" + port, 200),
        ]
        for host, status in cases:
            got, _ = request(url + "api/state", headers={"Host": host})
            assert got == status, (host, got)
    finally:
        stop(proc)


def page_token(url):
    status, page = request(url)
    assert status == 200
    token = re.search(rb'name="vq-token" content="([0-9a-f]{32})"', page)
    assert token, "the page carries no token"
    return token.group(1).decode()


def test_commands_reach_the_card_only_from_the_monitors_own_page():
    proc, url = start_monitor("DemoData", "--allow-commands")
    try:
        token = page_token(url)
        other, other_url = start_monitor("DemoData")
        try:
            assert page_token(other_url) != token, "every monitor draws a token of its own"
        finally:
            stop(other)
        origin = url.rstrip("/")
        json_type = "application/json"
        cases = [
            # What another site's page can send through the user's browser: no token, its own origin.
            (None, token, json_type, {"hex": "23"}, 403),
            ("http://evil.example", token, json_type, {"hex": "23"}, 403),
            ("null", token, json_type, {"hex": "23"}, 403),
            (origin, None, json_type, {"hex": "23"}, 403),
            (origin, "0" * 32, json_type, {"hex": "23"}, 403),
            (origin, token, "text/plain", {"hex": "23"}, 415),
            (origin, token, json_type, {"hex": "zz"}, 400),
            (origin, token, json_type, {"hex": "23"}, 200),
        ]
        for case_origin, case_token, content_type, body, status in cases:
            headers = {"Content-Type": content_type}
            if case_origin:
                headers["Origin"] = case_origin
            if case_token:
                headers["X-VQ-Token"] = case_token
            got, text = request(url + "api/command", data=json.dumps(body).encode(), headers=headers)
            assert got == status, (case_origin, case_token, content_type, body, got, text)
    finally:
        stop(proc)


class Attack:
    """Clients that hold the server's connections without using them, on real sockets from
    a thread of their own: `slow` ones send their request a byte every two seconds, `silent`
    ones ask for the event stream and never read it. Ends by itself after `limit` seconds."""

    def __init__(self, port, slow=20, silent=200, limit=60):
        self.port, self.limit = port, limit
        self.slow = [self._connect() for _ in range(slow)]
        for s in self.slow:
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ")
        self.silent = []
        for _ in range(silent):
            s = self._connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.silent.append(s)
        self.ended_by_server = set()  # of the slow ones
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()

    def _connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.setblocking(False)
        return s

    def _trickle(self):
        deadline = time.monotonic() + self.limit
        while not self._stop.wait(2) and time.monotonic() < deadline:
            for i, s in enumerate(self.slow):
                if i in self.ended_by_server:
                    continue
                try:
                    if s.recv(4096, socket.MSG_PEEK) == b"":
                        self.ended_by_server.add(i)
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    self.ended_by_server.add(i)
                    continue
                try:
                    s.send(b"a")
                except OSError:
                    self.ended_by_server.add(i)

    def close(self):
        self._stop.set()
        self._thread.join()
        for s in self.slow + self.silent:
            s.close()


def first_event(url, timeout):
    """The first update of a page's event stream, read as a browser reads it."""
    with urllib.request.urlopen(url + "api/events", timeout=timeout) as r:
        for raw in r:
            if raw.startswith(b"data: "):
                return json.loads(raw[6:])
    return None


def test_clients_that_hold_connections_do_not_keep_the_page_from_a_real_browser(recording):
    proc, url = start_monitor(recording)
    port = int(url.rstrip("/").rsplit(":", 1)[1])
    attack = Attack(port)
    try:
        # Every bound below is far above what a free server needs, and far below the attack:
        # a server that gives each connection a thread would not answer before it ends.
        started = time.monotonic()
        for path in ("", "monitor.js", "dygraph.min.js", "api/state"):
            status, body = request(url + path, timeout=5)
            assert status == 200 and body, path
        update = first_event(url, timeout=5)
        assert update and "channels" in update
        print("page, its assets, its state and an update under attack in %.0f ms"
              % (1000 * (time.monotonic() - started)))
        # The trickling requests are ended by the server, not left to their senders.
        deadline = time.monotonic() + 30
        while len(attack.ended_by_server) < len(attack.slow) and time.monotonic() < deadline:
            time.sleep(0.5)
        assert len(attack.ended_by_server) == len(attack.slow), \
            "%d of %d trickling requests still open" % (len(attack.slow) - len(attack.ended_by_server), len(attack.slow))
        assert proc.poll() is None
    finally:
        attack.close()
        stop(proc)


def test_ctrl_c_ends_the_monitor_whatever_its_clients_do(recording):
    proc, url = start_monitor(recording)
    first_event(url, timeout=5)
    attack = Attack(int(url.rstrip("/").rsplit(":", 1)[1]))
    try:
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            raise AssertionError("vqtool monitor still runs 3 s after Ctrl-C under attack")
        print("ended %.0f ms after Ctrl-C" % (1000 * (time.monotonic() - sent)))
        assert proc.returncode == 128 + signal.SIGINT
    finally:
        attack.close()
        stop(proc)


# What the page shows of its plots, read from the page: the curves and their legend entries,
# each chart's colours and labels, the texts' boxes on screen.
# The texts of a chart and the entries of a legend with their boxes on screen.
PAGE_JS = """
const m = window.vqMonitor;
function textBox(el) {
  const r = document.createRange(); r.selectNodeContents(el);
  const b = r.getBoundingClientRect();
  return {text: el.textContent, left: b.left, right: b.right, top: b.top, bottom: b.bottom};
}
function texts(g) {
  return [...g.graphDiv.querySelectorAll('.dygraph-axis-label, .dygraph-label')]
      .filter(el => el.textContent && !el.children.length).map(textBox);
}
const legend = id => [...document.querySelectorAll('#' + id + ' .item')].map(el => ({
  label: el.dataset.label, color: el.dataset.color, dash: el.dataset.dash, marker: el.dataset.marker, ...textBox(el)}));
"""
PLOTS_JS = PAGE_JS + """
return {
  series: m.sigmaSeries, single: m.singleTerm, guides: m.guides.length, rows: m.sigmaRows,
  sigmaLegend: legend('sigmaLegend'), sigmaTexts: texts(m.sigmaChart),
  ylabel: m.sigmaChart.getOption('ylabel'), y2label: m.sigmaChart.getOption('y2label'),
  traces: Object.fromEntries(Object.entries(m.charts).map(([ch, g]) => [ch, {
    color: g.getColors()[0], ylabel: g.getOption('ylabel'), xlabel: g.getOption('xlabel'),
    first: g.getValue(0, 0), texts: texts(g), legend: legend('traceLegend' + ch)}])),
};
"""


def overlapping(boxes):
    """Pairs of texts whose boxes overlap by more than half a pixel."""
    pairs = []
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            if min(a["right"], b["right"]) - max(a["left"], b["left"]) > 0.5 and \
               min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5:
                pairs.append((a["text"], b["text"]))
    return pairs


def wait_for(driver, script, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.3)
    raise AssertionError("the page never showed " + what)


def downloaded(folder, suffix, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        files = [f for f in Path(folder).iterdir() if f.suffix == suffix]
        if files and files[0].stat().st_size > 0:
            return files[0]
        time.sleep(0.2)
    raise AssertionError("no %s file was saved into %s" % (suffix, folder))


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def pages_at_each_size(url, tmp_path, name):
    """The page in a fresh browser at each window size, with a folder of its own for what it
    saves: (driver, downloads, width, height). Taken under contextlib.closing, so that a
    failed check ends the browser at once."""
    for width, height in ((1400, 1000), (1024, 768)):
        downloads = tmp_path / ("%s-%d" % (name, width))
        downloads.mkdir()
        driver = chromium(downloads)
        try:
            driver.set_window_size(width, height)
            driver.set_page_load_timeout(30)
            driver.get(url)
            yield driver, downloads, width, height
        finally:
            driver.quit()


def check_plots(plots, devs):
    channels = sorted(plots["traces"])
    live = [s for s in plots["series"] if not s["compare"]]
    # Every curve is in the legend, drawn as the plot draws it.
    legend = {item["label"]: item for item in plots["sigmaLegend"]}
    for s in plots["series"]:
        item = next((v for k, v in legend.items() if k.startswith(s["label"])), None)
        assert item, "no legend entry for " + s["label"]
        assert item["color"] == s["color"] and item["dash"] == " ".join(str(d) for d in s["dash"]), (s, item)
    assert {(s["ch"], s["dev"]) for s in live} == {(c, d) for c in channels for d in devs}
    # One colour per channel, the same in every plot; one dash pattern per deviation.
    colour = {}
    for s in live:
        assert colour.setdefault(s["ch"], s["color"]) == s["color"], "channel %s in two colours" % s["ch"]
    assert len(set(colour.values())) == len(channels)
    for ch in channels:
        assert plots["traces"][ch]["color"] == colour[ch], "channel %s: trace and sigma-tau differ" % ch
        assert plots["traces"][ch]["legend"][0]["color"] == colour[ch]
    dash = {}
    for s in live:
        assert dash.setdefault(s["dev"], tuple(s["dash"])) == tuple(s["dash"])
    assert len(set(dash.values())) == len(devs)
    # Quantities and units: deviations of y are dimensionless, TDEV is in seconds on its own axis.
    assert "dimensionless" in plots["ylabel"] and "TDEV" not in plots["ylabel"], plots["ylabel"]
    assert plots["y2label"] == "TDEV (s)"
    for s in live:
        assert s["axis"] == ("y2" if s["dev"] == "tdev" else "y"), s
    # Clock time (UTC) on the time axes, and no label over another.
    for ch, t in plots["traces"].items():
        assert "UTC" in t["xlabel"]
        assert abs(t["first"] / 1000 - time.time()) < 3600, "channel %s does not start at the clock time" % ch
        ticks = [x["text"] for x in t["texts"] if re.fullmatch(r"\d\d:\d\d(:\d\d)?", x["text"])]
        assert len(ticks) >= 2, (ch, [x["text"] for x in t["texts"]])
        assert not overlapping(t["texts"]), (ch, overlapping(t["texts"]))
    assert not overlapping(plots["sigmaTexts"]), overlapping(plots["sigmaTexts"])
    assert not overlapping(plots["sigmaLegend"]), overlapping(plots["sigmaLegend"])
    # Single-term estimates are marked apart and not drawn as data; the slope guides are there.
    assert plots["single"], "the recording's longest ADEV has a single term"
    assert any(item.get("label", "").startswith("single-term") for item in plots["sigmaLegend"])
    for p in plots["single"]:
        column = next(i for i, s in enumerate(plots["series"]) if s["label"] == "ch%s %s" % (p["ch"], p["dev"].upper()))
        assert all(row[1 + column] is None for row in plots["rows"] if row[0] == p["tau"]), p
    assert plots["guides"] == 5


def test_page_explains_its_plots_and_saves_them(recording, older_recording, tmp_path):
    devs = ["adev", "oadev", "mdev", "tdev"]
    proc, url = start_monitor(recording, "--nominal", str(NOMINAL), "--dev", ",".join(devs),
                              "--compare", str(older_recording), "--allow-commands")
    shots = Path(os.environ.get("VQ_MONITOR_SCREENSHOT") or tmp_path / "monitor.png")
    try:
        with contextlib.closing(pages_at_each_size(url, tmp_path, "downloads")) as pages:
            for driver, downloads, width, height in pages:
                wait_for(driver, "const m = window.vqMonitor; return m && m.state && m.state.ended && m.updates > 1 &&"
                                 " Object.keys(m.compares).length > 0", "the end of the replay and the run to compare")
                plots = driver.execute_script(PLOTS_JS)
                check_plots(plots, devs)
                assert plots["traces"]["1"]["ylabel"] == "y (dimensionless)"
                driver.find_element("css selector", "input[name=view][value=x]").click()
                assert driver.execute_script("return window.vqMonitor.charts[1].getOption('ylabel')") == "time error x (s)"
                driver.find_element("css selector", "input[name=view][value=y]").click()

                # The saved run beside the live one: its curves are the tool's analysis of that file.
                from selenium.webdriver.support.ui import Select
                Select(driver.find_element("id", "compare")).select_by_visible_text(older_recording.name)
                plots = driver.execute_script(PLOTS_JS)
                check_plots(plots, devs)
                tool = stability_table(older_recording, 1, "oadev")["oadev"]
                column = [s["label"] for s in plots["series"]].index(older_recording.name + ": ch1 OADEV")
                shown = {round(row[0], 9): row[1 + column][1] for row in plots["rows"] if row[1 + column]}
                assert shown and all(abs(v - tool[tau]) <= 1e-5 * tool[tau] for tau, v in shown.items()), (shown, tool)

                shot = shots.with_name("%s-%dx%d.png" % (shots.stem, width, height))
                driver.save_screenshot(str(shot))
                driver.execute_script("document.getElementById('channelTable').scrollIntoView()")
                driver.save_screenshot(str(shot.with_name(shot.stem + "-traces.png")))
                driver.execute_script("window.scrollTo(0, 0)")

                # Saving: the plots as one PNG, the table as CSV with every row the page prints.
                driver.find_element("id", "savePng").click()
                png = downloaded(downloads, ".png")
                png_width, png_height = png_size(png)
                assert png_width >= width * 0.8 and png_height > 600, (png_width, png_height)
                shutil.copy(png, shot.with_name(shot.stem + "-saved.png"))
                driver.find_element("id", "saveCsv").click()
                rows = list(csv.DictReader(downloaded(downloads, ".csv").open()))
                printed = driver.execute_script("return window.vqMonitor.printed")
                assert len(rows) == sum(len(v) for d in printed.values() for v in d.values())
                live_tool = stability_table(recording, 2, "mdev")["mdev"]
                saved = {round(float(r["tau"]), 9): float(r["dev"]) for r in rows
                         if r["channel"] == "2" and r["deviation"] == "mdev"}
                assert saved.keys() == live_tool.keys() and all(
                    abs(v - live_tool[tau]) <= 1e-5 * live_tool[tau] for tau, v in saved.items())

                # A saved table is a run to compare with too.
                csv_file = next(Path(downloads).glob("*.csv"))
                driver.find_element("id", "compareFile").send_keys(str(csv_file))
                wait_for(driver, "return window.vqMonitor.compare === %s" % json.dumps(csv_file.name), "the loaded table")
                plots = driver.execute_script(PLOTS_JS)
                column = [s["label"] for s in plots["series"]].index(csv_file.name + ": ch2 MDEV")
                shown = {round(row[0], 9): row[1 + column][1] for row in plots["rows"] if row[1 + column]}
                assert shown == {tau: v for tau, v in saved.items() if tau in shown} and len(shown) >= len(saved) - 1

                # The page's own command form gets past the origin and token checks.
                driver.find_element("id", "commandHex").send_keys("23")
                driver.find_element("css selector", "#command button").click()
                result = wait_for(driver, "return document.getElementById('commandResult').textContent", "a command's result")
                assert "own page" not in result and "token" not in result, result
    finally:
        stop(proc)


def write_opposed_recording(path, seconds=20):
    """Two channels whose noise is the same with opposite signs: against the card's
    reference that makes the reference's variance come out negative in the classic hat,
    var(ref) = (var(1) + var(2) - var(1 - 2)) / 2 = -var(noise)."""
    rng = random.Random(5)
    lines = ["7001; V+Q test card 2 channels", "7020; $0300"]
    base = 0.0
    for i in range(int(seconds / TAU0)):
        if i % 100 == 0:
            lines.append("7015; %d" % (i // 100))
        base += NOMINAL * TAU0
        common = rng.gauss(0, 5e-3)
        fields = ["%25.11f" % (base + common + rng.gauss(0, 1e-4)), "%25.11f" % (base - common + rng.gauss(0, 1e-4))]
        lines.append("0300;" + ";".join(fields))
    path.write_text("\r\n".join(lines) + "\r\n")


def hat_table(path, channels, dev, method="classic"):
    out = subprocess.run([VQTOOL, "stability", str(path), "--hat", ",".join(map(str, channels)), "--nominal",
                          str(NOMINAL), "--dev", dev, "--hat-method", method, "--csv"],
                         capture_output=True, text=True, timeout=120, check=True)
    rows = {}
    for r in csv.DictReader(out.stdout.splitlines()):
        rows.setdefault(r["clock"], {})[round(float(r["tau"]), 9)] = (float(r["dev"]), r["negative"] == "1")
    return rows


# What the page shows of its clocks and spectra, read from the page.
VIEWS_JS = PAGE_JS + """
return {
  hat: m.hat, hatSeries: m.hatSeries, hatNegative: m.hatNegative, hatRows: m.hatRows, hatGuides: m.hatGuides.length,
  hatLegend: legend('hatLegend'), hatTexts: m.hatChart ? texts(m.hatChart) : [],
  hatLabel: m.hatChart ? m.hatChart.getOption('ylabel') : null, hatText: document.getElementById('hatText').textContent,
  hatTable: document.getElementById('hatTable').textContent,
  psdSeries: m.psdSeries, psdGuides: m.psdGuides.length, psdLegend: legend('psdLegend'),
  psdTexts: m.psdChart ? texts(m.psdChart) : [], psdRows: m.psdChart ? m.psdChart.numRows() : 0,
  psdLabel: m.psdChart ? m.psdChart.getOption('ylabel') : null, psdLog: m.psdChart ? m.psdChart.getOptionForAxis('logscale', 'y') : null,
  traceColors: Object.fromEntries(Object.entries(m.charts).map(([ch, g]) => [ch, g.getColors()[0]])),
};
"""


def views_ready(driver):
    wait_for(driver, "const m = window.vqMonitor; return !!(m && m.state && m.state.ended && m.hat && m.hat.ended &&"
                     " m.hat.methods && m.spectra && m.spectra.channels && m.hatChart && m.psdChart)",
             "the clocks and the spectra of the whole replay")
    return driver.execute_script(VIEWS_JS)


def check_hat(views, channels, tool):
    """The clocks' plot: a curve per clock in its channel's colour (the reference black),
    named in the legend, with units; its values those of vqtool stability --hat."""
    legend = {item["label"]: item for item in views["hatLegend"]}
    clocks = [str(c) for c in channels] + [None]
    assert [c["clock"] if c["clock"] is None else str(c["clock"]) for c in views["hatSeries"]] == clocks
    for s in views["hatSeries"]:
        assert legend[s["label"]]["color"] == s["color"], s
        want = "#000000" if s["clock"] is None else views["traceColors"][str(s["clock"])]
        assert s["color"] == want, ("clock in another colour than its channel", s)
    assert "dimensionless" in views["hatLabel"] and "OADEV" in views["hatLabel"], views["hatLabel"]
    assert views["hatGuides"] == 5
    assert not overlapping(views["hatTexts"]), overlapping(views["hatTexts"])
    assert not overlapping(views["hatLegend"]), overlapping(views["hatLegend"])
    # Every clock's value as the tool prints it, to the page's digits.
    perClock = views["hat"]["methods"]["classic"]["oadev"]
    for i, clock in enumerate(clocks):
        name = "reference" if clock is None else "channel " + clock
        shown = {round(p["tau"], 9): p["dev"] for p in perClock[i]}
        assert shown.keys() == tool[name].keys(), (name, shown.keys(), tool[name].keys())
        for tau, value in shown.items():
            assert abs(value - tool[name][tau][0]) <= 1e-5 * abs(tool[name][tau][0]), (name, tau, value, tool[name][tau])


def check_spectra(driver, channels):
    """Each quantity of the phase-noise plot: a curve per channel in its colour, in the
    legend, with its unit, log-log (L(f) in dB), and the slope guides of the noises."""
    for quantity, unit, log in (("sy", "1/Hz", True), ("sphi", "rad²/Hz", True), ("L", "dBc/Hz", False)):
        driver.find_element("css selector", "input[name=psdQuantity][value=%s]" % quantity).click()
        views = driver.execute_script(VIEWS_JS)
        assert unit in views["psdLabel"], (quantity, views["psdLabel"])
        assert views["psdLog"] == log, quantity
        assert [s["ch"] for s in views["psdSeries"]] == [str(c) for c in channels]
        legend = {item["label"]: item for item in views["psdLegend"]}
        for s in views["psdSeries"]:
            assert legend[s["label"]]["color"] == s["color"] == views["traceColors"][s["ch"]], s
        assert views["psdRows"] > 20, "too few points in the spectra"
        assert views["psdGuides"] == 5
        assert not overlapping(views["psdTexts"]), (quantity, overlapping(views["psdTexts"]))


def test_clocks_and_phase_noise_views_explain_and_save_themselves(recording, tmp_path):
    tool = hat_table(recording, range(1, CHANNELS + 1), "oadev")
    proc, url = start_monitor(recording, "--nominal", str(NOMINAL), "--dev", "oadev,mdev")
    shots = Path(os.environ.get("VQ_MONITOR_SCREENSHOT") or tmp_path / "monitor.png")
    try:
        with contextlib.closing(pages_at_each_size(url, tmp_path, "views")) as pages:
            for driver, downloads, width, height in pages:
                views = views_ready(driver)
                check_hat(views, range(1, CHANNELS + 1), tool)
                # The other estimator: other values, said so.
                driver.find_element("css selector", "input[name=hatMethod][value=groslambert]").click()
                views = driver.execute_script(VIEWS_JS)
                assert "Groslambert" in views["hatText"], views["hatText"]
                assert len(views["hatSeries"]) == CHANNELS + 1
                check_spectra(driver, range(1, CHANNELS + 1))

                driver.execute_script("document.getElementById('hatSection').scrollIntoView()")
                driver.save_screenshot(str(shots.with_name("%s-hat-%dx%d.png" % (shots.stem, width, height))))
                driver.execute_script("document.getElementById('psdSection').scrollIntoView()")
                driver.save_screenshot(str(shots.with_name("%s-psd-%dx%d.png" % (shots.stem, width, height))))

                # Saving: the clocks as vqtool stability --hat --csv writes them, the spectra as
                # vqtool psd --csv names them, and both plots in the page's PNG.
                driver.find_element("id", "saveHatCsv").click()
                rows = list(csv.DictReader(downloaded(downloads, ".csv").open()))
                hat = views["hat"]["methods"]
                assert len(rows) == sum(len(points) for byDev in hat.values() for perClock in byDev.values()
                                        for points in perClock)
                saved = {round(float(r["tau"]), 9): float(r["dev"]) for r in rows
                         if r["method"] == "classic" and r["deviation"] == "oadev" and r["clock"] == "reference"}
                assert saved == pytest.approx({tau: v[0] for tau, v in tool["reference"].items()}, rel=1e-5)
                next(Path(downloads).glob("*.csv")).unlink()
                driver.find_element("id", "savePsdCsv").click()
                spectra = list(csv.DictReader(downloaded(downloads, ".csv").open()))
                assert {r["channel"] for r in spectra} == {str(c) for c in range(1, CHANNELS + 1)}
                assert set(spectra[0]) == {"channel", "f", "sy", "sphi", "L"}
                driver.find_element("id", "savePng").click()
                png_width, png_height = png_size(downloaded(downloads, ".png"))
                assert png_height > 1500, "the saved plots lack the clocks or the spectra: %d px high" % png_height
                # Where the build has no FFT library the server says so instead of a spectrum,
                # and the page shows its words in place of the plot.
                driver.execute_script("vqMonitor.spectra = {text: 'no FFT library in this build'}; drawPsd();")
                assert driver.execute_script("return document.getElementById('psdText').textContent") == \
                    "no FFT library in this build"
                assert not driver.find_element("id", "psd").is_displayed()
    finally:
        stop(proc)


def test_a_negative_clock_variance_is_marked_not_clipped(tmp_path):
    path = tmp_path / "opposed_VQ_ReportData.txt"
    write_opposed_recording(path)
    tool = hat_table(path, [1, 2], "oadev")
    assert all(negative for _, negative in tool["reference"].values()), "the fixture no longer makes one"
    proc, url = start_monitor(path, "--nominal", str(NOMINAL), "--dev", "oadev")
    driver = chromium()
    try:
        driver.set_window_size(1400, 1000)
        driver.get(url)
        views = views_ready(driver)
        marked = {round(m["tau"], 9) for m in views["hatNegative"] if m["clock"] is None}
        assert marked == set(tool["reference"]), (marked, tool["reference"])
        for m in views["hatNegative"]:
            assert m["value"] == pytest.approx(abs(tool["reference"][round(m["tau"], 9)][0]), rel=1e-5)
        # Marked, named in the legend and the table, and never drawn as a curve's value.
        assert any(item["marker"] == "triangle" and "negative variance" in item["label"]
                   for item in views["hatLegend"]), views["hatLegend"]
        assert "negative variance" in views["hatTable"]
        assert all(s["clock"] is not None for s in views["hatSeries"]), "a negative variance drawn as a curve"
        driver.execute_script("document.getElementById('hatSection').scrollIntoView()")
        shots = Path(os.environ.get("VQ_MONITOR_SCREENSHOT") or tmp_path / "monitor.png")
        driver.save_screenshot(str(shots.with_name(shots.stem + "-hat-negative.png")))
    finally:
        driver.quit()
        stop(proc)


def write_columns(path, n=3000, gap_at=1500, seed=3):
    """Phase in seconds with MJD tags, one reading a second, and a missing reading."""
    rng = random.Random(seed)
    x, lines = 0.0, ["# time error, s"]
    for i in range(n):
        x += rng.gauss(0, 1e-11)
        value = float("nan") if i == gap_at else x + rng.gauss(0, 1e-12)
        lines.append("%.9f %.15e" % (60000.0 + i / 86400.0, value))
    path.write_text("\n".join(lines) + "\n")


def finished_state(url, api, deadline_s=60):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        status, body = request(url + api)
        assert status == 200, (api, status, body)
        state = json.loads(body)
        if state["ended"]:
            return state
        time.sleep(0.2)
    raise AssertionError("%s never ended" % api)


# A lab's column file is a source of its own and a run to compare with: the page shows the
# deviations the tool works out of the same file, and its clock is the file's MJD.
@pytest.mark.parametrize("as_compare", [False, True], ids=["source", "compare"])
def test_a_column_file_is_shown_as_the_tool_analyses_it(recording, tmp_path, as_compare):
    columns = tmp_path / "clock.dat"
    write_columns(columns)
    if as_compare:
        proc, url = start_monitor(recording, "--nominal", str(NOMINAL), "--compare", str(columns),
                                  "--compare-data", "phase")
    else:
        proc, url = start_monitor(columns, "--data", "phase")
    try:
        state = finished_state(url, "api/compare" if as_compare else "api/state")
    finally:
        stop(proc)
    assert state["tau0"] == 1.0
    assert state["clock"]["utcMs"] == (60000 - 40587) * 86400000
    shown = {p["tau"]: p["dev"] for p in state["channels"]["1"]["sigma"]["oadev"]}
    out = subprocess.run([VQTOOL, "stability", str(columns), "--data", "phase", "--dev", "oadev", "--csv"],
                         capture_output=True, text=True, timeout=120, check=True)
    tool = {float(r["tau"]): float(r["dev"]) for r in csv.DictReader(out.stdout.splitlines())}
    assert set(shown) == set(tool)
    for tau, dev in tool.items():
        assert math.isclose(shown[tau], dev, rel_tol=1e-5), (tau, shown[tau], dev)


@pytest.mark.parametrize("options, says", [
    (["--data", "phase", "--cmd", "01"], "a column file takes no commands"),
    (["--tau0", "1"], "--tau0 and --tags are for column files"),
    (["--compare-data", "freq"], "the --compare FILE, which is missing"),
])
def test_column_file_options_that_do_not_go_together_are_refused(tmp_path, options, says):
    columns = tmp_path / "clock.dat"
    write_columns(columns, n=10)
    out = subprocess.run([VQTOOL, "monitor", str(columns), "--port", "0", *options],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 2 and says in out.stderr, (out.returncode, out.stderr)


def test_a_bad_column_file_names_its_line(tmp_path):
    columns = tmp_path / "clock.dat"
    columns.write_text("1.0e-9\n2.0e-9\nnot a number\n")
    out = subprocess.run([VQTOOL, "monitor", str(columns), "--data", "phase", "--tau0", "1", "--port", "0"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 1 and "line 3" in out.stderr, (out.returncode, out.stderr)
