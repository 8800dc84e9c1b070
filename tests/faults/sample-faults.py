#!/usr/bin/env python3
"""Makes faults in C++ sources by rule, for tests/faults/plant-faults.sh --since/--files.

Each fault changes one source line: a comparison flipped, an integer constant moved by
one, a `!` dropped, `&&` and `||` swapped, a condition made `true` or `false`, a call,
an assignment or a `return` of an error deleted, or a line that sets a time limit or a
bound removed. The source is read as C++ tokens, so templates, `->`, shifts, comments,
strings and preprocessor lines are left alone.

Prints one fault a line, fields apart by \\x1f: file, line number, operator, the line,
the line as changed, the change as shown to a reader, and the reason from the
equivalents file when it names the fault (such a fault is then not run). Says on stderr
how many it found and which seed it drew with.
"""

from __future__ import annotations

import argparse
import difflib
import random
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

OPERATORS = ("compare", "constant", "negation", "logic", "condition", "delete", "bound")


# --- Tokens ---

@dataclass
class Token:
    kind: str  # id, num, str, chr, punct
    text: str
    line: int  # 1-based
    col: int  # 0-based, within the line
    end: int  # column just past the token (on the same line)


PUNCTUATORS = sorted(
    "<<= >>= <=> ->* ... :: -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= .* ## "
    "{ } [ ] ( ) ; : ? , . + - * / % ^ & | ~ ! = < > #".split(),
    key=len, reverse=True)
ENCODING_PREFIX = re.compile(r"(u8|u|U|L)?R?$")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9a-zA-Z_]|[0-9a-zA-Z_.])*")
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


def tokenize(text: str) -> list[Token]:
    """The code tokens of a C++ file; comments, preprocessor lines and text that lies
    in a block for another platform are left out."""
    tokens: list[Token] = []
    lines = text.split("\n")
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line) + 1)

    def where(pos: int) -> tuple[int, int]:
        lo, hi = 0, len(starts) - 1
        while lo + 1 < hi:
            mid = (lo + hi) // 2
            if starts[mid] <= pos:
                lo = mid
            else:
                hi = mid
        return lo + 1, pos - starts[lo]

    def add(kind: str, a: int, b: int) -> None:
        line, col = where(a)
        end_line, _ = where(max(a, b - 1))
        # A token over several lines (a raw string) is kept whole but never changed.
        tokens.append(Token(kind, text[a:b], line, col, col + (b - a) if end_line == line else col))

    foreign = foreign_lines(lines)
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and text.startswith("\n", i + 1):
            i += 2
            continue
        if at_line_start and c == "#":  # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" and i + 1 < n else 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        m = IDENT.match(text, i)
        if m:
            j = m.end()
            if j < n and text[j] in "\"'" and ENCODING_PREFIX.match(m.group()):
                if text[j] == '"' and m.group().endswith("R"):
                    k = text.find("(", j)
                    delimiter = ")" + text[j + 1:k] + '"'
                    e = text.find(delimiter, k)
                    e = n if e < 0 else e + len(delimiter)
                    add("str", i, e)
                    i = e
                    continue
                e = quoted_end(text, j)
                add("str" if text[j] == '"' else "chr", i, e)
                i = e
                continue
            add("id", i, j)
            i = j
            continue
        if c in "\"'":
            e = quoted_end(text, i)
            add("str" if c == '"' else "chr", i, e)
            i = e
            continue
        m = NUMBER.match(text, i)
        if m:
            add("num", i, m.end())
            i = m.end()
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                add("punct", i, i + len(p))
                i += len(p)
                break
        else:
            add("punct", i, i + 1)  # a byte C++ does not know; left as it is
            i += 1
    return [t for t in tokens if t.line not in foreign]


def quoted_end(text: str, i: int) -> int:
    quote = text[i]
    j = i + 1
    while j < len(text) and text[j] != quote and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
    return j + 1


