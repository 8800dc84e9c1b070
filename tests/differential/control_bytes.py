"""Raw bytes inside strings at every place of the reader's search, for the differential
test. Our reader looks through a string sixteen bytes at a time while sixteen bytes of
the document are left, then one byte at a time, and starts again after each escape; a
fault there may show at one offset of a block only, or only in the bytes after the
last whole block.

Every byte below 0x20 goes at every offset of a 37-byte text: across three blocks where
more of the document follows, and into the bytes after the last whole block where the
text ends the document; in text that is read (a champion's name), text that is skipped
and a member name, straight after the opening quote or after an escape. Each such
document must be refused by both readers. DEL, characters of two and three bytes and
invalid bytes at the same places are text: both readers must give the same snapshot."""

LENGTH = 37
CONTROLS = [bytes([c]) for c in range(0x20)]
PASSING = [b"\x7f", "\u00e9".encode(), "\u4e2d".encode(), b"\xff", b"\x80"]
ACTIVE = b'"activePlayer":{"summonerName":"me","currentGold":500},"gameData":{"gameTime":1}'
# Where the text sits: as a value that is read, one that is skipped, or a member's name.
MEMBERS = {
    "read text": lambda text: b'"championName":"' + text + b'"',
    "skipped text": lambda text: b'"zz":"' + text + b'"',
    "member name": lambda text: b'"' + text + b'":1',
}
# The player with that member, followed by more of the document or ending it.
LAYOUTS = {
    "followed": lambda member: (b'{"allPlayers":[{"summonerName":"me",' + member + b'},{"summonerName":"x"}],'
                                + ACTIVE + b"}"),
    "at the end": lambda member: (b"{" + ACTIVE + b',"allPlayers":[{"summonerName":"x"},{"summonerName":"me",'
                                  + member + b"}]}"),
}
PREFIXES = {"": b"", " after an escape": b"\\n"}


def cases():
    """(what, document, refused) for every byte, offset, place and layout."""
    out = []
    for layout_name, layout in LAYOUTS.items():
        for member_name, member in MEMBERS.items():
            for prefix_name, prefix in PREFIXES.items():
                where = f"{member_name}{prefix_name}, {layout_name}"
                for at in range(LENGTH):
                    for piece in CONTROLS + PASSING:
                        text = prefix + b"a" * at + piece + b"a" * (LENGTH - 1 - at)
                        out.append((f"byte {piece.hex()} at {at} of {where}", layout(member(text)),
                                    piece in CONTROLS))
    return out
