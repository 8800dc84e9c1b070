#!/usr/bin/python3
"""Differential test of the game read: seeded game documents go through our decode,
reduction and encoding (build/release/velmorra-differential) and through the Go
reference in tests/oracle, and the two answers must be the same bytes.

    tests/differential/run.py [--seed S] [--count N] [--index I]

Document i of seed S is made from (S, i) alone. Without --seed the seed is the
current time, printed first; --seed replays a run, --index one document of it. A
difference fails the run and prints the seed, the document's index and the smallest
document found that still shows it (also written to build/differential/). So does
a document whose answer it settles itself (a byte JSON refuses between tokens) that
both readers answer otherwise.

First, both readers must give the answer written in fixed.py to each of its
documents, and then refuse each document of control_bytes.py that holds a raw control
byte in a string, and read the others alike."""
import argparse
import multiprocessing
import os
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import control_bytes
import fixed
import generate
import spans

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "build" / "differential"
CHUNK = 250


class Program:
    """One of the two readers, kept running: framed documents in, framed answers out."""

    def __init__(self, argv):
        self.argv = argv
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def _read(self, n):
        data = self.proc.stdout.read(n)
        if len(data) != n:
            raise EOFError(f"{self.argv[0]} ended")
        return data

    def ask_many(self, docs):
        """The answers to docs, in order; None for all of them when the program died."""
        def write():
            try:
                for d in docs:
                    self.proc.stdin.write(struct.pack(">I", len(d)) + d)
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=write)
        writer.start()
        try:
            answers = [self._read(struct.unpack(">I", self._read(4))[0]) for _ in docs]
        except EOFError:
            answers = None
        writer.join()
        if answers is None:
            self.proc.kill()
            self.proc.wait()
            self.start()
        return answers

    def ask(self, doc):
        answers = self.ask_many([doc])
        return answers[0] if answers else None

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def build_oracle():
    """Builds the Go reference offline, with its caches in the build folder."""
    OUT.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, GOCACHE=str(OUT / "go-cache"), GOPATH=str(OUT / "go-path"), GOPROXY="off",
               GOFLAGS="-mod=mod", GO111MODULE="on", CGO_ENABLED="0")
    exe = OUT / "oracle"
    subprocess.run(["go", "build", "-o", str(exe), "."], cwd=ROOT / "tests" / "oracle", env=env, check=True)
    return exe


def both(ours, oracle, docs):
    result = {}
    t = threading.Thread(target=lambda: result.__setitem__("oracle", oracle.ask_many(docs)))
    t.start()
    result["ours"] = ours.ask_many(docs)
    t.join()
    return result["ours"], result["oracle"]