WINDOWS = re.compile(r"\b(_WIN32|_WIN64|_MSC_VER|__MINGW32__|__MINGW64__)\b")


def foreign_lines(lines: list[str]) -> set[int]:
    """Lines inside a preprocessor block for Windows (or its #else on Windows): not
    built here, so a fault there cannot be caught here."""
    foreign: set[int] = set()
    stack: list[bool | None] = []  # per open #if: True = Windows only, False = not Windows, None = either
    for number, line in enumerate(lines, 1):
        directive = re.match(r"\s*#\s*(\w+)(.*)", line)
        if directive:
            word, rest = directive.groups()
            if word in ("if", "ifdef", "ifndef"):
                windows = bool(WINDOWS.search(rest))
                negated = word == "ifndef" or bool(re.match(r"\s*!", rest))
                stack.append(None if not windows else (not negated))
            elif word in ("else", "elif") and stack:
                stack[-1] = None if stack[-1] is None or word == "elif" else (not stack[-1])
            elif word == "endif" and stack:
                stack.pop()
            continue
        if any(s is True for s in stack):
            foreign.add(number)
    return foreign


# --- What the tokens mean ---

CONTROL = {"if", "while", "for", "switch", "catch"}
DECLARING = {"const", "constexpr", "static", "auto", "using", "typedef", "namespace", "template", "extern",
             "int", "long", "short", "char", "bool", "unsigned", "signed", "double", "float", "void",
             "struct", "class", "enum", "union", "friend", "virtual", "inline", "thread_local", "volatile"}
NOT_A_STATEMENT = {"break", "continue", "goto", "co_await", "co_return", "co_yield", "throw", "case",
                   "default", "else", "do", "try", "delete", "new", "public", "private", "protected"}
ASSIGNING = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
BOUND_WORD = re.compile(r"(?i)limit|timeout|deadline|expir|max|min(?!us)|bound|budget|lifetime|idle|room|cap(?:acity)?\b"
                        r"|depth|until|remaining")
ERROR_VALUE = re.compile(r"(?i)^(false|-\s*1|nullptr|(std\s*::\s*)?nullopt)$|err|fail|unexpected")


