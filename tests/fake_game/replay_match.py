#!/usr/bin/python3
"""Replays a match on the game's live-data road, for developing the website without the game.

    replay_match.py --cert server.pem --key server.key [--fixture doc.json] [--port 0]
        [--port-file FILE] [--speed 30] [--seed 1]

The match is built from a captured document of a finished match (by default the sample in
tests/fixtures): its players, champions, positions, names and events as captured, its final
inventories and the player's final gold. The seed chooses how everyone got there: the order
and moments of the purchases, items moved between slots, consumables bought in stacks and
used up. The same seed and document give the same match.

It loops through three phases:
  no game      8 s; nothing listens on the port, so a connection is refused
  match        the game time runs from 0 to the captured document's, --speed times faster
               than a real match; each document is the match at that moment
  match ended  5 s; the captured document itself, whose last event is "GameEnd"

Once the port is bound it is written to --port-file (and kept bound between matches, with
nothing listening); each phase is announced on standard output.
"""

import argparse
import bisect
import json
import os
import random
import select
import signal
import socket
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import fake_game_server

SAMPLE = Path(__file__).resolve().parents[1] / "fixtures" / "allgamedata-sample.json"
NO_GAME_SECONDS = 8.0
ENDED_SECONDS = 5.0
STARTING_GOLD = 500.0
LAST_SLOT = 5
TICK = 0.05
WRITE_EVERY = 0.2


# ---- The match: what everyone holds at every moment ----

@dataclass
class Holding:
    record: dict  # the item as the captured document describes it
    slot: int
    count: int


@dataclass
class Player:
    changes: list = field(default_factory=list)  # game times at which the inventory changed
    inventories: list = field(default_factory=list)  # the inventory from each of those times
    kept: list = field(default_factory=list)  # items outside slots 0-5 (the trinket), held throughout


@dataclass
class Match:
    captured: dict
    captured_bytes: bytes
    end: float  # the captured document's game time
    players: list
    purchases: list  # (game time, price) of the player's own purchases
    income: float  # the player's gold per second of game time


def inventory_at(player, t):
    at = bisect.bisect_right(player.changes, t) - 1
    return player.inventories[at] if at >= 0 else []


class Inventory:
    """One player's items as the match goes on; notes every change with its game time."""

    def __init__(self, player):
        self.player = player
        self.holding = []

    def note(self, t):
        self.player.changes.append(t)
        self.player.inventories.append([Holding(h.record, h.slot, h.count) for h in self.holding])

    def free_slot(self):
        taken = {h.slot for h in self.holding}
        return next(s for s in range(LAST_SLOT + 1) if s not in taken)

    def buy(self, t, unit):
        same = next((h for h in self.holding if h.record is unit.record), None)
        if unit.stacks and same:
            same.count += 1
        else:
            self.holding.append(Holding(unit.record, self.free_slot(), 1))
        self.note(t)

    def use(self, t, record):
        held = next(h for h in self.holding if h.record is record)
        held.count -= 1
        if held.count == 0:
            self.holding.remove(held)
        self.note(t)

    def move(self, t, rng):
        """The player drags one item to another slot, swapping with what is there."""
        if not self.holding:
            return
        moved = rng.choice(self.holding)
        to = rng.choice([s for s in range(LAST_SLOT + 1) if s != moved.slot])
        for h in self.holding:
            if h.slot == to:
                h.slot = moved.slot
        moved.slot = to
        self.note(t)

    def tidy(self, t, final):
        """Everything to the slot it has at the end of the match."""
        self.holding = [Holding(r, r["slot"], r["count"]) for r in final]
        self.note(t)


@dataclass
class Unit:
    record: dict
    stacks: bool


def units_to_buy(final, extra_stack, rng):
    """What a player buys, in order: each final item once; a consumable several times, to end
    with the captured count; and perhaps a stack of consumables that is used up."""
    order = list(final)
    rng.shuffle(order)
    units, uses = [], []
    if extra_stack is not None:
        n = rng.randint(2, 3)
        units += [Unit(extra_stack, True)] * n
        uses.append((extra_stack, n))
    for record in order:
        if record.get("consumable"):
            n = record["count"] + rng.randint(1, 2)
            units += [Unit(record, True)] * n
            uses.append((record, n - record["count"]))
        else:
            units.append(Unit(record, False))
    return units, uses


