#!/usr/bin/env python3
"""One host floods the control API with plain TCP connections, reopening each as the agent
drops it, while a manager asks for GET /status once a second. Reports how long each of
the manager's requests took (or that it failed), the agent's CPU seconds per second of
flood, and its resident memory during the flood and after the connections are gone.

Binds TCP 30000, as the service does. For example:

    bench/control_flood.py --agent build/tarnwick --ca-dir build/dev-ca \\
        --connections 1100 --nofile 1024 --seconds 20
"""

import argparse
import ipaddress
import os
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

PORT = 30000
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def get_status(context, timeout):
    """Seconds GET /status took, or None if it failed or took over `timeout`."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as raw:
            with context.wrap_socket(raw) as tls:
                tls.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                reply = b""
                while chunk := tls.recv(65536):
                    reply += chunk
        return time.monotonic() - started if reply.startswith(b"HTTP/1.1 200") else None
    except (OSError, ssl.SSLError):
        return None


class Flood:
    """`count` plain TCP connections from `sources` in turn; each one the agent ends is reopened."""

    def __init__(self, sources, count):
        self.sources, self.count = sources, count
        self.selector = selectors.DefaultSelector()
        self.opened = 0

    def open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((self.sources[self.opened % len(self.sources)], 0))
        s.setblocking(False)
        try:
            s.connect((("127.0.0.1", PORT)))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        self.selector.register(s, selectors.EVENT_READ)
        self.opened += 1

    def run_for(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            while len(self.selector.get_map()) < self.count:
                self.open_one()
            for key, _ in self.selector.select(timeout=min(left, 0.05)):
                self.selector.unregister(key.fileobj)
                key.fileobj.close()

    def close(self):
        for key in list(self.selector.get_map().values()):
            self.selector.unregister(key.fileobj)
            key.fileobj.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--connections", type=int, default=1100)
    parser.add_argument("--nofile", type=int, default=1024, help="the agent's open file limit")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--source", default="127.0.0.2", help="the flooding host's (first) address")
    parser.add_argument("--sources", type=int, default=1, help="how many addresses, counting up from --source")
    parser.add_argument("--timeout", type=float, default=5, help="the manager's patience per request")
    args = parser.parse_args()

    issue = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "issue-client-cert")
    work = tempfile.mkdtemp(prefix="control-flood-")
    agent = None
    try:
        os.mkdir(os.path.join(work, "agent"))
        shutil.copy(args.agent, os.path.join(work, "agent", "tarnwick"))
        cert, key = os.path.join(work, "client.pem"), os.path.join(work, "client.key")
        subprocess.run([issue, "--ca-dir", args.ca_dir, "0a1b.tarnwick", cert, key], check=True,
                       stdout=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.load_cert_chain(cert, key)

        agent = subprocess.Popen(["prlimit", f"--nofile={args.nofile}:{args.nofile}", "--",
                                  os.path.join(work, "agent", "tarnwick")], cwd="/")
        deadline = time.monotonic() + 20
        while get_status(context, 1) is None:
            if time.monotonic() > deadline or agent.poll() is not None:
                sys.exit("the agent did not serve /status")
            time.sleep(0.1)
        print(f"agent pid {agent.pid}, open file limit {args.nofile}, RSS {memory_kib(agent.pid, 'VmRSS')} KiB "
              f"before the flood")

        first = ipaddress.IPv4Address(args.source)
        sources = [str(first + i) for i in range(args.sources)]
        flood = Flood(sources, args.connections)
        cpu_before, started = cpu_seconds(agent.pid), time.monotonic()
        results = []

        def manager():
            # One request a second from the flood's start, each waited for up to --timeout.
            while (now := time.monotonic()) - started < args.seconds:
                results.append(get_status(context, min(args.timeout, started + args.seconds - now)))
                time.sleep(max(0.0, 1 - (time.monotonic() - now)))

        asking = threading.Thread(target=manager)
        asking.start()
        flood.run_for(args.seconds)
        asking.join()
        wall = time.monotonic() - started
        cpu = cpu_seconds(agent.pid) - cpu_before
        peak = memory_kib(agent.pid, "VmRSS")
        flood.close()
        time.sleep(3)
        after = memory_kib(agent.pid, "VmRSS")

        served = [r for r in results if r is not None]
        print(f"flood: {args.connections} connections from {len(sources)} address(es) from {args.source}, "
              f"{flood.opened} opened in {wall:.1f} s")
        print(f"GET /status: {len(served)} of {len(results)} served"
              + (f", slowest {max(served):.3f} s, median {sorted(served)[len(served) // 2]:.3f} s" if served else ""))
        print("  per request: " + " ".join("fail" if r is None else f"{r:.2f}" for r in results))
        print(f"agent CPU: {cpu:.1f} s in {wall:.1f} s ({cpu / wall:.2f} of a core)")
        print(f"agent RSS: {peak} KiB at the end of the flood, {after} KiB 3 s after its connections closed")
    finally:
        if agent is not None and agent.poll() is None:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