class Code:
    """A file's tokens with their pairs matched: brackets, and the angle brackets of
    template argument lists."""

    def __init__(self, text: str):
        self.lines = text.split("\n")
        self.tokens = tokenize(text)
        self.pair: dict[int, int] = {}
        self.enclosing: list[int] = []  # per token, the index of the innermost open `{`, or -1
        self.in_brackets: list[bool] = []  # per token, whether a `(` or `[` is open around it
        stack: list[int] = []
        braces: list[int] = []
        for k, t in enumerate(self.tokens):
            self.enclosing.append(braces[-1] if braces else -1)
            self.in_brackets.append(bool(stack) and self.tokens[stack[-1]].text != "{")
            if t.kind != "punct":
                continue
            if t.text in "([{":
                stack.append(k)
                if t.text == "{":
                    braces.append(k)
            elif t.text in ")]}" and stack:
                open_ = stack.pop()
                self.pair[open_], self.pair[k] = k, open_
                if t.text == "}" and braces:
                    braces.pop()
        self.template = self._template_angles()

    def text(self, k: int) -> str:
        return self.tokens[k].text if 0 <= k < len(self.tokens) else ""

    def _template_angles(self) -> set[int]:
        """The `<`, `>` and `>>` tokens that open or close template argument lists."""
        angles: set[int] = set()
        toks = self.tokens
        for k, t in enumerate(toks):
            if t.text != "<" or k in angles:
                continue
            prev = self.text(k - 1)
            if prev == "operator" or (k >= 2 and self.text(k - 2) == "operator"):
                angles.add(k)
                continue
            if prev == "template" or (k > 0 and toks[k - 1].kind == "id"):
                found = self._angle_close(k)
                if found:
                    angles.update(found)
        return angles

    def _angle_close(self, k: int) -> list[int] | None:
        """The angle tokens from the `<` at k to the one that closes it, when the text
        between reads as template arguments; None when the `<` is a comparison."""
        depth, j, seen = 1, k + 1, [k]
        while j < len(self.tokens):
            t = self.tokens[j]
            if t.text in ("(", "[") and j in self.pair:
                j = self.pair[j] + 1
                continue
            if t.text in (";", "{", "}", ")", "]", "&&", "||", "?", "=", "+=", "-=", "<=", ">=", "==", "!="):
                return None
            if t.text == "<":
                depth += 1
            elif t.text == ">":
                depth -= 1
            elif t.text == ">>":
                depth -= 2
            if t.text in ("<", ">", ">>"):
                seen.append(j)
            if depth <= 0:
                return seen
            j += 1
        return None

    def is_logical(self, k: int) -> bool:
        """Whether `&&` at k joins two conditions rather than naming an rvalue reference."""
        t = self.tokens[k]
        line = self.lines[t.line - 1]
        spaced_before = t.col > 0 and line[t.col - 1] in " \t"
        prev = self.tokens[k - 1] if k > 0 else None
        if prev is not None and not spaced_before and (prev.kind == "id" or prev.text in (">", "auto")):
            nxt = self.tokens[k + 1] if k + 1 < len(self.tokens) else None
            if (nxt is not None and nxt.kind == "id") or self.text(k + 1) in (")", ",", ">"):
                return False
        return True

    def is_body(self, k: int) -> bool:
        """Whether the statement starting at k is the whole body of an `if`, `else` or loop."""
        before = self.text(k - 1)
        return before in ("else", "do") or (before == ")" and self.text(self.pair.get(k - 1, 0) - 1) in CONTROL)

    def opens_function_body(self, brace: int) -> bool:
        if brace < 0:
            return True
        prev = self.text(brace - 1)
        if prev == ")":
            before = self.text(self.pair.get(brace - 1, 0) - 1)
            return before not in CONTROL
        return prev not in ("else", "do", "try", ";", "{", "}", ":", "=", ",", "(", "return")


# --- Faults on one line ---

@dataclass
class Fault:
    file: str
    line: int
    operator: str
    before: str
    after: str
    reason: str = ""


def replace(line: str, a: int, b: int, new: str) -> str:
    return line[:a] + new + line[b:]


@dataclass
class Integer:
    value: int
    prefix: str  # 0x, 0b or none
    upper: bool  # hex digits in capitals
    suffix: str

    def moved(self, value: int) -> str:
        if self.prefix.lower() == "0x":
            digits = f"{value:X}" if self.upper else f"{value:x}"
        elif self.prefix:
            digits = f"{value:b}"
        else:
            digits = str(value)
        return self.prefix + digits + self.suffix


def integer_literal(text: str) -> Integer | None:
    """An integer literal (not an octal one) read."""
    m = re.fullmatch(r"(0[xX])([0-9a-fA-F']+)([uUlLzZ]*)|(0[bB])([01']+)([uUlLzZ]*)|(0|[1-9][0-9']*)([uUlLzZ]*)", text)
    if not m:
        return None
    if m.group(1):
        digits = m.group(2).replace("'", "")
        return Integer(int(digits, 16), m.group(1), bool(re.search("[A-F]", digits)), m.group(3))
    if m.group(4):
        return Integer(int(m.group(5).replace("'", ""), 2), m.group(4), False, m.group(6))
    return Integer(int(m.group(7).replace("'", "")), "", False, m.group(8))


def constant_value(t: Token) -> int | None:
    """The value of an integer literal or, in a case label, a character literal."""
    if t.kind == "num":
        parsed = integer_literal(t.text)
        return parsed.value if parsed else None
    if t.kind == "chr" and len(t.text) == 3 and t.text[1] not in "\\'":
        return ord(t.text[1])
    return None


