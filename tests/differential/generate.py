#!/usr/bin/python3
"""Seeded game documents for the differential test. Document i of seed S depends on
(S, i) alone, so any one of them can be made again on its own.

About one in ten is the real sample document with a few pieces changed; the rest are
built here, small, each aimed at some of the reading and reduction rules: member-name
case (with K U+212A and long s U+017F), repeated members, nulls and wrong kinds at
every level, integer and floating number forms (some with 800 to 2,000 digits or
exponents of six digits and more), invalid UTF-8 and surrogate escapes, raw control
bytes and bad escapes inside strings, long texts, item slots and counts, player counts
around the limits, the end-of-game event, trailing content and deep nesting, and the
bytes between tokens: runs of JSON's four white-space characters, or now and then a
byte that looks like white space but that JSON refuses there, which must fail the
document."""
import random
import re
from pathlib import Path

import long_numbers
import spans

SAMPLE = Path(__file__).resolve().parents[1] / "fixtures" / "allgamedata-sample.json"

# --- texts ---------------------------------------------------------------------

WORDS = ["me", "x", "Lux", "ORDER", "CHAOS", "TOP", "JUNGLE", "MIDDLE", "BOTTOM", "UTILITY", "NONE", "",
         "game_character_displayname_Lux", "Ahri#EUW", "Player One", "a", "b"]

# Pieces of a JSON string literal as written in the document (escapes stay escapes).
TEXT_PIECES = [
    b"a", b"Z", b"0", b" ", b"#", b"/", b"<", b">", b"&", b"\x7f", "\u00e9".encode(), "\u4e2d".encode(),
    "\U0001f600".encode(), "\u2028".encode(), "\u2029".encode(), "\ufffd".encode(), "\u212a".encode(),
    "\u017f".encode(),
    b'\\"', b"\\\\", b"\\/", b"\\b", b"\\f", b"\\n", b"\\r", b"\\t", b"\\u0000", b"\\u001f", b"\\u0008",
    b"\\u00e9", b"\\u00E9", b"\\u2028", b"\\u003c", b"\\u007f", b"\\ufffd", b"\\ud83d\\ude00", b"\\uD83D\\uDE00",
    b"\\ud800", b"\\udfff", b"\\udc00", b"\\ud800\\u0041", b"\\udc00\\udc00", b"\\ud800\\ud800\\udc00",
    b"\\udbff\\udfff", b"\\ud800\\n", b"\\\\u0008",
    # Invalid UTF-8: each bad byte reads as U+FFFD.
    b"\xff", b"\xfe", b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
    b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3",
    b"\xc3\\u00e9", b"\xe2\x84",
]
# Texts past the snapshot's limits: multi-byte characters count as one each.
LONG_TEXT_PIECES = [["\u00e9".encode(), "\u4e2d".encode(), "\U0001f600".encode(), b"a", "\u2028".encode()],
                    [b"a", b"b", b"\\u00e9", b"\xff", b"\\ud83d\\ude00"]]
# Never inside a valid string: the whole document fails. Half of them a raw control
# byte, any of the 32 (control_bytes.py puts each at every offset of the search).
BAD_ESCAPES = [b"\\x", b"\\u12g4", b"\\u12", b"\\U0041", b"\\'"]


def bad_text_piece(rng):
    return bytes([rng.randrange(0x20)]) if rng.random() < 0.5 else rng.choice(BAD_ESCAPES)


def text(rng, long=False):
    """A JSON string literal."""
    roll = rng.random()
    if roll < 0.35 and not long:
        return b'"' + rng.choice(WORDS).encode() + b'"'
    if long:
        n = rng.choice([130, 121, 120, 119, 31, 30, 29, 200])
        parts = rng.choices(LONG_TEXT_PIECES[rng.randrange(len(LONG_TEXT_PIECES))], k=n)
    else:
        parts = rng.choices(TEXT_PIECES, k=rng.randint(0, 8))
    if rng.random() < _faults:
        parts.insert(rng.randint(0, len(parts)), bad_text_piece(rng))
    return b'"' + b"".join(parts) + b'"'


# --- numbers -------------------------------------------------------------------