def own_purchase_times(units, gold_at_end, end, rng):
    """The player buys when the gold allows: it rises at a steady income from the starting
    gold, drops by each price, and ends at the captured gold."""
    total = sum(u.record["price"] for u in units)
    income = max(1.0, (gold_at_end - STARTING_GOLD + total) / end)
    times, spent, t = [], 0.0, 0.0
    for u in units:
        price = u.record["price"]
        # As soon as the gold is there, plus a wait for the next trip to the shop.
        affordable = max(t, (spent + price - STARTING_GOLD) / income)
        wanted = affordable + (rng.uniform(1, 20) if not times else rng.uniform(5, 90))
        t = min(wanted if wanted < end * 0.97 else affordable, end - 2)
        times.append(t)
        spent += price
    return times, income


def other_purchase_times(units, end, rng):
    first = rng.uniform(1, 20)
    return [first] + sorted(rng.uniform(first, end * 0.9) for _ in units[1:])


def plan_match(captured_bytes, seed):
    captured = json.loads(captured_bytes)
    rng = random.Random(seed)
    end = float(captured["gameData"]["gameTime"])
    me = captured["activePlayer"]
    key = me.get("riotId") or me.get("summonerName")
    # A consumable of the captured match, for the player's own stacks.
    consumables = [i for p in captured["allPlayers"] for i in p["items"] if i.get("consumable")]

    players, purchases, income = [], [], 0.0
    for entry in captured["allPlayers"]:
        final = [i for i in entry["items"] if 0 <= i["slot"] <= LAST_SLOT]
        player = Player(kept=[i for i in entry["items"] if not 0 <= i["slot"] <= LAST_SLOT])
        inventory = Inventory(player)
        is_me = (entry.get("riotId") or entry.get("summonerName")) == key
        room = len(final) < LAST_SLOT + 1 and not any(i.get("consumable") for i in final)
        extra = consumables[0] if is_me and consumables and room else None
        units, uses = units_to_buy(final, extra, rng)
        if is_me:
            times, income = own_purchase_times(units, float(me["currentGold"]), end, rng)
            purchases = [(t, u.record["price"]) for t, u in zip(times, units)]
        else:
            times = other_purchase_times(units, end, rng)

        actions = [(t, "buy", u) for t, u in zip(times, units)]
        for record, n in uses:
            last_buy = max(t for t, u in zip(times, units) if u.record is record)
            for t in sorted(rng.uniform(last_buy + 1, last_buy + (end - last_buy) * 0.3) for _ in range(n)):
                actions.append((t, "use", record))
        # Now and then the player drags an item to another slot.
        for t, u in zip(times[1:], units[1:]):
            if rng.random() < 0.4:
                actions.append((t + rng.uniform(2, 30), "move", None))
        actions.sort(key=lambda a: (a[0], a[1] != "buy"))
        for t, kind, what in actions:
            t = min(t, end - 2)
            if kind == "buy":
                inventory.buy(t, what)
            elif kind == "use":
                inventory.use(t, what)
            else:
                inventory.move(t, rng)
        last = actions[-1][0] if actions else 0.0
        inventory.tidy(min(last + rng.uniform(1, 30), end - 1), final)
        players.append(player)

    return Match(captured, captured_bytes, end, players, purchases, income)


def gold_at(match, t):
    # Counted back from the captured gold, so that the end of the match is exactly it.
    later = sum(price for at, price in match.purchases if at > t)
    return match.captured["activePlayer"]["currentGold"] - match.income * (match.end - t) + later


def document_at(match, t):
    """The live document at game time t of the match (0 <= t <= end)."""
    doc = json.loads(match.captured_bytes)
    doc["gameData"]["gameTime"] = t
    doc["activePlayer"]["currentGold"] = gold_at(match, t)
    doc["events"]["Events"] = [e for e in doc["events"]["Events"]
                               if e["EventName"] != "GameEnd" and e["EventTime"] <= t]
    for entry, player in zip(doc["allPlayers"], match.players):
        held = sorted(inventory_at(player, t), key=lambda h: h.slot)
        entry["items"] = [dict(h.record, slot=h.slot, count=h.count) for h in held] + player.kept
    return doc


# ---- The loop of phases ----