def faults_on(code: Code, path: str, number: int, by_line: dict[int, list[int]]) -> list[Fault]:
    line = code.lines[number - 1]
    here = by_line.get(number, [])
    found: list[Fault] = []

    def add(operator: str, after: str) -> None:
        if after != line and not any(f.after == after for f in found):
            found.append(Fault(path, number, operator, line, after))

    toks = code.tokens
    # Comparisons.
    flips = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
    for k in here:
        t = toks[k]
        if t.kind == "punct" and t.text in flips and k not in code.template and code.text(k - 1) != "operator":
            add("compare", replace(line, t.col, t.end, flips[t.text]))

    # Integer constants moved by one.
    for k in here:
        t = toks[k]
        literal = integer_literal(t.text) if t.kind == "num" else None
        if literal is None:
            continue
        label = code.text(k - 1) == "case"
        taken = case_labels(code, k) if label else set()
        for moved in (literal.value + 1, literal.value - 1):
            if moved in taken:
                continue  # a duplicate label does not build
            if moved >= 0:
                add("constant", replace(line, t.col, t.end, literal.moved(moved)))
            elif not (label or literal.prefix or literal.suffix.lower().startswith("u") or code.text(k - 1) in "-+~"):
                add("constant", replace(line, t.col, t.end, f"({moved})"))

    # A dropped `!`.
    for k in here:
        t = toks[k]
        if t.kind == "punct" and t.text == "!" and code.text(k - 1) != "operator":
            add("negation", replace(line, t.col, t.end, ""))

    # `&&` and `||` swapped.
    for k in here:
        t = toks[k]
        if t.text == "||" or (t.text == "&&" and code.is_logical(k)):
            add("logic", replace(line, t.col, t.end, "||" if t.text == "&&" else "&&"))

    # A condition made true or false; a loop's only false (true would not end).
    for k in here:
        t = toks[k]
        if t.kind != "id" or t.text not in ("if", "while", "for"):
            continue
        open_ = k + 1
        if code.text(open_) == "constexpr" or code.text(open_) != "(" or open_ not in code.pair:
            continue
        close = code.pair[open_]
        if toks[close].line != number:
            continue
        parts = split_top(code, open_ + 1, close, ";")
        if t.text == "for":
            if len(parts) != 3 or parts[1][0] == parts[1][1]:
                continue
            a, b = parts[1]
            words = ("false",)
        else:
            a, b = parts[-1]
            # do { } while (c); ends a loop as well.
            words = ("true", "false") if t.text == "if" else ("false",)
            if a == b or any(toks[j].text in ASSIGNING for j in range(a, b) if j not in code.template):
                continue  # a declaration as the condition: its name is used in the body
        for word in words:
            add("condition", replace(line, toks[a].col, toks[b - 1].end, word))

    # Statements deleted: calls, assignments, returns of an error; a line that sets a
    # limit or a bound, removed whole.
    for a, b in statements_on(code, here):
        kind = statement_kind(code, a, b)
        if kind is None:
            continue
        first, last = toks[a], toks[b]
        whole = line[:first.col].strip() == "" and (strip_comment(line[last.end:]) == "")
        if kind == "return" and code.text(b + 1) == "}" and code.opens_function_body(code.pair.get(b + 1, -1)):
            continue  # the function would end without a value
        # The body of an `if`, `else` or loop becomes empty, not the statement after it.
        empty = "{}" if code.is_body(a) else ""
        if whole:
            body = " ".join(toks[j].text for j in range(a, b + 1))
            add("bound" if BOUND_WORD.search(body) and kind != "return" else "delete", line[:first.col] + empty)
        else:
            new = replace(line, first.col, last.end, empty)
            add("delete", re.sub(r"(?<=\S) {2,}(?=\S)", " ", new).rstrip())

    # A one-line check against a limit (`if (x > limit) return ...;`), removed.
    if here:
        k0 = here[0]
        if toks[k0].text == "if" and code.text(k0 + 1) == "(" and (k0 + 1) in code.pair:
            end = statement_end(code, code.pair[k0 + 1] + 1)
            if end is not None and toks[end].line == number and end == here[-1] and code.text(end + 1) != "else":
                close = code.pair[k0 + 1]
                condition = [toks[j].text for j in range(k0 + 2, close) if j not in code.template]
                if BOUND_WORD.search(" ".join(condition)) and {"<", "<=", ">", ">="} & set(condition):
                    add("bound", line[:toks[k0].col] + ("{}" if code.is_body(k0) else ""))
    return found


