#!/usr/bin/python3
"""Prints the table of median figures from the results that run-all.sh left in
build/perf/bench-results (Markdown, for BENCHMARKS.md)."""
import json
import sys

import harness as h


def load(name):
    path = h.RESULTS / f"{name}.json"
    return json.loads(path.read_text()) if path.exists() else None


def verdict(ok):
    return "met" if ok else "**missed**"


def peers_rows(rows):
    data = load("peers")
    if not data:
        return
    median = {b["run_name"]: b["cpu_time"] / 1000 for b in data["benchmarks"]
              if b.get("aggregate_name") == "median"}  # cpu_time in ns -> us
    sizes = sorted({int(n.split("/")[1]) for n in median})

    def at(kind, size):
        return median.get(f"{kind}/{size}")

    ours, simd, nl = at("helperDecodeReduceEncode", 0), at("simdjsonDomParse", 0), at("nlohmannParse", 0)
    floor = at("readerSkipAll", 0)
    rows.append(("1", "decode + reduce + encode, sample (60,604 B), CPU", f"{ours:.1f} us", ""))
    rows.append(("1", "simdjson DOM parse, same bytes", f"{simd:.1f} us", ""))
    rows.append(("1", "nlohmann::json parse, same bytes", f"{nl:.1f} us", ""))
    if floor:
        rows.append(("1", "our JSON reader alone, skipping the whole document (the decode's floor)", f"{floor:.1f} us",
                     f"{floor / simd:.2f}x simdjson"))
    rows.append(("1", "ours / simdjson", f"{ours / simd:.2f}x", f"goal <= 2x: {verdict(ours / simd <= 2)}"))
    avx2 = at("simdjsonDomParseAvx2", 0)
    if avx2:
        rows.append(("1", "simdjson DOM parse with its AVX2 kernel (CPUs without AVX-512)", f"{avx2:.1f} us",
                     f"ours / that: {ours / avx2:.2f}x"))
    rows.append(("1", "nlohmann / ours", f"{nl / ours:.1f}x", f"goal >= 5x: {verdict(nl / ours >= 5)}"))
    big = max(sizes)
    rows.append(("1", f"decode + reduce + encode, {big:,} B", f"{at('helperDecodeReduceEncode', big):.0f} us",
                 f"simdjson {at('simdjsonDomParse', big):.0f} us, nlohmann {at('nlohmannParse', big):.0f} us"))
    per_mb = [at("helperDecodeReduceEncode", s) / ((s or 60604) / 1e6) for s in sizes]
    rows.append(("1", "ours, us per MB at " + ", ".join(f"{(s or 60604) / 1000:.0f} kB" for s in sizes),
                 " / ".join(f"{v:.0f}" for v in per_mb), f"linear: spread {max(per_mb) / min(per_mb):.2f}x"))


def cold_rows(rows):
    data = load("cold")
    if not data:
        return
    median = {b["run_name"]: b["cpu_time"] / 1000 for b in data["benchmarks"]
              if b.get("aggregate_name") == "median"}
    warm, cold = median.get("decodeSanitizeEncode"), median.get("decodeSanitizeEncodeAfterIdle/iterations:100")
    alu, alu_cold = median.get("registerOnlyLoop"), median.get("registerOnlyLoopAfterIdle/iterations:100")
    if warm and cold and alu and alu_cold:
        rows.append(("3", "in-process decode + reduce + encode, back to back / after 50 ms asleep",
                     f"{warm:.1f} / {cold:.1f} us ({cold / warm:.2f}x)",
                     f"a loop touching no memory: {alu_cold / alu:.2f}x"))