def shrink(doc, differs, budget=20000):
    """The smallest document found, by cutting members, elements and then bytes, that
    still differs."""
    tries = 0

    def attempt(candidate):
        nonlocal tries
        tries += 1
        return differs(candidate)

    progress = True
    while progress and tries < budget:
        progress = False
        root = spans.parse(doc)
        if root is not None:
            cuts = sorted((spans.removal(c, k) for c in spans.walk(root) for k in range(len(c.items))),
                          key=lambda ab: ab[0] - ab[1])
            # Members and elements, largest first; a container's value is also tried as empty.
            for a, b in cuts:
                if attempt(doc[:a] + doc[b:]):
                    doc = doc[:a] + doc[b:]
                    progress = True
                    break
            if progress:
                continue
            for c in spans.walk(root):
                for k, (_, v, e) in enumerate(c.items):
                    for simpler in (b"null", b"0", b'""', b"[]", b"{}"):
                        if e - v > len(simpler) and attempt(doc[:v] + simpler + doc[e:]):
                            doc = doc[:v] + simpler + doc[e:]
                            progress = True
                            break
                    if progress or tries >= budget:
                        break
                if progress or tries >= budget:
                    break
            if progress:
                continue
        size = max(1, len(doc) // 2)
        while size >= 1 and not progress and tries < budget:
            at = 0
            while at < len(doc) and tries < budget:
                candidate = doc[:at] + doc[at + size:]
                if attempt(candidate):
                    doc = candidate
                    progress = True
                else:
                    at += size
            size //= 2
    return doc


def show(data, limit=2000):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + f"... ({len(data)} bytes)"


def make_chunk(args):
    seed, first, last = args
    return [generate.case(seed, i) for i in range(first, last)]


def check_fixed(ours, oracle):
    """Whether both readers give each fixed document its written answer; says where not."""
    wrong = 0
    for k, (what, doc, want) in enumerate(fixed.CASES, 1):
        mine, theirs = ours.ask(doc), oracle.ask(doc)
        if mine == theirs == want:
            continue
        wrong += 1
        print(f"DIFFERENCE: fixed document {k} ({what})")
        print(f"  right:     {show(want)}\n  ours:      {show(mine)}\n  reference: {show(theirs)}")
    if not wrong:
        print(f"differential: the {len(fixed.CASES)} fixed documents right in both readers", flush=True)
    return not wrong


def check_control_bytes(ours, oracle):
    """Whether both readers refuse each control-byte document and read the rest alike,
    as a snapshot; says where not."""
    cases = control_bytes.cases()
    mine, theirs = both(ours, oracle, [doc for _, doc, _ in cases])
    wrong = 0
    for (what, doc, refused), x, y in zip(cases, mine or [None] * len(cases), theirs or [None] * len(cases)):
        right = x == y == generate.REFUSED if refused else x == y and x is not None and x.startswith(b"{")
        if right:
            continue
        wrong += 1
        if wrong <= 5:
            print(f"DIFFERENCE: control-byte document: {what}")
            print(f"  document:  {show(doc)}\n  right:     "
                  f"{'game-data-unavailable' if refused else 'the same snapshot from both'}")
            print(f"  ours:      {show(x)}\n  reference: {show(y)}")
    if wrong:
        print(f"differential: {wrong} of the {len(cases)} control-byte documents wrong")
    else:
        print(f"differential: the {len(cases)} control-byte documents right in both readers", flush=True)
    return not wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--index", type=int, default=None, help="only this document of the run")
    parser.add_argument("--ours", default=str(ROOT / "build" / "release" / "velmorra-differential"))
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    first, last = (args.index, args.index + 1) if args.index is not None else (0, args.count)
    print(f"differential: seed {seed}, documents {first} to {last - 1} (replay: {sys.argv[0]} --seed {seed})",
          flush=True)

    began = time.monotonic()
    oracle = Program([str(build_oracle())])
    ours = Program([args.ours])
    if not check_fixed(ours, oracle) or not check_control_bytes(ours, oracle):
        return 1
    outcomes = {}
    settled = 0
    total_bytes = 0
    ranges = [(seed, a, min(a + CHUNK, last)) for a in range(first, last, CHUNK)]
    with multiprocessing.Pool(2) as pool:
        for (_, a, _), cases in zip(ranges, pool.imap(make_chunk, ranges)):
            docs = [doc for doc, _ in cases]
            mine, theirs = both(ours, oracle, docs)
            if mine is None or theirs is None:
                # A program died on one of these: find which, one at a time.
                mine = [ours.ask(d) for d in docs]
                theirs = [oracle.ask(d) for d in docs]
            for k, ((doc, want), x, y) in enumerate(zip(cases, mine, theirs)):
                total_bytes += len(doc)
                if x == y and want in (None, x):
                    kind = "snapshot" if x.startswith(b"{") else x.decode()
                    outcomes[kind] = outcomes.get(kind, 0) + 1
                    settled += want is not None
                    continue
                index = a + k
                if x == y:
                    OUT.mkdir(parents=True, exist_ok=True)
                    (OUT / f"difference-{seed}-{index}.json").write_bytes(doc)
                    print(f"DIFFERENCE: seed {seed}, document {index}: both readers answered {show(x)}, "
                          f"but it must be {show(want)}")
                    print(f"  document ({OUT / f'difference-{seed}-{index}.json'}): {show(doc)}")
                    print(f"replay: {sys.argv[0]} --seed {seed} --index {index}")
                    return 1
                print(f"DIFFERENCE: seed {seed}, document {index}")
                print(f"  ours:      {show(x)}\n  reference: {show(y)}")
                print("shrinking...", flush=True)
                small = shrink(doc, lambda d: ours.ask(d) != oracle.ask(d))
                OUT.mkdir(parents=True, exist_ok=True)
                (OUT / f"difference-{seed}-{index}.json").write_bytes(doc)
                (OUT / f"difference-{seed}-{index}-smallest.json").write_bytes(small)
                print(f"smallest document that differs ({len(small)} bytes, also in "
                      f"{OUT / f'difference-{seed}-{index}-smallest.json'}):\n  {show(small)}")
                print(f"  ours:      {show(ours.ask(small))}\n  reference: {show(oracle.ask(small))}")
                print(f"replay: {sys.argv[0]} --seed {seed} --index {index}")
                return 1
    ours.close()
    oracle.close()
    n = last - first
    print(f"differential: {n} documents ({total_bytes / 1e6:.1f} MB) the same in "
          f"{time.monotonic() - began:.1f} s; " + ", ".join(f"{v} {k}" for k, v in sorted(outcomes.items()))
          + f" ({settled} with a byte JSON refuses between tokens)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