SPECIAL_NUMBERS = [
    b"0", b"-0", b"-0.0", b"0.0", b"1", b"-1", b"11", b"11.0", b"1e2", b"1E0", b"1e+2", b"5", b"2.5E+1", b"-75e-2",
    b"9223372036854775807", b"9223372036854775808", b"-9223372036854775808", b"-9223372036854775809",
    b"18446744073709551615", b"18446744073709551616", b"123456789012345678901234567890",
    b"0e99999999999", b"1e-99999999999", b"1e99999999999", b"-1e99999999999", b"0.0e-99999999999",
    b"1e400", b"-1e400", b"1e-400", b"-1e-400", b"1e308", b"1e309", b"1.7976931348623157e308",
    b"1.7976931348623158e308", b"1.7976931348623159e308", b"4.9e-324", b"5e-324", b"2.4703282292062328e-324",
    b"2.4703282292062327e-324", b"2e-324", b"2.2250738585072011e-308", b"2.2250738585072014e-308",
    b"1e21", b"1e20", b"999999999999999999999", b"1e-6", b"1e-7", b"0.000001", b"0.0000001", b"123.456",
    b"0.1", b"0.30000000000000004", b"1680.267333984375", b"836.0624389648438", b"9007199254740993",
    b"0.11162465810775757", b"5.409760742964738e+124",
]
BAD_NUMBERS = [b"01", b"1.", b".5", b"+1", b"-", b"1e", b"1e+", b"--1", b"0x10", b"1.e5", b"Infinity", b"NaN", b"-.5"]


def number(rng, long=None):
    """A JSON number; long: the chance of one with 800 to 2,000 digits or a six-digit
    exponent, when the document has them."""
    if _long and rng.random() < (long or _long):
        return long_numbers.long_mantissa(rng) if rng.random() < 0.8 else long_numbers.long_exponent(rng)
    roll = rng.random()
    if roll < 0.4:
        return rng.choice(SPECIAL_NUMBERS)
    if roll < 0.55:
        return str(rng.randint(-20, 20)).encode()
    if roll < 0.7:
        return repr(rng.uniform(-1e6, 1e6)).encode()
    if roll < 0.8:
        shown = repr(float(f"{rng.choice('-+')}{rng.randint(1, 10**17)}e{rng.randint(-345, 292)}"))
        return b"1e309" if "inf" in shown else shown.encode()
    if roll > _faults:
        # Long digit strings, far from what a double holds exactly.
        sign = b"-" if rng.random() < 0.3 else b""
        whole = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 30)))
        if rng.random() < 0.3:
            whole = "0." + "0" * rng.randint(0, 400) + whole
        elif rng.random() < 0.5:
            whole = whole[:1] + "." + (whole[1:] or "0")
        exp = b""
        if rng.random() < 0.5:
            exp = b"e" + rng.choice([b"", b"+", b"-"]) + str(rng.randint(0, 340)).encode()
        return sign + whole.encode() + exp
    return rng.choice(BAD_NUMBERS)


def integer(rng, lo, hi, odd=0.05):
    if rng.random() >= odd:
        return str(rng.randint(lo, hi)).encode()
    return number(rng)


# --- member names --------------------------------------------------------------

def name(rng, canonical):
    """The member name `canonical`, usually as written, sometimes in another case or
    spelling that may or may not still name it."""
    roll = rng.random()
    if roll < 0.8:
        return b'"' + canonical.encode() + b'"'
    chars = list(canonical)
    how = rng.random()
    if how < 0.2:
        chars = [c.upper() for c in chars]
    elif how < 0.35:
        chars = [c.lower() for c in chars]
    elif how < 0.55:
        chars = [c.swapcase() if rng.random() < 0.5 else c for c in chars]
    out = []
    for c in chars:
        r = rng.random()
        if c in "kK" and r < 0.5:
            out.append(rng.choice(["\u212a", "\\u212a", "\\u212A"]))
        elif c in "sS" and r < 0.5:
            out.append(rng.choice(["\u017f", "\\u017f"]))
        elif c in "iI" and r < 0.05:
            out.append(rng.choice(["\u0131", "\u0130"]))
        elif r < 0.05:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    if rng.random() < 0.08:
        out.insert(rng.randint(1, max(1, len(out) - 1)), rng.choice(["_", "-", " ", "\\u0000", "\xff"]))
    if rng.random() < 0.03:
        out.append(rng.choice(["s", "\ufffd", "\\ud800"]))
    return b'"' + "".join(out).encode("utf-8", "surrogateescape").replace("\xff".encode(), b"\xff") + b'"'


