#!/usr/bin/env python3
"""Benchmark of 'usbbridge ui' against its simulated boards, side by side in one run:

  1. a register read through the API (POST /api/get) on one kept-alive connection,
     as the page's browser makes it, and with a new connection each, against the
     same library call (_DebugRead of one byte) made by this program through
     libusbbridge.so, in alternating batches;
  2. the live log: records a second that reach a listener of /api/events while the
     API reads an EEPROM as fast as it can, once with a listener that keeps up and
     once with one that stopped reading, with the count the server dropped;
  3. the Bus traffic view's stream: messages a second that reach a listener while
     four programs read a register on the board as fast as they can, and the board's
     rate with a listener that stopped reading;
  4. the page's first load: the bytes of index.html, its style sheet and every module
     it imports.

  unshare -n sh -c 'ip link set lo up && exec python3 bench/ui/bench_ui.py build/linux'
"""
import ctypes
import http.client
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/linux"
TOOL = os.path.join(BUILD, "tools", "usbbridge")
LIBRARY = os.path.join(BUILD, "library", "libusbbridge.so")
ROUNDS, BATCH = 10, 200


def start():
    # At the default address, which this program's own library finds.
    p = subprocess.Popen([TOOL, "--namespace", "@usbbridge", "--simulate=24c512:0x50,regs:0x20",
                          "ui", "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.match(r"http://127\.0\.0\.1:(\d+)/\?token=(\w+)", p.stdout.readline())
    return p, int(m.group(1)), m.group(2)


def post(port, token, verb, body, conn=None):
    """One API call: on conn, kept open, or on a connection of its own."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", f"/api/{verb}", json.dumps(body),
                 {"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}",
                  "X-Usbbridge-Token": token})
    r = conn.getresponse()
    data = r.read()
    if own:
        conn.close()
    assert r.status == 200, data
    return data


def register_reads(port, token):
    lib = ctypes.CDLL(LIBRARY)
    lib._Initialize()
    buf = (ctypes.c_uint8 * 1)()
    direct, kept, fresh = [], [], []
    conn = http.client.HTTPConnection("127.0.0.1", port)
    body = {"args": ["0x20", 0]}
    for _ in range(ROUNDS):
        t = time.perf_counter()
        for _ in range(BATCH):
            assert lib._DebugRead(0x20, 0, buf, 1, 400, 0, 0) == 1
        direct.append((time.perf_counter() - t) / BATCH)
        t = time.perf_counter()
        for _ in range(BATCH):
            post(port, token, "get", body, conn)
        kept.append((time.perf_counter() - t) / BATCH)
        t = time.perf_counter()
        for _ in range(BATCH):
            post(port, token, "get", body)
        fresh.append((time.perf_counter() - t) / BATCH)
    conn.close()
    lib._ReleaseDevice(0)
    d, k, f = (statistics.median(x) for x in (direct, kept, fresh))
    print(f"register read: library call {d * 1e6:.1f} us, API kept alive {k * 1e6:.1f} us "
          f"(API / library = {k / d:.1f}), API new connection each {f * 1e6:.1f} us "
          f"(API / library = {f / d:.1f})")


def info(port, token):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/api/info", headers={"Host": f"127.0.0.1:{port}",
                                              "X-Usbbridge-Token": token})
    return json.loads(conn.getresponse().read())


def live_log(port, token, delay):
    """Records the live log published a second while the API reads the 24c512 over and
    over, and what the server dropped for a listener (one that stops reading: delay
    None)."""
    # A small receive buffer, so that what the listener has not read stays with the
    # server rather than in the socket.
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.connect(("127.0.0.1", port))
    listener.sendall(f"GET /api/events HTTP/1.1\r\nX-Usbbridge-Token: {token}\r\n"
                     f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
    stop = threading.Event()

    def read():
        while not stop.is_set() and delay is not None and listener.recv(65536):
            pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(0.2)
    before = info(port, token)
    t = time.perf_counter()
    while time.perf_counter() - t < 6.0:
        post(port, token, "dump", {"args": ["0x50"], "options": {"addr16": True,
                                                                 "range": "0-0xffff"}})
    seconds = time.perf_counter() - t
    after = info(port, token)
    stop.set()
    listener.close()
    what = "a listener that keeps up" if delay is not None else "a listener that stopped reading"
    records = after["log_records"] - before["log_records"]
    dropped = after["dropped_events"] - before["dropped_events"]
    print(f"live log, {what}: {records / seconds:.0f} records/s published, {dropped} dropped")


# A program of its own on the board: its library reads a register for 5 s.
PRODUCER = """
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
lib._Initialize()
buf = (ctypes.c_uint8 * 1)()
reads, t = 0, time.perf_counter()
while time.perf_counter() - t < 5.0:
    for _ in range(100):
        assert lib._DebugRead(0x20, 0, buf, 1, 400, 0, 0) == 1
    reads += 100
lib._ReleaseDevice(0)
print(reads)
"""
PRODUCERS = 4


def bus_stream(port, token, reading):
    """The Bus traffic view's stream: PRODUCERS programs read a register (two bus
    messages each) as fast as they can for 5 s while a listener of /api/events reads
    the bus events (reading) or has stopped reading; the messages a second that reached
    it, those lost (by the service's queue or the ui's event hub), and the reads a
    second the board made meanwhile."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.connect(("127.0.0.1", port))
    listener.sendall(f"GET /api/events HTTP/1.1\r\nX-Usbbridge-Token: {token}\r\n"
                     f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
    counts = {"messages": 0, "dropped": 0}
    done = threading.Event()

    def read():
        text = b""
        while reading and not done.is_set():
            chunk = listener.recv(1 << 20)
            if not chunk:
                return
            text += chunk
            *events, text = text.split(b"\n\n")
            for event in events:
                if b"event: bus\n" not in event:
                    continue
                data = json.loads(event.split(b"data: ", 1)[1])
                for m in data["messages"]:
                    if "dropped" in m:
                        counts["dropped"] += m["dropped"]
                    else:
                        counts["messages"] += 1

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    before = info(port, token)
    t = time.perf_counter()
    producers = [subprocess.Popen([sys.executable, "-c", PRODUCER, LIBRARY],
                                  stdout=subprocess.PIPE, text=True)
                 for _ in range(PRODUCERS)]
    reads = sum(int(p.communicate()[0]) for p in producers)
    seconds = time.perf_counter() - t
    sent = 2 * reads
    if reading:
        # What is still on its way: the count settles once every message arrived or
        # was counted lost.
        deadline = time.perf_counter() + 30
        while (counts["messages"] + counts["dropped"] < sent
               and info(port, token)["dropped_events"] == before["dropped_events"]
               and time.perf_counter() < deadline):
            time.sleep(0.05)
    done.set()
    hub_dropped = info(port, token)["dropped_events"] - before["dropped_events"]
    listener.close()
    if reading:
        print(f"bus stream, a page that reads: {sent / seconds:.0f} messages/s on the bus, "
              f"{counts['messages']} of {sent} arrived, {counts['dropped']} lost by the "
              f"service's queue, {hub_dropped} events dropped by the ui")
    else:
        print(f"bus stream, a page that stopped reading: {sent / seconds:.0f} messages/s on "
              f"the bus ({reads / seconds:.0f} reads/s), {hub_dropped} events dropped by the ui")


def first_load(port, token):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    total, seen, queue = 0, set(), ["/index.html"]
    while queue:
        path = queue.pop()
        if path in seen:
            continue
        seen.add(path)
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", f"{path}?token={token}", headers={"Host": f"127.0.0.1:{port}"})
        r = conn.getresponse()
        body = r.read().decode()
        total += len(body.encode())
        for ref in re.findall(r'(?:href|src)="(/[^"]+)"|from \'\./([^\']+)\'', body):
            queue.append(ref[0] or "/js/" + ref[1])
    print(f"first load: {len(seen)} files, {total} bytes ({total / 1024:.1f} KiB)")


def main():
    p, port, token = start()
    try:
        register_reads(port, token)
        live_log(port, token, 0)
        live_log(port, token, None)
        bus_stream(port, token, True)
        bus_stream(port, token, False)
        first_load(port, token)
    finally:
        p.send_signal(signal.SIGINT)
        p.wait(30)


if __name__ == "__main__":
    main()
