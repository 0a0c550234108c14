"""python3 -m vq: version, stream and send, with the options and output of vqtool; plot for
sigma-tau plots of a recording."""

import argparse
import os
import re
import signal
import struct
import sys
import time

from . import _records
from ._source import NOT_CONNECTED, Source, VQError


def _hex_bytes(text):
    digits = re.sub(r"[ ,:]", "", text)
    if not digits or len(digits) % 2 or not re.fullmatch(r"[0-9A-Fa-f]*", digits):
        raise argparse.ArgumentTypeError("not a command in hexadecimal: %s" % text)
    return bytes.fromhex(digits)


def _timed_command(text):
    seconds, sep, hexpart = text.partition(":")
    if not sep:
        raise argparse.ArgumentTypeError("--at wants SECONDS:HEX, got %s" % text)
    try:
        at = float(seconds)
    except ValueError:
        raise argparse.ArgumentTypeError("--at wants SECONDS:HEX, got %s" % text) from None
    return at, _hex_bytes(hexpart)


# The same names as vq.stability.DEVIATIONS, kept here so that stream and send run without numpy.
_DEVIATIONS = ("adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev",
               "mtotdev", "ttotdev", "htotdev", "theo1", "mtie", "tierms", "pdev")


def _deviation_list(text):
    """A comma list of deviations as vqtool takes it; "all" for every one."""
    if text.strip() == "all":
        return list(_DEVIATIONS)
    names = [n.strip() for n in text.split(",")]
    unknown = [n for n in names if n not in _DEVIATIONS]
    if unknown:
        raise argparse.ArgumentTypeError("unknown deviation %s; one or more of %s, or all"
                                         % (", ".join(repr(n) for n in unknown), ",".join(_DEVIATIONS)))
    return list(dict.fromkeys(names))


def format_record(raw):
    """One record in vqtool's --records form."""
    rtype, _, code, length, ms = struct.unpack_from("<BBHiQ", raw, 0)
    name = _records.TYPE_NAMES[rtype] if rtype < len(_records.TYPE_NAMES) else "?"
    out = "%s code=%04X ms=%d" % (name, code, ms)
    vals = _records.values(raw)
    if rtype == _records.RT_PHASE:
        out += "".join(" %d%+.9f" % (w, f) for w, f in vals)
    elif rtype == _records.RT_DOUBLE:
        out += "".join(" %.6f" % v for v in vals)
    elif rtype == _records.RT_INT32:
        out += "".join(" %08X" % (v & 0xFFFFFFFF) for v in vals)
    elif rtype in (_records.RT_ERROR, _records.RT_MESSAGE):
        out += ' "%s"' % vals.split(b"\0", 1)[0].decode("utf-8", "replace")  # as C's %.*s shows it
    return out


def _send(src, command):
    try:
        src.send(command)
        print("sent %s" % command.hex().upper(), file=sys.stderr)
        return True
    except VQError as exc:
        print("command %s refused (%d): %s" % (command.hex().upper(), exc.code, exc.message), file=sys.stderr)
        return False


def _open(connection):
    try:
        return Source(connection, index=0)
    except VQError as exc:
        print("vq: cannot open '%s': %s" % (connection, exc.message), file=sys.stderr)
        return None


def cmd_version(_args):
    from . import version
    print("VQ_Library_64 %s" % version())
    return 0


