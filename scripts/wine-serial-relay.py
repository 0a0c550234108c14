#!/usr/bin/python3
"""Serial lines for Windows test programs under Wine.

A Windows program cannot make a Linux pseudo-terminal, yet Wine opens \\\\.\\COM<n> as whatever
$WINEPREFIX/dosdevices/com<n> links to. This relay makes the pseudo-terminals: a test program's
emulated card connects to it over TCP, asks for a line, and gets a COM port whose other end is
that connection, so the DLL under test talks to the card through Wine's serial functions.

Protocol, one TCP connection a line:
  client -> relay   "OPEN\\n" or "OPEN <n>\\n" (that COM number again, as a card that comes back),
                    then the card's bytes as they are;
  relay -> client   "COM<n>\\n" or "ERR <reason>\\n", then frames: b"D" + 2-byte big-endian length +
                    bytes the program wrote to the port, or b"S" + one byte, 1 while the port is
                    open in some program and 0 while it is not.
Closing the connection closes the line, as an unplugged adapter would.

What Wine 8 does with it: CreateFile, GetCommState, SetCommState, SetCommTimeouts, WriteFile and
ReadFile on \\\\.\\COM<n> work against the terminal; QueryDosDevice does not know such a port (the
library then opens it to see that it is there); EscapeCommFunction answers ERROR_NOT_SUPPORTED, as
for a port without modem lines. A terminal whose other end is gone reads as silence, never as an
error (only writes fail), so a vanished line cannot be seen there and the tests of it skip.

Usage: wine-serial-relay.py PORTFILE   (the prefix from WINEPREFIX; prints nothing, writes the
TCP port it listens on to PORTFILE once it listens; runs until it is ended by a signal)
"""

import os
import select
import socket
import struct
import sys
import termios
import threading
import tty

FIRST_COM = 5
LAST_COM = 64
FRAME_DATA = 0xFFFF

lock = threading.Lock()
in_use = set()  # COM numbers handed out, guarded by lock


def dosdevice(number):
    return os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % number)


def take_number(wanted):
    with lock:
        candidates = [wanted] if wanted else range(FIRST_COM, LAST_COM + 1)
        for n in candidates:
            # A port the prefix maps already (Wine links the system's own serial ports) is not ours.
            if n not in in_use and FIRST_COM <= n <= LAST_COM and not os.path.lexists(dosdevice(n)):
                in_use.add(n)
                return n
    return None


def peer_connected(master):
    # A pseudo-terminal's controlling side hangs up while no program holds the other side.
    p = select.poll()
    p.register(master, select.POLLOUT)
    return not any(ev & select.POLLHUP for _, ev in p.poll(0))


def serve(conn):
    master = None
    number = None
    try:
        request = b""
        while not request.endswith(b"\n") and len(request) < 64:
            chunk = conn.recv(1)
            if not chunk:
                return
            request += chunk
        words = request.decode("ascii", "replace").split()
        wanted = int(words[1]) if len(words) > 1 and words[1].isdigit() else None
        number = take_number(wanted)
        if words[:1] != ["OPEN"] or number is None:
            conn.sendall(b"ERR no free COM port\n")
            return
        master, slave = os.openpty()
        tty.setraw(slave, termios.TCSANOW)
        name = os.ttyname(slave)
        os.close(slave)
        os.symlink(name, dosdevice(number))
        os.set_blocking(master, False)
        conn.setblocking(False)
        conn.sendall(b"COM%d\n" % number)
        relay(conn, master)
    finally:
        if master is not None:
            os.close(master)
        if number is not None:
            try:
                os.unlink(dosdevice(number))
            except OSError:
                pass
            with lock:
                in_use.discard(number)
        conn.close()


def relay(conn, master):
    state = None
    to_port = b""
    to_card = b""
    while True:
        connected = peer_connected(master)
        if connected != state:
            state = connected
            to_card += b"S" + bytes([1 if connected else 0])
        readers = [conn] + ([master] if connected else [])
        writers = ([conn] if to_card else []) + ([master] if connected and to_port else [])
        # Without a program on the port the controlling side reports a hang-up at once; the
        # short time-out is then what paces the loop.
        readable, writable, _ = select.select(readers, writers, [], 0.005)
        if conn in readable:
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                data = None
            if data == b"":
                return
            if data and connected:
                to_port += data
        if master in readable:
            try:
                data = os.read(master, FRAME_DATA)
            except (BlockingIOError, OSError):
                data = b""
            if data:
                to_card += b"D" + struct.pack(">H", len(data)) + data
        if conn in writable and to_card:
            try:
                to_card = to_card[conn.send(to_card):]
            except BlockingIOError:
                pass
        if master in writable and to_port:
            try:
                to_port = to_port[os.write(master, to_port):]
            except (BlockingIOError, OSError):
                pass
        if not connected:
            to_port = b""  # written while no program held the port: lost, as on a real line


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