def phase_at(match, speed, elapsed):
    """("no-game" | "match" | "ended", game time) at this many wall seconds into the replay."""
    length = match.end / speed
    elapsed %= NO_GAME_SECONDS + length + ENDED_SECONDS
    if elapsed < NO_GAME_SECONDS:
        return "no-game", 0.0
    if elapsed < NO_GAME_SECONDS + length:
        return "match", min(match.end, (elapsed - NO_GAME_SECONDS) * speed)
    return "ended", match.end


def clock(seconds):
    return f"{int(seconds) // 60}:{int(seconds) % 60:02d}"


# ---- Serving: the fake game server's TLS road, with a body that the clock rewrites ----

class Road:
    def __init__(self, args, body):
        self.state = fake_game_server.State(dict(mode="ok", body=str(body), cert=args.cert, key=args.key))
        self.state.context(args.cert, args.key, False)  # a bad certificate fails here
        self.holder = self.bound(args.port)
        self.port = self.holder.getsockname()[1]
        self.listening = False
        self.lock = threading.Lock()
        self.connections = set()

    @staticmethod
    def bound(port):
        # Bound but not listening: connections are refused, and no other program gets the port.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return s

    def open(self):
        self.holder.listen(64)
        self.listening = True

    def close(self):
        """The game quits: no listener, and every open connection ends."""
        self.holder.close()
        self.holder = self.bound(self.port)
        self.listening = False
        with self.lock:
            for s in self.connections:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def accept(self, timeout):
        if not self.listening:
            time.sleep(timeout)
            return
        if not select.select([self.holder], [], [], timeout)[0]:
            return
        raw, _ = self.holder.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The TLS layer takes the socket over; this copy lets close() end the connection.
        handle = raw.dup()
        with self.lock:
            self.connections.add(handle)
        self.state.count("accepted")
        self.state.count("open")
        threading.Thread(target=self.serve, args=(raw, handle), daemon=True).start()

    def serve(self, raw, handle):
        try:
            fake_game_server.serve_connection(self.state, raw, self.port)
        finally:
            with self.lock:
                self.connections.discard(handle)
            handle.close()


def write_atomically(path, data):
    part = path.with_suffix(".part")
    part.write_bytes(data)
    os.replace(part, path)


def announce(text):
    print(f"[replay] {text}", flush=True)


def replay(args, match, folder):
    body = Path(folder) / "allgamedata.json"
    write_atomically(body, match.captured_bytes)
    road = Road(args, body)
    if args.port_file:
        write_atomically(Path(args.port_file), f"{road.port}\n".encode())
    parent = os.getppid()
    started = time.monotonic()
    shown = None
    written = 0.0
    while True:
        now = time.monotonic()
        phase, t = phase_at(match, args.speed, now - started)
        # Polls come about once a second; a few documents a second keep every poll fresh.
        if phase == "match" and (phase != shown or now - written >= WRITE_EVERY):
            write_atomically(body, json.dumps(document_at(match, t), indent="\t").encode())
            written = now
        if phase != shown:
            if phase == "no-game" and road.listening:
                road.close()
            elif phase != "no-game" and not road.listening:
                road.open()
            if phase == "no-game":
                announce(f'no game: nothing listens on 127.0.0.1:{road.port} for {NO_GAME_SECONDS:g} s '
                         '(the site sees "waiting")')
            elif phase == "match":
                announce(f"match: game time 0:00 to {clock(match.end)} in {match.end / args.speed:.0f} s "
                         '(the site sees "daze")')
            else:
                write_atomically(body, match.captured_bytes)
                announce(f'match ended: "GameEnd" for {ENDED_SECONDS:g} s (the site sees "waiting")')
            shown = phase
        road.accept(TICK)
        if os.getppid() != parent:
            return  # whoever started the replay is gone


def positive_number(text):
    value = float(text)
    if not value > 0 or value != value or value == float("inf"):
        raise argparse.ArgumentTypeError(f"not a positive number: {text}")
    return value


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--fixture", default=str(SAMPLE))
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--speed", type=positive_number, default=30.0)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()

    # Stopped by a signal: leave through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    match = plan_match(Path(args.fixture).read_bytes(), args.seed)
    with tempfile.TemporaryDirectory(prefix="velmorra-replay-") as folder:
        replay(args, match, folder)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
