"""python3 -m vq: version, stream and send, with the options and output of vqtool."""

import argparse
import re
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
    try:
        while True:
            elapsed = time.monotonic() - start
            if (args.seconds is not None and elapsed >= args.seconds) or (
                    args.count is not None and delivered >= args.count):
                break
            for i, (at, command) in enumerate(commands):
                if not sent[i] and elapsed >= at:
                    sent[i] = True
                    _send(src, command)
            try:
                if args.records:
                    raw = src.read_record()
                    if raw is not None:
                        print(format_record(raw))
                    got = raw is not None
                else:
                    report = src.read()
                    if report is not None:
                        print(report.line)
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
    except (KeyboardInterrupt, BrokenPipeError):
        pass
    finally:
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


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vq", description="VQ_Library_64 from Python")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("version", help="print the library version").set_defaults(run=cmd_version)
    stream = sub.add_parser("stream", help="open a connection (default DemoData) and print its reports")
    stream.add_argument("connection", nargs="*", help="connection string (default DemoData)")
    stream.add_argument("--count", type=int, help="stop after N reports")
    stream.add_argument("--seconds", type=float, help="stop after S seconds")
    stream.add_argument("--cmd", type=_hex_bytes, action="append", default=[],
                        help="send a command right after opening (repeatable)")
    stream.add_argument("--at", type=_timed_command, action="append", default=[], metavar="S:HEX",
                        help="send a command S seconds after opening (repeatable)")
    stream.add_argument("--records", action="store_true", help="print decoded 512-byte records instead of lines")
    stream.set_defaults(run=cmd_stream)
    send = sub.add_parser("send", help="open, send each command, print the library's answer")
    send.add_argument("connection")
    send.add_argument("commands", nargs="+", metavar="HEX")
    send.set_defaults(run=cmd_send)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except OSError as exc:  # the library could not be found or loaded
        print("vq: %s" % exc, file=sys.stderr)
        return 3


if __name__ == "__main__":
    sys.exit(main())
