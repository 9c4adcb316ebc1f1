#!/usr/bin/env python3
"""Benchmark of the Python binding: board.read against _DebugRead called from C, side
by side in one run, against the same usbbridged.

Starts simulated boards (usbbridge.simulator.Simulator; it takes the fixed service
address, so run it where no usbbridged runs, e.g. under `unshare -n` as root), opens the
bridge, loads the C loop (libusbbridge_bench_loop.so, which calls _DebugRead from C on
the same library, board and connection), then alternates rounds: C makes N reads, then
Python makes N reads through board.read. Prints the median time per read of each side
and their ratio, for a 1-byte read and a 65535-byte read.

    unshare -n python3 python/bench/bench_read.py --loop build/linux/python/libusbbridge_bench_loop.so

The library and usbbridged are found as usual (USBBRIDGE_LIBRARY, USBBRIDGED).
"""

import argparse
import os
import statistics
import ctypes
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import usbbridge  # noqa: E402
from usbbridge.simulator import Simulator  # noqa: E402

CASES = [("1-byte read", 1, "small"), ("64 KiB read (65535 bytes)", 65535, "large")]


def c_round(loop, slot, count, iterations):
    elapsed = loop(0x50, count, iterations, slot)
    if elapsed < 0:
        raise SystemExit("_DebugRead failed in the C loop with code %d" % elapsed)
    return elapsed / iterations


def python_round(board, count, iterations):
    read = board.read
    start = time.perf_counter_ns()
    for _ in range(iterations):
        read(0x50, 0x00, count)
    return (time.perf_counter_ns() - start) / iterations


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--loop", default=os.environ.get("USBBRIDGE_BENCH_LOOP", ""),
                        help="libusbbridge_bench_loop.so, the C side")
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--small", type=int, default=2000, help="1-byte reads per round")
    parser.add_argument("--large", type=int, default=10, help="64 KiB reads per round")
    args = parser.parse_args()

    if not args.loop:
        parser.error("give --loop (or USBBRIDGE_BENCH_LOOP): libusbbridge_bench_loop.so")
    with Simulator(boards=["eeprom8:0x50"]), usbbridge.open() as bridge:
        board = bridge.boards[0]
        # The loop's own dependency resolves to the copy of the library already loaded.
        loop = ctypes.CDLL(os.path.abspath(args.loop)).bench_debugread
        loop.argtypes = [ctypes.c_uint8, ctypes.c_uint16, ctypes.c_int32, ctypes.c_int32]
        loop.restype = ctypes.c_int64
        print("Python %s, %d rounds, median time per read" % (sys.version.split()[0],
                                                               args.rounds))
        print("%-28s %12s %12s %8s" % ("case", "C (us)", "Python (us)", "ratio"))
        for name, count, size in CASES:
            iterations = getattr(args, size)
            c_round(loop, board.slot, count, iterations)  # warm both sides up
            python_round(board, count, iterations)
            c_times, py_times = [], []
            for _ in range(args.rounds):
                c_times.append(c_round(loop, board.slot, count, iterations))
                py_times.append(python_round(board, count, iterations))
            c_median = statistics.median(c_times)
            py_median = statistics.median(py_times)
            print("%-28s %12.2f %12.2f %7.3fx" % (name, c_median / 1000, py_median / 1000,
                                                  py_median / c_median))

if __name__ == "__main__":
    main()