def cmd_stream(args):
    connection = " ".join(args.connection) if args.connection else "DemoData"
    commands = [(0.0, c) for c in args.cmd] + list(args.at)
    src = _open(connection)
    if src is None:
        return 1
    start = time.monotonic()
    sent = [False] * len(commands)
    delivered = 0
    exit_code = 0
    # A stop asked for is taken between two lines, never inside one and never between a
    # line and its count: the handlers only note it (an ignored signal stays ignored).
    stop = []
    previous = {}
    for number in (signal.SIGINT, getattr(signal, "SIGTERM", None)):
        if number is not None and signal.getsignal(number) not in (signal.SIG_IGN, None):
            previous[number] = signal.signal(number, lambda signum, _frame: stop.append(signum))
    try:
        while not stop:
            elapsed = time.monotonic() - start
            if (args.seconds is not None and elapsed >= args.seconds) or (
                    args.count is not None and delivered >= args.count):
                break
            for i, (at, command) in enumerate(commands):
                if not sent[i] and elapsed >= at:
                    sent[i] = True
                    _send(src, command)
            try:
                # One write per line: an interrupt comes between lines, never inside one.
                if args.records:
                    raw = src.read_record()
                    if raw is not None:
                        sys.stdout.write(format_record(raw) + "\n")
                    got = raw is not None
                else:
                    report = src.read()
                    if report is not None:
                        sys.stdout.write(report.line + "\n")
                    got = report is not None
            except VQError as exc:
                # 7: the replay reached its end or the device went away
                print("vq: read ended with result %d: %s" % (exc.code, exc.message), file=sys.stderr)
                exit_code = 0 if exc.code == NOT_CONNECTED else 1
                break
            if got:
                delivered += 1
            else:
                time.sleep(0.001)
        if stop:
            print("stopped after %d reports" % delivered, file=sys.stderr)
    except KeyboardInterrupt:
        print("stopped after %d reports" % delivered, file=sys.stderr)
    except BrokenPipeError:
        pass
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        try:
            sys.stdout.flush()
        except BrokenPipeError:
            pass
        src.close()
    return exit_code


def cmd_send(args):
    src = _open(args.connection)
    if src is None:
        return 1
    failures = 0
    with src:
        for text in args.commands:
            try:
                command = _hex_bytes(text)
            except argparse.ArgumentTypeError as exc:
                print(exc, file=sys.stderr)
                failures += 1
                continue
            if not _send(src, command):
                failures += 1
    return 0 if failures == 0 else 1


def _is_report_line_file(path):
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return False
    first = next((l.strip() for l in head.splitlines() if l.strip()), b"")
    return b"\0" not in head and re.match(rb"[0-9A-Fa-f]{4}", first) is not None


def _channel_count(lines):
    for line in lines:
        if re.match(r"[0-6][0-9A-Fa-f]{3};", line) or re.match(r"[89A-Ea-e][0-9A-Fa-f]{3};", line):
            return line.count(";")
    return 0


def _read_lines(source, seconds):
    """Every report line of a recording, or `seconds` of a live source."""
    lines = []
    src = _open(source)
    if src is None:
        return None
    with src:
        live = not src.is_file
        if live:
            seconds = 10.0 if seconds is None else seconds
            print("reading %g s of the live source" % seconds, file=sys.stderr)
        # Every line, stamps too: they give the measurements their times.
        for report in src.reports(timeout=2.0, seconds=seconds if live else None, kinds="all"):
            lines.append(report.line)
    return lines


def _channel_series(args, stability):
    """[(label, Series)] of the channels of a recording or live source, or of a column file
    (--data); None when nothing could be read (said on stderr)."""
    if args.data:
        try:
            s = stability.read_columns(args.recording, data_type=args.data, tau0=args.tau0, tags=args.tags)
        except (OSError, ValueError) as exc:
            print("vq: %s" % exc, file=sys.stderr)
            return None
        for note in s.notes:
            print(note, file=sys.stderr)
        return [(os.path.basename(args.recording), s)]
    if _is_report_line_file(args.recording):
        with open(args.recording, "rb") as f:
            head = [l.decode("latin-1") for l in f.read(1 << 16).splitlines()]
        lines, path = None, args.recording
    else:
        lines = _read_lines(args.recording, args.seconds)
        if lines is None:
            return None
        head, path = lines, None
    channels = args.channel or list(range(1, _channel_count(head) + 1))
    if not channels:
        print("vq: no measurements in %s" % args.recording, file=sys.stderr)
        return None
    out = []
    for ch in channels:
        s = stability.series(lines, channel=ch, nominal=args.nominal, path=path)
        for note in s.notes:
            print("channel %d: %s" % (ch, note), file=sys.stderr)
        out.append(("channel %d" % ch, s))
    return out