def strip_comment(rest: str) -> str:
    rest = rest.strip()
    return "" if rest.startswith("//") or rest.startswith("/*") else rest


def split_top(code: Code, a: int, b: int, separator: str) -> list[tuple[int, int]]:
    parts, start, j = [], a, a
    while j < b:
        t = code.tokens[j]
        if t.text in ("(", "[", "{") and j in code.pair:
            j = code.pair[j] + 1
            continue
        if t.text == separator:
            parts.append((start, j))
            start = j + 1
        j += 1
    parts.append((start, b))
    return parts


def case_labels(code: Code, k: int) -> set[int]:
    brace = code.enclosing[k]
    values = set()
    for j, t in enumerate(code.tokens):
        if code.enclosing[j] == brace and j > 0 and code.text(j - 1) == "case":
            v = constant_value(t)
            if v is not None:
                values.add(v)
    return values


def statement_end(code: Code, a: int) -> int | None:
    """The `;` that ends the statement starting at a, if it is a simple one."""
    j = a
    while j < len(code.tokens):
        t = code.tokens[j]
        if t.text in ("(", "[") and j in code.pair:
            j = code.pair[j] + 1
            continue
        if t.text == "{" and j in code.pair:
            # A lambda or a braced initializer inside the statement.
            j = code.pair[j] + 1
            continue
        if t.text == ";":
            return j
        if t.text == "}":
            return None
        j += 1
    return None


def statements_on(code: Code, here: list[int]) -> list[tuple[int, int]]:
    """Simple statements that lie on the line whole: (first token, its `;`)."""
    found = []
    if not here:
        return found
    on_line = set(here)
    toks = code.tokens
    for k in here:
        prev = code.text(k - 1)
        starts = (k == 0 or prev in (";", "{", "}", "else")
                  or (prev == ")" and code.text(code.pair.get(k - 1, 0) - 1) in ("if", "while", "for"))
                  or (prev == ":" and case_label_start(code, k - 1)))
        first = toks[k]
        simple = (first.kind == "id" and first.text not in CONTROL) or first.text in ("++", "--", "*", "::")
        if not starts or not simple or code.in_brackets[k]:
            continue
        end = statement_end(code, k)
        if end is not None and end in on_line and (not found or found[-1][1] < k):
            found.append((k, end))
    return found


def case_label_start(code: Code, colon: int) -> bool:
    j = colon - 1
    while j >= 0 and code.tokens[j].line == code.tokens[colon].line:
        if code.text(j) in ("case", "default"):
            return True
        if code.text(j) in (";", "{", "}", "?"):
            return False
        j -= 1
    return False