def main():
    rows = []
    peers_rows(rows)
    poll = load("poll_cost_live")
    if poll:
        us = poll["us_per_poll_stat"]
        rows.append(("2", "helper CPU per /snapshot, 1,000 polls back to back (/proc/PID/stat)",
                     f"{us:.0f} us (user {poll['user_s_stat'] / poll['polls'] * 1e6:.0f}, "
                     f"system {poll['system_s_stat'] / poll['polls'] * 1e6:.0f})", f"goal < 500 us: {verdict(us < 500)}"))
    long_poll = load("poll_cost_long")
    if long_poll:
        rows.append(("2", "the same, 1,000,000-byte document", f"{long_poll['us_per_poll_stat']:.0f} us", ""))
    wine = load("poll_cost_live_wine")
    if wine:
        program, server = wine["us_per_poll_sched"], wine["wine_server_us_per_poll_sched"]
        rows.append(("2", "Windows testbed under Wine, CPU per /snapshot: program / Wine's server",
                     f"{program:.0f} / {server:.0f} us", "scheduler's ns count"))
    trips = load("kernel_trips")
    if trips:
        for key, unit, goal in (("linux", "system calls (Linux, strace -f -c)", 14),
                                ("wine", "requests to Wine's server (Windows testbed)", 28)):
            pair = [trips.get(f"{key}_{pace}") for pace in ("back_to_back", "after_pause")]
            if all(pair):
                worst = max(r["per_poll"] for r in pair)
                rows.append(("2", f"{unit} per poll, back to back / after 50 ms",
                             " / ".join(f"{r['per_poll']:.1f}" for r in pair),
                             f"goal <= {goal}: {verdict(worst <= goal)}"))
    prof = load("poll_profile")
    if prof:
        groups = "; ".join(f"{g.split(' (')[0]} {v['share'] * 100:.0f}%" for g, v in prof["groups"].items())
        rows.append(("2", "callgrind, instructions per poll by group", f"{prof['instructions_per_poll']:,.0f}", groups))
        if prof.get("perf_groups"):
            user = prof["perf_user_us_per_poll"]
            groups = "; ".join(f"{g.split(' (')[0]} {v * user:.0f} us" for g, v in prof["perf_groups"].items())
            rows.append(("2", "perf, user time per poll by group", f"{user:.0f} us", groups))
    paced = load("poll_profile_every_50ms")
    if paced:
        user = paced["perf_user_us_per_poll"]
        groups = "; ".join(f"{g.split(' (')[0]} {v * user:.0f} us" for g, v in paced["perf_groups"].items())
        rows.append(("2", "perf, one poll every 50 ms: user time per poll by group",
                     f"{user:.0f} us (system {paced['perf_system_us_per_poll']:.0f} us)", groups))
    pages = load("twenty_pages")
    if pages:
        rows.append(("3", "20 pages x 1 poll/s for 60 s: helper CPU", f"{pages['core_percent_stat']:.2f}% of a core "
                     f"({pages['us_per_poll_sched']:.0f} us per poll)", f"goal < 0.5%: {verdict(pages['core_percent_stat'] < 0.5)}"))
        peak = pages["private_kb_peak"] / 1024
        start = pages["private_kb_at_start"] / 1024
        dirty = pages.get("private_dirty_kb_peak")
        rows.append(("3", "private memory peak (Private_Clean + Private_Dirty)",
                     f"{peak:.2f} MB" + (f" (dirty {dirty / 1024:.2f})" if dirty else ""),
                     f"goal < 6 MB: {verdict(peak < 6)}"))
        dirty = pages.get("private_dirty_kb_at_start")
        rows.append(("3", "private memory just after start",
                     f"{start:.2f} MB" + (f" (dirty {dirty / 1024:.2f})" if dirty else ""),
                     f"goal < 2 MB: {verdict(start < 2)}"))
        rows.append(("3", "VmHWM (peak resident, shared libraries included)", f"{pages['vm_hwm_kb'] / 1024:.2f} MB", ""))
    aligned = load("twenty_pages_aligned")
    if aligned:
        rows.append(("3", "20 pages polling in step (worst case)", f"{aligned['core_percent_stat']:.2f}% of a core",
                     f"{aligned['game_handshakes']} game handshakes"))
    cold_rows(rows)
    idle = load("idle")
    if idle:
        for key, label in (("never_paired", "no page paired"), ("after_use", "after a page polled and left")):
            r = idle[key]
            ok = r["cpu_s_stat"] == 0 and r["context_switches"] == 0
            rows.append(("4", f"idle {idle['seconds']:.0f} s, {label}",
                         f"{round(r['cpu_s_stat'] * h.TICK)} ticks, {r['context_switches']} context switches",
                         f"goal 0: {verdict(ok)}"))
    cap = load("capacity")
    if cap:
        m = cap["median_requests_per_s"]
        c = cap["median_server_us_per_request"]
        rows.append(("5", "/diagnostics req/s (wrk -t2, kept alive): helper / nginx",
                     f"{m['helper']:.0f} / {m['nginx']:.0f} = {cap['ratio_helper_to_nginx']:.2f}x",
                     f"goal >= 0.8x: {verdict(cap['ratio_helper_to_nginx'] >= 0.8)}"))
        rows.append(("5", "server CPU per request: helper / nginx", f"{c['helper']:.1f} / {c['nginx']:.1f} us", ""))
    lat = load("latency")
    if lat:
        a = lat["added_ms"]
        rows.append(("6", "/snapshot minus direct game read, p50 / p99",
                     f"{a['p50']:.3f} / {a['p99']:.3f} ms", f"goal p99 < 1 ms: {verdict(a['p99'] < 1)}"))

    print("| # | Measure | Median figure | Goal / note |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    loads = {name: load(name)["load_average"] for name in ("poll_cost_live", "twenty_pages", "capacity", "latency")
             if load(name)}
    print()
    print("Load average (1, 5, 15 min) at the end of each run: " +
          "; ".join(f"{k} {' '.join(v)}" for k, v in loads.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