def cmd_plot(args):
    from . import plot, stability
    if args.data is None and (args.tau0 is not None or args.tags != "auto"):
        print("vq: --tau0 and --tags are for column files, with --data phase or --data freq", file=sys.stderr)
        return 2
    named = _channel_series(args, stability)
    if named is None:
        return 1
    results, series_list = [], []
    for name, s in named:
        if s.measurements < 3:
            print("%s: too few measurements" % name, file=sys.stderr)
            continue
        series_list.append(s)
        for dev in args.dev:
            label = name if len(args.dev) == 1 else "%s %s" % (name, dev)
            results.append((label, s.deviation(dev, args.factors, ci=args.ci, noise=args.noise)))
    if not results:
        return 1
    plot.sigma_tau(results, out=args.out, title="%s: %s" % (args.recording, ", ".join(args.dev)))
    print("plot written to %s" % args.out, file=sys.stderr)
    if args.time:
        plot.time_series(series_list, out=args.time, title=args.recording)
        print("plot written to %s" % args.time, file=sys.stderr)
    return 0


def cmd_plot_table(args):
    """The sigma-tau plot of a table as `vqtool stability --csv` writes it."""
    import csv
    from . import plot, stability
    rows = {}
    with open(args.table, newline="") as f:
        for row in csv.DictReader(f):
            rows.setdefault((row.get("channel", ""), row["deviation"]), []).append(row)
    # Several channels in one table: each curve says its channel.
    channels = {channel for channel, _ in rows}
    results = [(name if len(channels) == 1 else "channel %s %s" % (channel, name),
                stability.Result.from_columns(name, {k: [x[k] for x in rs] for k in rs[0]}))
               for (channel, name), rs in rows.items()]
    plot.sigma_tau(results, out=args.out, title=args.title)
    return 0


def cmd_plot_hat(args):
    """The clocks of a table as `vqtool stability --hat --csv` writes it: one deviation per
    figure (--dev, default the table's first)."""
    import csv
    import numpy as np
    from . import plot, stability
    clocks, name = {}, args.dev
    with open(args.table, newline="") as f:
        for row in csv.DictReader(f):
            name = name or row["deviation"]
            if row["deviation"] == name:
                clocks.setdefault(row["clock"], []).append(row)
    if not clocks:
        print("vq: no %s rows in %s" % (name or "clock", args.table), file=sys.stderr)
        return 1
    results = {}
    for clock, rows in clocks.items():
        r = stability.Result.from_columns(name, {k: [x[k] for x in rows] for k in rows[0]})
        r.negative = np.array([x["negative"] == "1" for x in rows])
        r.variances = np.array([float(x["variance"]) for x in rows])
        results[clock] = r
    plot.hat(results, out=args.out, title=args.title)
    return 0