def statement_kind(code: Code, a: int, b: int) -> str | None:
    """call, assignment or return (of an error), for a statement worth deleting."""
    toks = code.tokens
    first = toks[a]
    if first.text == "return":
        value = " ".join(t.text for t in toks[a + 1:b])
        return "return" if value and ERROR_VALUE.search(value) else None
    if first.text in DECLARING or first.text in NOT_A_STATEMENT or first.text in CONTROL:
        return None
    if first.text in ("++", "--"):
        return "assignment"
    # A declaration: a (qualified, templated) type name, then a name.
    j = a
    if first.kind == "id":
        while True:
            if code.text(j + 1) == "<" and (j + 1) in code.template:
                depth = 0
                while j + 1 < b:
                    j += 1
                    if toks[j].text == "<" and j in code.template:
                        depth += 1
                    elif toks[j].text == ">" and j in code.template:
                        depth -= 1
                    elif toks[j].text == ">>" and j in code.template:
                        depth -= 2
                    if depth <= 0:
                        break
            if code.text(j + 1) == "::" and toks[j + 2].kind == "id":
                j += 2
                continue
            break
        after = j + 1
        while code.text(after) in ("&", "*", "&&", "const"):
            after += 1
        if toks[after].kind == "id" or code.text(after) == "[" and toks[j].kind == "id" and code.text(j) == "auto":
            return None
    top = set()
    x = a
    while x < b:
        if toks[x].text in ("(", "[", "{") and x in code.pair:
            x = code.pair[x] + 1
            continue
        top.add(toks[x].text)
        x += 1
    if top & ASSIGNING or code.text(b - 1) in ("++", "--"):
        return "assignment"
    if code.text(b - 1) == ")":
        return "call"
    return None


def shown(f: Fault, width: int = 64, context: int = 24) -> str:
    """The change as a reader wants it: the line before and after, cut around the
    change when long."""
    before, after = f.before.strip(), f.after.strip()
    if not after:
        return f"{before} \u2192 (removed)"
    if len(before) <= width:
        return f"{before} \u2192 {after}"
    head = 0
    while head < min(len(before), len(after)) and before[head] == after[head]:
        head += 1
    tail = 0
    while tail < min(len(before), len(after)) - head and before[-1 - tail] == after[-1 - tail]:
        tail += 1
    a = max(0, head - context)

    def cut(text: str) -> str:
        b = min(len(text), len(text) - tail + context)
        return ("\u2026" if a > 0 else "") + text[a:b] + ("\u2026" if b < len(text) else "")

    return f"{cut(before)} \u2192 {cut(after)}"


# --- Which lines ---

def changed_lines(old: str, new: str) -> set[int]:
    lines = set()
    matcher = difflib.SequenceMatcher(None, old.split("\n"), new.split("\n"), autojunk=False)
    for tag, _, _, j1, j2 in matcher.get_opcodes():
        if tag in ("replace", "insert"):
            lines.update(range(j1 + 1, j2 + 1))
    return lines


CXX = re.compile(r"^src/.*\.(cpp|hpp|h|cc)$")


def lines_since(repo: Path, tree: Path, rev: str, only: list[str]) -> dict[str, set[int] | None]:
    listed = subprocess.run(["git", "-C", str(repo), "diff", "--name-only", rev, "--", "src"],
                            check=True, capture_output=True, text=True).stdout.split()
    untracked = subprocess.run(["git", "-C", str(repo), "ls-files", "-o", "--exclude-standard", "--", "src"],
                               check=True, capture_output=True, text=True).stdout.split()
    wanted: dict[str, set[int] | None] = {}
    for path in sorted(set(listed) | set(untracked)):
        if not CXX.match(path) or "windows" in Path(path).name or (only and path not in only):
            continue
        copy = tree / path
        if not copy.is_file():
            continue
        before = subprocess.run(["git", "-C", str(repo), "show", f"{rev}:{path}"], capture_output=True, text=True)
        old = before.stdout if before.returncode == 0 else ""
        wanted[path] = changed_lines(old, copy.read_text(encoding="utf-8", errors="surrogateescape"))
    return wanted


# --- Equivalent faults ---

@dataclass
class Equivalent:
    file: str
    operator: str
    line: str
    after: str
    why: str
    near: str = ""