# --- between tokens --------------------------------------------------------------

WHITE = b" \t\n\r"
# Bytes that JSON refuses between tokens, though some readers take them for white
# space: the other control characters, DEL, the byte-order mark, Unicode's spaces and
# line separators written as they are, and two of them as lone Latin-1 bytes.
NEAR_MISSES = ([bytes([c]) for c in range(0x20) if c not in WHITE] + [b"\x7f", b"\xef\xbb\xbf"]
               + [chr(c).encode() for c in [0x85, 0xA0, 0x1680, 0x180E, *range(0x2000, 0x200C), 0x2028, 0x2029,
                                            0x202F, 0x205F, 0x3000, 0xFEFF]]
               + [b"\xa0", b"\x85"])


def _runs():
    """256 runs of white space to choose from, made once, so that a random byte picks
    one: far cheaper than a choice per byte of each run."""
    rng = random.Random("runs")
    sizes = [1] * 125 + [2] * 60 + [3] * 40 + [8] * 30 + [rng.randint(100, 300)]
    return tuple(bytes(rng.choice(WHITE) for _ in range(n)) for n in sizes)


RUNS = _runs()  # the long one last
SOME_RUNS = RUNS[::10] + (b"",) * 230  # a run in one gap of ten
SHORT_RUNS = RUNS[:-1] + (b"",) * 255  # a run in one gap of two, never the long one
STRUCTURAL_CHARACTERS = [b"{", b"}", b"[", b"]", b":", b","]
# Where a document built here has a gap between tokens: either side of each of
# those. None of its strings holds one of them.
STRUCTURAL = re.compile(rb"([{}\[\]:,])")
# A string, or one structural character: matched from the start of any valid
# document, every structural character found stands between two tokens.
TOKENS = re.compile(rb'"(?:[^"\\]|\\.)*"|[{}\[\]:,]', re.S)
# Line breaks and indents of the pretty-printed sample: no string holds them raw.
SAMPLE_BREAKS = re.compile(rb"\n\t*")


def spaced(rng, doc):
    """A document built here, compact, with white space between its tokens: a run
    before and one after each kind of structural character, or (slower, so fewer) a
    run of its own in some or all of the gaps."""
    how = rng.choice([None] * 6 + ["by kind"] * 4 + [SOME_RUNS, RUNS])
    if how is None or len(doc) > 200_000:
        return doc
    if how == "by kind":
        for c in STRUCTURAL_CHARACTERS:
            doc = doc.replace(c, rng.choice(SHORT_RUNS) + c + rng.choice(SHORT_RUNS))
        return doc
    parts = STRUCTURAL.split(doc)
    gaps = map(how.__getitem__, rng.randbytes(len(parts)))
    return b"".join(map(bytes.__add__, gaps, parts)) + rng.choice(RUNS)


def near_miss(rng, doc):
    """doc with a byte that JSON refuses put between two tokens, or before or after it all."""
    bad = rng.choice(SOME_RUNS) + rng.choice(NEAR_MISSES) + rng.choice(SOME_RUNS)
    if rng.random() < 0.3 or len(doc) > 200_000:
        at = rng.choice([0, len(doc)])
        if at == 0 and rng.random() < 0.5:
            bad = b"\xef\xbb\xbf"
    else:
        marks = [m.start() for m in TOKENS.finditer(doc) if m.end() - m.start() == 1]
        if not marks:
            return bad + doc
        at = rng.choice(marks) + rng.choice([0, 1])
    return doc[:at] + bad + doc[at:]


# --- values --------------------------------------------------------------------

