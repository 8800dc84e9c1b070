"""Where the members and elements of a JSON text lie, byte by byte, without decoding
anything: the generator splices the sample document with it and the shrinker cuts
pieces out of a failing one. Only for text that is valid JSON; returns None otherwise."""

SPACE = b" \t\r\n"


class Container:
    """An object or array: `items` holds (start, value_start, end) for each member or
    element (start is the key's quote for a member); `key` the raw key text."""

    def __init__(self, kind, start, depth):
        self.kind = kind  # "{" or "["
        self.start = start
        self.end = None
        self.depth = depth
        self.items = []
        self.keys = []
        self.children = []  # (item index, Container) for container values


def _skip_space(text, i):
    n = len(text)
    while i < n and text[i] in SPACE:
        i += 1
    return i


def _string_end(text, i):
    """text[i] is a quote; index after the closing quote."""
    n = len(text)
    i += 1
    while i < n:
        c = text[i]
        if c == 0x22:
            return i + 1
        i += 2 if c == 0x5C else 1
    raise ValueError("unterminated string")


def _scalar_end(text, i):
    n = len(text)
    if text[i] == 0x22:
        return _string_end(text, i)
    j = i
    while j < n and text[j] not in b",]}" and text[j] not in SPACE:
        j += 1
    if j == i:
        raise ValueError("empty value")
    return j


def parse(text, max_depth=200):
    """The root Container, or None when the text is a scalar, invalid, or nested too
    deep to be worth a structure (past that the shrinker cuts bytes)."""
    try:
        i = _skip_space(text, 0)
        if i >= len(text) or text[i] not in b"{[":
            return None
        root = Container(chr(text[i]), i, 1)
        stack = [root]
        i += 1

        def after_value(i):
            """Closes what ends at i; returns the next position and whether the root closed."""
            while True:
                top = stack[-1]
                i = _skip_space(text, i)
                if text[i] == 0x2C:
                    return i + 1, False
                if text[i] != (0x7D if top.kind == "{" else 0x5D):
                    raise ValueError("expected , or a closing bracket")
                i += 1
                top.end = i
                stack.pop()
                if not stack:
                    return i, True
                stack[-1].items[-1][2] = i

        while True:
            top = stack[-1]
            i = _skip_space(text, i)
            if text[i] == (0x7D if top.kind == "{" else 0x5D) and not top.items:
                i += 1
                top.end = i
                stack.pop()
                if not stack:
                    break
                stack[-1].items[-1][2] = i
                i, done = after_value(i)
                if done:
                    break
                continue
            start = i
            key = None
            if top.kind == "{":
                if text[i] != 0x22:
                    return None
                j = _string_end(text, i)
                key = text[i:j]
                i = _skip_space(text, j)
                if text[i] != 0x3A:
                    return None
                i = _skip_space(text, i + 1)
            value_start = i
            top.keys.append(key)
            if text[i] in b"{[":
                if len(stack) >= max_depth:
                    return None
                child = Container(chr(text[i]), i, top.depth + 1)
                top.items.append([start, value_start, None])
                top.children.append((len(top.items) - 1, child))
                stack.append(child)
                i += 1
                continue
            end = _scalar_end(text, i)
            top.items.append([start, value_start, end])
            i, done = after_value(end)
            if done:
                break
        if text[_skip_space(text, i):]:
            return None
        return root
    except (IndexError, ValueError):
        return None


def walk(root):
    """Every container, outermost first."""
    todo = [root]
    while todo:
        c = todo.pop()
        yield c
        todo.extend(child for _, child in c.children)


def removal(container, k):
    """The byte range whose removal drops item k of the container and one comma."""
    items = container.items
    if k + 1 < len(items):
        return items[k][0], items[k + 1][0]
    if k > 0:
        return items[k - 1][2], items[k][2]
    return items[k][0], items[k][2]
