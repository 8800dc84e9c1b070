#!/usr/bin/python3
"""Loopback capacity: /diagnostics requests per second with wrk (2 threads, kept-alive
connections, the token and Host headers), beside an nginx of our own serving the same
bytes as a static file with the same fixed headers, in the same run. Both serve from
one process and one thread (nginx without a master process), and they take turns:
helper, nginx, helper, nginx, ... so that a change in the machine's load hits both.
Also each server's CPU time per request, which a busy machine disturbs far less.

    bench/capacity.py [--rounds 3] [--seconds 10] [--connections 20]
"""
import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness as h

NGINX_PORT = 43830

FIXED_HEADERS = [
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"),
]

NGINX_CONF = """\
daemon off;
master_process off;
user root root;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  keepalive_timeout 30s;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  scgi_temp_path {dir}/scgi;
  uwsgi_temp_path {dir}/uwsgi;
  types {{ }}
  server {{
    listen 127.0.0.1:{port};
    location = /diagnostics {{
      default_type application/json;
      etag off;
{headers}
      alias {dir}/diagnostics.json;
    }}
  }}
}}
"""


def start_nginx(directory, body):
    (directory / "diagnostics.json").write_bytes(body)
    headers = "\n".join(f"      add_header {k} \"{v}\" always;" for k, v in FIXED_HEADERS)
    conf = directory / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=directory, port=NGINX_PORT, headers=headers))
    proc = subprocess.Popen(["nginx", "-p", str(directory), "-c", str(conf), "-e", str(directory / "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not h.port_open(NGINX_PORT):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("nginx did not start: " + (directory / "error.log").read_text())
        time.sleep(0.05)
    return proc


def wrk(port, token, seconds, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "-H", f"Host: {h.HOST}",
                          "-H", f"X-Velmorra-Token: {token}", f"http://127.0.0.1:{port}/diagnostics"],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    return rate, total, int(bad.group(1)) if bad else 0, errors.group(0) if errors else ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--connections", type=int, default=20)
    a = p.parse_args()

    game = h.FakeGame(h.pki(), h.live_document())
    helper = h.Helper(game)
    directory = Path(tempfile.mkdtemp(prefix="velmorra-nginx-"))
    nginx = None
    runs = {"helper": [], "nginx": []}
    try:
        token = h.pair()
        c = h.Connection()
        status, body = c.request(h.get_request("/diagnostics", token, browser=False))
        c.close()
        assert status == 200, status
        nginx = start_nginx(directory, body)
        c = h.Connection(NGINX_PORT)
        status, same = c.request(h.get_request("/diagnostics", token, browser=False))
        c.close()
        assert status == 200 and same == body, (status, same[:80])

        servers = {"helper": (h.PORT, helper.pid), "nginx": (NGINX_PORT, nginx.pid)}
        for _ in range(a.rounds):
            for name, (port, pid) in servers.items():
                before = h.CpuMark(pid)
                rate, total, bad, errors = wrk(port, token, a.seconds, a.connections)
                spent = h.CpuMark(pid).since(before)
                runs[name].append({"requests_per_s": rate, "requests": total, "non_2xx": bad, "socket_errors": errors,
                                   "server_cpu_s": spent["cpu_s_sched"],
                                   "server_us_per_request": spent["cpu_s_sched"] / max(1, total) * 1e6})
    finally:
        if nginx:
            nginx.kill()
            nginx.wait()
        shutil.rmtree(directory, ignore_errors=True)
        helper.stop()
        game.stop()

    median = {name: statistics.median(r["requests_per_s"] for r in rs) for name, rs in runs.items()}
    cpu = {name: statistics.median(r["server_us_per_request"] for r in rs) for name, rs in runs.items()}
    result = h.save("capacity", {
        "connections": a.connections, "seconds": a.seconds, "rounds": a.rounds, "body_bytes": len(body),
        "runs": runs,
        "median_requests_per_s": median,
        "median_server_us_per_request": cpu,
        "ratio_helper_to_nginx": median["helper"] / median["nginx"],
        "cpu_ratio_helper_to_nginx": cpu["helper"] / cpu["nginx"],
    })
    failures = sum(r["non_2xx"] for rs in runs.values() for r in rs)
    print(f"capacity: wrk -t2 -c{a.connections} -d{a.seconds}s, {a.rounds} rounds, /diagnostics ({len(body)} bytes)")
    for name in runs:
        rates = ", ".join(f"{r['requests_per_s']:.0f}" for r in runs[name])
        print(f"  {name:6}: median {median[name]:.0f} req/s ({rates}); {cpu[name]:.1f} us of server CPU per request")
    print(f"  helper / nginx: {result['ratio_helper_to_nginx']:.2f}x requests per second, "
          f"{result['cpu_ratio_helper_to_nginx']:.2f}x CPU per request; {failures} non-2xx; "
          f"load average {' '.join(result['load_average'])}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
