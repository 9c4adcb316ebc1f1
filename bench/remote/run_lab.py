#!/usr/bin/env python3
"""Runs bench_remote against a lab of its own, as root in a network namespace of its own:

    unshare -n bench/remote/run_lab.py BUILD_DIR [--delay MS] [--cpu N] [BENCHMARK OPTIONS]

The lab (tests/e2e/remote/lab.py) runs sshd and a usbbridged with one default board in
a network namespace joined to this one by a veth pair, or with --delay by two VDE
switches and wirefilter delaying each frame by MS milliseconds each way. Here a second
usbbridged with the same board, and `usbbridge remote` to the lab. bench_remote runs
pinned to CPU N (default 1) with taskset, its local side against the local service,
its remote side through the link.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "remote"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--delay", type=int, default=None, help="link delay in ms, each way")
    parser.add_argument("--cpu", type=int, default=1)
    options, rest = parser.parse_known_args()
    build = os.path.abspath(options.build)
    os.environ["USBBRIDGE_TOOL"] = os.path.join(build, "tools", "usbbridge")
    os.environ["USBBRIDGED"] = os.path.join(build, "service", "usbbridged")
    import lab as lablib  # after the environment names the programs
    reason = lablib.skip_reason()
    if reason:
        sys.exit("run_lab.py: " + reason)
    board = ("--board", "default")
    # Room for every channel of the 8 clients and those still closing from the last run.
    lab = lablib.Lab(board, sshd_extra="MaxSessions 64\n", link_delay_ms=options.delay)
    local = None
    try:
        local = subprocess.Popen([lablib.SERVICE, "--clock", "frames", "--namespace",
                                  "@ubr-bench-local", *board], stdin=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        lablib.wait_for_line(local.stderr, "serving", "the local usbbridged")
        link, _ = lab.start_remote("--local", "@ubr-bench-remote")
        env = dict(os.environ, USBBRIDGE_BENCH_LOCAL="@ubr-bench-local",
                   USBBRIDGE_BENCH_REMOTE="@ubr-bench-remote")
        code = subprocess.call(["taskset", "-c", str(options.cpu),
                                os.path.join(build, "bench", "remote", "bench_remote"), *rest],
                               env=env)
    finally:
        if local is not None:
            lab.stop_process(local)
        lab.close()
    sys.exit(code)


if __name__ == "__main__":
    main()