def junk(rng, depth=0):
    """Any JSON value: what unknown members hold."""
    roll = rng.random()
    if depth > 3 or roll < 0.5:
        return rng.choice([text(rng), number(rng), b"true", b"false", b"null"])
    if roll < 0.75:
        return b"[" + b",".join(junk(rng, depth + 1) for _ in range(rng.randint(0, 3))) + b"]"
    members = [text(rng) + b":" + junk(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return b"{" + b",".join(members) + b"}"


def deep(rng):
    """A value nested around Go's limit of 10,000 open containers, or far past it."""
    n = rng.choice([64, 65, 1000, 9990, 9995, 9996, 9997, 9998, 9999, 10000, 10001, 20000])
    if rng.random() < 0.05:
        return b"[" * 1000000
    if rng.random() < 0.5:
        return b"[" * n + b"]" * n
    return b'{"a":' * n + b"1" + b"}" * n


def wrong_kind(rng):
    return rng.choice([text(rng), number(rng), b"true", b"false", b"[]", b"{}", b"[1]", b'{"a":1}', b"null"])


class Doc:
    """Writes one synthetic document, choosing how odd to make each value."""

    def __init__(self, rng):
        self.rng = rng
        self.odd = rng.choice([0.0] * 6 + [0.001, 0.01, 0.05])  # chance of a wrong kind per value
        self.odd_integers = rng.choice([0.0] * 6 + [0.001, 0.01, 0.1])  # of another number for an integer
        self.nulls = rng.choice([0.0, 0.02, 0.1])
        self.repeats = rng.choice([0.0, 0.05, 0.2])
        self.unknown = rng.choice([0.0, 0.1, 0.3])
        self.deep_at = rng.random() < 0.03

    def value(self, make):
        r = self.rng.random()
        if r < self.odd:
            return wrong_kind(self.rng)
        if r < self.odd + self.nulls:
            return b"null"
        return make()

    def obj(self, members):
        """members: (canonical name, maker) pairs."""
        rng = self.rng
        out = []
        for canonical, make in members:
            if rng.random() < 0.08:
                continue
            out.append(name(rng, canonical) + b":" + self.value(make))
            while rng.random() < self.repeats:
                out.insert(rng.randint(0, len(out)), name(rng, canonical) + b":" + self.value(make))
        while rng.random() < self.unknown:
            key = rng.choice([b'"' + rng.choice(["zz", "level", "scores", "isBot", "runes"]).encode() + b'"', text(rng)])
            out.insert(rng.randint(0, len(out)), key + b":" + junk(rng))
        if self.deep_at and rng.random() < 0.3:
            self.deep_at = False
            out.insert(rng.randint(0, len(out)), b'"zz":' + deep(rng))
        if rng.random() < 0.1:
            rng.shuffle(out)
        return b"{" + b",".join(out) + b"}"

    def array(self, make, n):
        return b"[" + b",".join(self.value(make) for _ in range(n)) + b"]"

    def item(self):
        rng = self.rng
        return self.obj([
            ("itemID", lambda: integer(rng, -5, 8000, self.odd_integers)),
            ("slot", lambda: integer(rng, -2, 7, self.odd_integers) if rng.random() < 0.9 else rng.choice([b"-9223372036854775808", b"9223372036854775807"])),
            ("count", lambda: integer(rng, -2, 12, self.odd_integers) if rng.random() < 0.9 else rng.choice([b"99", b"-9223372036854775808", b"9223372036854775807"])),
        ])

    def player(self, identity):
        rng = self.rng
        riot, summoner = identity
        return self.obj([
            ("riotId", lambda: riot),
            ("summonerName", lambda: summoner),
            ("championName", lambda: text(rng, long=rng.random() < 0.2)),
            ("rawChampionName", lambda: text(rng, long=rng.random() < 0.2) if rng.random() < 0.6 else b'""'),
            ("team", lambda: rng.choice([b'"ORDER"', b'"CHAOS"', b'""', b'"order"', text(rng)])),
            ("position", lambda: text(rng, long=rng.random() < 0.2)),
            ("items", lambda: self.array(self.item, rng.choice([0, 1, 2, 5, 6, 7, 8, 9]))),
        ])

    def event(self):
        rng = self.rng
        names = [b'"GameStart"', b'"MinionsSpawning"', b'"ChampionKill"', b'"GameEnd"', b'"gameend"', b'"GAMEEND"',
                 b'"GameEnd "', b'"Game\\u0045nd"', b'"G\\u0061meEnd"', b'"GameEn"', b'"\xffGameEnd"']
        weights = [10, 10, 10, 4, 2, 2, 1, 1, 1, 1, 1]
        return self.obj([("EventID", lambda: integer(rng, 0, 100)),
                         ("EventName", lambda: rng.choices(names, weights)[0]),
                         ("EventTime", lambda: number(rng))])

    def game(self):
        rng = self.rng
        count = rng.choices([0, 1, 2, 3, 5, 10, 19, 20, 21, 25], [1, 3, 10, 5, 5, 20, 3, 8, 3, 1])[0]
        keys = [(b'""', b'"p%d"' % i) if rng.random() < 0.3 else (b'"p%d#EUW"' % i, b'"p%d"' % i) for i in range(count)]
        active = rng.choice(keys) if keys and rng.random() < 0.9 else (text(rng), text(rng))
        roll = rng.random()
        if roll < 0.1 and keys:  # the player twice
            keys[rng.randrange(len(keys))] = active
        elif roll < 0.15:  # each side takes its own key
            active = (b'""', active[1])
        elif roll < 0.2:
            active = (b'""', b'""')
        players = [self.player(k) for k in keys]
        members = [
            ("activePlayer", lambda: self.obj([("riotId", lambda: active[0]), ("summonerName", lambda: active[1]),
                                               ("currentGold", lambda: number(rng, long=0.6))])),
            ("allPlayers", lambda: b"[" + b",".join(self.value(lambda p=p: p) for p in players) + b"]"),
            ("gameData", lambda: self.obj([("mapNumber", lambda: integer(rng, 0, 30, self.odd_integers)),
                                           ("gameTime", lambda: number(rng, long=0.6)),
                                           ("gameMode", lambda: b'"CLASSIC"')])),
            ("events", lambda: self.obj([("Events", lambda: self.array(self.event, rng.choice([0, 1, 2, 5])))])),
        ]
        return self.obj(members)


# --- the sample, with a few pieces changed ---------------------------------------

class Sample:
    def __init__(self):
        self.text = SAMPLE.read_bytes()
        self.root = spans.parse(self.text)
        self.containers = list(spans.walk(self.root))
        self.scalars = [(c, k) for c in self.containers for k in range(len(c.items))
                        if not any(k == j for j, _ in c.children)]
        self.members = [(c, k) for c in self.containers if c.kind == "{" for k in range(len(c.items))]
        players = self.containers_named(self.root, b'"allPlayers"')
        self.players_list = players
        self.player_texts = [self.text[a:e] for a, _, e in players.items]
        last_event = self.containers_named(self.containers_named(self.root, b'"events"'), b'"Events"').children[-1][1]
        k = last_event.keys.index(b'"EventName"')
        self.game_end = last_event.items[k][1:]  # value span of the closing GameEnd

    def containers_named(self, container, key):
        k = container.keys.index(key)
        return next(child for j, child in container.children if j == k)

    def mutate(self, rng):
        edits = []  # (start, end, replacement), non-overlapping
        # Most matches are still running: the closing event renamed, so that the reduction runs.
        end_name = rng.choices([b'"GameMid"', b'"GameEnd"', b'"gameEnd"', b'"Game\\u0045nd"', b'null', b'"GAMEEND"'],
                               [70, 10, 5, 5, 5, 5])[0]
        edits.append((self.game_end[0], self.game_end[1], end_name))
        if rng.random() < 0.3:
            n = rng.choice([1, 2, 3, 9, 11, 19, 20, 21])
            chosen = [rng.choice(self.player_texts) for _ in range(n)]
            if rng.random() < 0.7:  # the player's own entry exactly once, others copies of the rest
                chosen = [rng.choice(self.player_texts[:4] + self.player_texts[5:]) for _ in range(n - 1)]
                chosen.insert(rng.randint(0, n - 1), self.player_texts[4])
            edits.append((self.players_list.start, self.players_list.end, b"[" + b",".join(chosen) + b"]"))
        for _ in range(rng.randint(1, 6)):
            op = rng.random()
            if op < 0.4:
                c, k = rng.choice(self.scalars)
                _, v, e = c.items[k]
                edits.append((v, e, rng.choice([wrong_kind(rng), number(rng), text(rng), b"null", text(rng, True)])))
            elif op < 0.6:
                c, k = rng.choice(self.members)
                a, v, _ = c.items[k]
                canonical = c.keys[k][1:-1].decode()
                edits.append((a, v, name(rng, canonical) + b":"))
            elif op < 0.75:
                c, k = rng.choice(self.members)
                a, _, e = c.items[k]
                # The same member again, after itself: a repeat with another value.
                edits.append((e, e, b"," + c.keys[k] + b":" + rng.choice([b"null", junk(rng), wrong_kind(rng)])))
            elif op < 0.85:
                c = rng.choice(self.containers)
                if c.items:
                    a, b = spans.removal(c, rng.randrange(len(c.items)))
                    edits.append((a, b, b""))
            elif op < 0.95:
                c, k = rng.choice(self.members)
                a, v, e = c.items[k]
                edits.append((e, e, b',"zz":' + (deep(rng) if rng.random() < 0.1 else junk(rng))))
            else:
                edits.append((len(self.text), len(self.text), rng.choice([b" x", b"{}", b",", b"\n\t ", b"\x00"])))
        return splice(self.text, edits)


def splice(text, edits):
    """Applies the edits that do not overlap an earlier one."""
    kept = []
    for a, b, new in edits:
        if all(b <= ka or a >= kb for ka, kb, _ in kept if not (a == b == ka == kb)):
            kept.append((a, b, new))
    kept.sort(key=lambda e: (e[0], e[1]))
    out = []
    at = 0
    for a, b, new in kept:
        if a < at:
            continue
        out.append(text[at:a])
        out.append(new)
        at = b
    out.append(text[at:])
    return b"".join(out)


# --- the whole document ----------------------------------------------------------

_sample = None
# Of the document being made:
_faults = 0.0  # chance of a syntax error per text and number
_long = 0.0  # chance of a number with 800 to 2,000 digits or a six-digit exponent, per number

REFUSED = b"game-data-unavailable"


def case(seed, index):
    """Document index of seed, and the answer it must have when the document itself
    settles it (else None)."""
    global _sample, _faults, _long
    rng = random.Random(f"{seed}:{index}")
    _faults = rng.choice([0.0] * 8 + [0.002, 0.02])
    _long = rng.choice([0.0] * 10 + [0.05, 0.25])
    roll = rng.random()
    if roll < 0.1:
        if _sample is None:
            _sample = Sample()
        text = _sample.mutate(rng)
        if rng.random() < 0.3:
            text = SAMPLE_BREAKS.sub(rng.choice([b"", b" ", b"\r\n", b"\r", b"\n \t\r", b"\r\n\t\t\t\t"]), text)
    elif roll < 0.12:
        return rng.choice([b"", b" ", b"null", b" null ", b"[]", b"5", b'"game"', b"true", b"{}", b"{", b"nul",
                           b"[" * 1000000, b"{} {}", b"null x", b"\xef\xbb\xbf{}"]), None
    else:
        text = spaced(rng, Doc(rng).game())
        if rng.random() < 0.05:
            text = (rng.choice([b" ", b"\n", b"\r\n\t", b"\t \t\r\r"]) + text
                    + rng.choice([b"", b" ", b"\n", b" x", b"{}", b",", b"]", b"\x00", b"null", b" /", b"\r\n\t "]))
    if rng.random() < 0.04:
        return near_miss(rng, text), REFUSED
    return text, None


def document(seed, index):
    return case(seed, index)[0]


if __name__ == "__main__":
    # Writes a few small documents of one seed as a fuzzing corpus:
    #   tests/differential/generate.py SEED COUNT FOLDER
    import sys
    seed, count, folder = int(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
    folder.mkdir(parents=True, exist_ok=True)
    written = 0
    for i in range(100000):
        doc = document(seed, i)
        if 0 < len(doc) <= 3000:
            (folder / f"generated-{seed}-{i}.json").write_bytes(doc)
            written += 1
            if written == count:
                break
