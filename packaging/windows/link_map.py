"""The GNU ld map of the Windows build (build/windows/cmake/velmorra-daze.exe.map): every
input section the link laid out, with its address, its size, the file it came from and
the global symbols it defines. Sections the link dropped are not in it."""
import bisect
import os
import re
from dataclasses import dataclass, field

HEX = re.compile(r"^0x[0-9a-f]+$")


@dataclass
class Piece:
    output: str  # the exe's section: .text, .rdata, ...
    name: str  # the input section: .text, .text$crc32_z (a function of its own), ...
    address: int
    size: int
    source: str  # /path/libz.a(crc32.o), CMakeFiles/.../main.cpp.obj, ...
    symbols: list = field(default_factory=list)  # (address, name)

    @property
    def archive(self):
        """The library's file name for an archive member, else the object's."""
        return os.path.basename(self.source.split("(", 1)[0])

    @property
    def member(self):
        """The object's name inside its archive, or the object file's own."""
        if "(" in self.source and self.source.endswith(")"):
            return self.source.rsplit("(", 1)[1][:-1]
        return os.path.basename(self.source)

    @property
    def function(self):
        """The function a section of its own holds (-ffunction-sections), else None."""
        prefix, _, name = self.name.partition("$")
        return name if prefix in (".text", ".text.unlikely", ".text.startup") and name else None


class LinkMap:
    def __init__(self, path):
        self.path = path
        self.pieces = list(pieces(path))
        self.outputs = outputs(path)
        self._code = sorted((p.address, p) for p in self.pieces if p.output == ".text" and p.size)
        self._starts = [address for address, _ in self._code]

    def describes(self, image):
        """Whether this is the map of `image`'s own link: every section where the map laid
        it out, and the code of the same length. A map left from another build would put
        other functions at the exe's addresses."""
        for section in image.sections:
            if section.name in self.outputs:
                address, size = self.outputs[section.name]
                if address != image.image_base + section.rva:
                    return False
                if section.name == ".text" and not 0 <= size - section.virtual_size < 0x1000:
                    return False
        return ".text" in self.outputs

    def piece_at(self, address):
        """The code piece that holds `address`, or None."""
        i = bisect.bisect_right(self._starts, address) - 1
        if i >= 0:
            piece = self._code[i][1]
            if piece.address <= address < piece.address + piece.size:
                return piece
        return None

    def symbol(self, name):
        """The address of a global symbol, or None."""
        for piece in self.pieces:
            for address, symbol in piece.symbols:
                if symbol == name:
                    return address
        return None

    def name_at(self, address):
        """The nearest global symbol at or before `address` in its piece, else the piece's
        own function name, else its file: what a person reads as "where"."""
        piece = self.piece_at(address)
        if piece is None:
            return f"{address:#x}"
        before = [(a, s) for a, s in piece.symbols if a <= address]
        name = max(before)[1] if before else piece.function or piece.name
        return f"{name} ({piece.member})"


def outputs(path):
    """{section: (address, size)} of the exe's sections as the map lays them out."""
    found = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            words = line.split()
            if (len(words) == 3 and not line[0].isspace() and words[0].startswith(".") and HEX.match(words[1])
                    and HEX.match(words[2])):
                found[words[0]] = (int(words[1], 16), int(words[2], 16))
    return found


def pieces(path):
    """Every input section laid out, in the map's order."""
    output = None
    pending = None  # an input section name that stood alone on its line
    current = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                break
        for line in f:
            words = line.split()
            if not words:
                continue
            if not line[0].isspace():
                output = words[0]
                current = None
                continue
            if line.startswith(" .") and not line.startswith("  "):
                if len(words) == 1:
                    pending = words[0]
                elif len(words) >= 4 and HEX.match(words[1]) and HEX.match(words[2]):
                    current = Piece(output, words[0], int(words[1], 16), int(words[2], 16), " ".join(words[3:]))
                    yield current
                    pending = None
                continue
            if pending and len(words) >= 3 and HEX.match(words[0]) and HEX.match(words[1]):
                current = Piece(output, pending, int(words[0], 16), int(words[1], 16), " ".join(words[2:]))
                pending = None
                yield current
                continue
            pending = None
            if (current is not None and len(words) >= 2 and HEX.match(words[0]) and not HEX.match(words[1])
                    and "=" not in words and not words[1].startswith(("*", "."))):
                current.symbols.append((int(words[0], 16), " ".join(words[1:])))
            elif words[0].startswith("*"):
                current = None