def cmd_plot_psd(args):
    """The phase-noise plot of a table as `vqtool psd --csv` writes it."""
    import csv
    import types
    import numpy as np
    from . import plot, stability
    with open(args.table, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        print("vq: no spectrum in %s" % args.table, file=sys.stderr)
        return 1
    column = {k: np.array([float(r[k]) for r in rows]) for k in ("f", "sx", "sy", "sphi")}
    # The nominal frequency is what turns S_x into S_phi: (2 pi nu0)^2.
    nominal = float(np.median(np.sqrt(column["sphi"] / column["sx"]))) / (2 * np.pi)
    info = types.SimpleNamespace(segment=2 * len(rows), segments=0, used=0, skipped=0)
    tau0 = 1 / (2 * column["f"][-1])
    spectrum = stability.Spectrum(column["f"], column["sx"], column["sy"], tau0, "phase", nominal, info)
    plot.spectrum({args.label: spectrum}, out=args.out, title=args.title, quantity=args.quantity)
    return 0


def main(argv=None):
    from ._version import __version__
    parser = argparse.ArgumentParser(prog="python3 -m vq", description="VQ_Library_64 from Python")
    parser.add_argument("--version", action="version", version="vq %s" % __version__)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("version", help="print the library version").set_defaults(run=cmd_version)
    stream = sub.add_parser("stream", help="open a connection (default DemoData) and print its reports")
    stream.add_argument("connection", nargs="*", metavar="CONNECTION", help="connection string (default DemoData)")
    stream.add_argument("--count", type=int, metavar="N", help="stop after N reports")
    stream.add_argument("--seconds", type=float, metavar="S", help="stop after S seconds")
    stream.add_argument("--cmd", type=_hex_bytes, action="append", default=[], metavar="HEX",
                        help="send a command right after opening (repeatable)")
    stream.add_argument("--at", type=_timed_command, action="append", default=[], metavar="S:HEX",
                        help="send a command S seconds after opening (repeatable)")
    stream.add_argument("--records", action="store_true", help="print decoded 512-byte records instead of lines")
    stream.set_defaults(run=cmd_stream)
    send = sub.add_parser("send", help="open, send each command, print the library's answer")
    send.add_argument("connection", metavar="CONNECTION", help="what to open (quote it when it holds blanks)")
    send.add_argument("commands", nargs="+", metavar="HEX", help='commands in hexadecimal, e.g. 23 or "3F 0C"')
    send.set_defaults(run=cmd_send)
    plotp = sub.add_parser("plot", help="sigma-tau plot of the channels of a recording, a report-line file "
                                         "or a live source")
    plotp.add_argument("recording", help="a recording (.bin, _VQ_ReportData.txt) or a connection string (DemoData)")
    plotp.add_argument("--out", default="adev.png", metavar="PNG", help="the PNG to write (default adev.png)")
    plotp.add_argument("--channel", type=int, action="append", metavar="N", help="a channel (repeatable; default all)")
    plotp.add_argument("--dev", default=["oadev"], type=_deviation_list, metavar="LIST",
                       help="deviations, e.g. oadev,mdev,tdev, or all (default oadev)")
    plotp.add_argument("--factors", default="octave", choices=("octave", "decade", "all"),
                       help="averaging factors (default octave)")
    plotp.add_argument("--nominal", type=float, metavar="HZ", help="nominal frequency in Hz (default: estimated)")
    plotp.add_argument("--seconds", type=float, metavar="S", help="seconds to read from a live source (default 10)")
    plotp.add_argument("--time", metavar="PNG", help="also plot x(t) or y(t) of the channels into PNG")
    plotp.add_argument("--data", choices=("phase", "freq"),
                       help="RECORDING is a column file of phase (s) or fractional frequency values")
    plotp.add_argument("--tau0", type=float, metavar="S", help="a column file's interval (default: from its tags)")
    plotp.add_argument("--tags", default="auto", choices=("auto", "mjd", "seconds"),
                       help="a column file's time tags (default auto)")
    plotp.add_argument("--ci", type=float, default=0.682689492137086, metavar="LEVEL",
                       help="the error bars' two-sided confidence level (default 0.683)")
    plotp.add_argument("--noise", choices=("wpm", "fpm", "wfm", "ffm", "rwfm"),
                       help="the noise behind the error bars, instead of identifying it")
    plotp.set_defaults(run=cmd_plot)
    table = sub.add_parser("plot-table", help="sigma-tau plot of a `vqtool stability --csv` table")
    table.add_argument("table", metavar="CSV", help="the file `vqtool stability --csv` wrote")
    table.add_argument("--out", required=True, metavar="PNG", help="the PNG to write")
    table.add_argument("--title", help="the plot's title")
    table.set_defaults(run=cmd_plot_table)
    hat = sub.add_parser("plot-hat", help="the clocks of a `vqtool stability --hat --csv` table")
    hat.add_argument("table", metavar="CSV", help="the file `vqtool stability --hat --csv` wrote")
    hat.add_argument("--out", required=True, metavar="PNG", help="the PNG to write")
    hat.add_argument("--dev", help="the deviation to draw (default: the table's first)")
    hat.add_argument("--title", help="the plot's title")
    hat.set_defaults(run=cmd_plot_hat)
    psd = sub.add_parser("plot-psd", help="phase noise of a `vqtool psd --csv` table")
    psd.add_argument("table", metavar="CSV", help="the file `vqtool psd --csv` wrote")
    psd.add_argument("--out", required=True, metavar="PNG", help="the PNG to write")
    psd.add_argument("--quantity", default="L", choices=("L", "sphi", "sx", "sy"),
                     help="L(f) in dBc/Hz (default), S_phi, S_x or S_y")
    psd.add_argument("--label", default="spectrum", help="the legend's name for it")
    psd.add_argument("--title", help="the plot's title")
    psd.set_defaults(run=cmd_plot_psd)
    args = parser.parse_args(argv)
    if argv is None and hasattr(signal, "SIGTERM"):
        # A terminated stream stops as an interrupted one: flushed, on a whole line, with its count.
        signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        return args.run(args)
    except OSError as exc:  # the library could not be found or loaded
        print("vq: %s" % exc, file=sys.stderr)
        return 3


if __name__ == "__main__":
    sys.exit(main())
