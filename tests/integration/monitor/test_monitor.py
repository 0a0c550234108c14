"""vqtool monitor in a real browser (headless Chromium through Selenium) against a
replayed recording, and its server against requests a page should never be able to make.

ctest names the tool in VQTOOL; a screenshot goes to VQ_MONITOR_SCREENSHOT when set."""

import json
import math
import os
import random
import shutil
import subprocess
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


def request(url, data=None, headers=None, method=None):
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("monitor") / "card_VQ_ReportData.txt"
    write_recording(path)
    return path


def stability_table(path, channel):
    out = subprocess.run([VQTOOL, "stability", str(path), "--channel", str(channel), "--nominal", str(NOMINAL),
                          "--dev", "oadev,mdev", "--csv"], capture_output=True, text=True, timeout=120, check=True)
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


def chromium():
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
    return webdriver.Chrome(service=Service(driver_path), options=options)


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
        # A name that is not this computer's: another site pointing its name here.
        got, _ = request(url + "api/state", headers={"Host": "evil.example:" + port})
        assert got == 403
        got, body = request(url + "api/command", data=json.dumps({"hex": "23"}).encode(),
                            headers={"Content-Type": "application/json"})
        assert got == 403 and b"--allow-commands" in body
    finally:
        stop(proc)


def test_commands_from_the_page_reach_the_card_only_when_allowed():
    proc, url = start_monitor("DemoData", "--allow-commands")
    try:
        cases = [
            ({"hex": "23"}, "application/json", 200),
            ({"hex": "zz"}, "application/json", 400),
            ({"hex": "23"}, "text/plain", 415),  # what a form on another site could send
        ]
        for body, content_type, status in cases:
            got, text = request(url + "api/command", data=json.dumps(body).encode(),
                                headers={"Content-Type": content_type})
            assert got == status, (body, content_type, got, text)
    finally:
        stop(proc)