def read_equivalents(path: Path) -> list[Equivalent]:
    known: list[Equivalent] = []
    if not path.is_file():
        return known
    record: dict[str, str] = {}

    def flush() -> None:
        if not record:
            return
        missing = [k for k in ("file", "operator", "line", "with", "why") if k not in record]
        if missing:
            sys.exit(f"{path}: a record lacks {', '.join(missing)} (near {record})")
        if record["operator"] not in OPERATORS:
            sys.exit(f"{path}: no operator {record['operator']!r}")
        known.append(Equivalent(record["file"], record["operator"], record["line"], record["with"], record["why"],
                                record.get("near", "")))
        record.clear()

    for row in path.read_text(encoding="utf-8").split("\n"):
        if row.startswith("#"):
            continue
        if row.strip() == "":
            flush()
            continue
        key, sep, value = row.partition(": ")
        if not sep and row.endswith(":"):
            key, value = row[:-1], ""
        elif not sep or key not in ("file", "operator", "line", "with", "why", "near"):
            sys.exit(f"{path}: cannot read: {row}")
        record[key] = value.strip()
    flush()
    return known


def equivalence(fault: Fault, lines: list[str], known: list[Equivalent]) -> str:
    for e in known:
        if (e.file == fault.file and e.operator == fault.operator and e.line == fault.before.strip()
                and e.after == fault.after.strip()):
            above = next((lines[i - 1] for i in range(fault.line - 1, 0, -1) if lines[i - 1].strip()), "")
            if e.near and e.near not in above:
                continue
            return e.why
    return ""


# --- The run ---

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", default=".", help="the copy whose files are changed (default: here)")
    parser.add_argument("--repo", default=".", help="the git checkout, for --since")
    parser.add_argument("--since", metavar="REV", help="the lines changed since REV")
    parser.add_argument("--files", nargs="*", default=[], metavar="FILE", help="whole files")
    parser.add_argument("--sample", type=int, metavar="N", help="draw N faults at random (default: all)")
    parser.add_argument("--seed", type=int, metavar="S", help="the draw's seed (default: a new one, printed)")
    parser.add_argument("--equivalent", default="tests/faults/plant-faults.equivalent", help="faults known not to matter")
    args = parser.parse_args()
    if not args.since and not args.files:
        parser.error("say which lines: --since REV, --files FILE..., or both")
    tree, repo = Path(args.tree), Path(args.repo)

    if args.since:
        wanted = lines_since(repo, tree, args.since, args.files)
    else:
        wanted = {}
        for path in args.files:
            if not (tree / path).is_file():
                parser.error(f"no file {path}")
            wanted[path] = None
    known = read_equivalents(Path(args.equivalent))

    faults: list[Fault] = []
    texts: dict[str, list[str]] = {}
    line_count = 0
    for path, numbers in sorted(wanted.items()):
        code = Code((tree / path).read_text(encoding="utf-8", errors="surrogateescape"))
        texts[path] = code.lines
        by_line: dict[int, list[int]] = {}
        for k, t in enumerate(code.tokens):
            by_line.setdefault(t.line, []).append(k)
        chosen = sorted(by_line) if numbers is None else sorted(n for n in numbers if n in by_line)
        line_count += len(chosen)
        for number in chosen:
            faults.extend(faults_on(code, path, number, by_line))

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1_000_000)
    total = len(faults)
    if args.sample is not None and args.sample < total:
        faults = random.Random(seed).sample(faults, args.sample)
        faults.sort(key=lambda f: (f.file, f.line, OPERATORS.index(f.operator), f.after))
    for f in faults:
        f.reason = equivalence(f, texts[f.file], known)

    per_operator = ", ".join(f"{sum(f.operator == o for f in faults)} {o}" for o in OPERATORS)
    print(f"{total} faults on {line_count} lines of {len(wanted)} files; "
          f"{'drew ' + str(len(faults)) + ' with --seed ' + str(seed) if args.sample is not None else 'all of them'}"
          f" ({per_operator})", file=sys.stderr)
    for f in faults:
        fields = (f.file, str(f.line), f.operator, f.before, f.after, shown(f), f.reason)
        if any("\x1f" in x or "\n" in x for x in fields):
            continue
        print("\x1f".join(fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
