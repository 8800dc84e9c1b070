"""JSON numbers that take a reader off its short paths: 800 to 2,000 significant
digits, most of them at a point where rounding is hardest (exactly halfway between
two doubles, or just either side of it, near the subnormals and the ends of the
range), and exponents of six digits or more. A reader that keeps a fixed number of
digits, or of exponent digits, gets some of them wrong."""
import math
from fractions import Fraction

LARGEST = 2.0 ** 1023 * (2 - 2.0 ** -52)
SMALLEST_NORMAL = 2.0 ** -1022


def _double(rng):
    """A double whose neighbourhood is worth reading around."""
    roll = rng.random()
    if roll < 0.25:  # any size
        return math.ldexp(1 + rng.random(), rng.randint(-1022, 1023)) if rng.random() < 0.9 else LARGEST
    if roll < 0.45:  # subnormal
        return math.ldexp(rng.randrange(1, 2 ** 52) >> rng.randrange(52), -1074)
    if roll < 0.65:  # at the edges: zero and the smallest subnormal, the last subnormal, the largest doubles
        return rng.choice([0.0, 5e-324, 1e-323, SMALLEST_NORMAL, math.nextafter(SMALLEST_NORMAL, 0),
                           LARGEST, math.nextafter(LARGEST, 0)])
    if roll < 0.85:  # a power of two, or the double below one, where the step between doubles changes
        x = math.ldexp(1, rng.randint(-1074, 1023))
        return x if rng.random() < 0.5 else math.nextafter(x, 0)
    return float(rng.randrange(2 ** 53, 2 ** 64))  # an integer past 2^53, written with its digits


def _exact(value):
    """value (a fraction over a power of two) as (digits, point): 0.<digits> times ten to point."""
    k = value.denominator.bit_length() - 1
    scaled = str(value.numerator * 5 ** k)
    return scaled.rstrip("0"), len(scaled) - k


def _halfway(rng):
    """(digits, point) exactly halfway between a double and the next one up."""
    x = _double(rng)
    up = Fraction(2 ** 1024) if x == LARGEST else Fraction(math.nextafter(x, math.inf))
    return _exact((Fraction(x) + up) / 2)


def _digits(rng, n):
    return "".join(str(rng.randrange(10 ** 50)).zfill(50) for _ in range(n // 50 + 1))[:n]


def _mantissa(rng):
    """(digits, point) with 800 to 2,000 significant digits."""
    digits, point = _halfway(rng)
    size = max(rng.randint(800, 2000), len(digits) + 1)
    roll = rng.random()
    if roll < 0.35:  # exactly halfway, with zeros after it
        return digits + "0" * (size - len(digits)), point
    if roll < 0.6:  # a hair above halfway
        return digits + "0" * (size - len(digits) - 1) + "1", point
    if roll < 0.85:  # a hair below: ...d000 less one in the last place is ...(d-1)999
        below = (digits[:-1] + str(int(digits[-1]) - 1) + "9" * (size - len(digits))).lstrip("0")
        return below, point - (size - len(below))
    # Near, not at, halfway: the digits of the double and then any.
    return (digits[:rng.randint(1, len(digits))] + _digits(rng, size)).rstrip("0") or "1", point


def _spell(rng, digits, point):
    """0.<digits> times ten to point as a JSON number, in one of the forms a reader meets."""
    roll = rng.random()
    if roll < 0.35:  # all digits before the point: the form a capped digit count loses
        head, exp = digits, point - len(digits)
    elif roll < 0.55:
        zeros = rng.choice([0, 0, 1, 3])
        head, exp = "0." + "0" * zeros + digits, point + zeros
    elif roll < 0.8:
        head, exp = digits[0] + "." + (digits[1:] or "0"), point - 1
    else:
        at = rng.randint(1, len(digits))
        head, exp = digits[:at] + "." + (digits[at:] or "0"), point - at
    sign = "-" if rng.random() < 0.2 else ""
    if exp == 0 and rng.random() < 0.5:
        return (sign + head).encode()
    return (sign + head + _exponent(rng, exp)).encode()


def _exponent(rng, exp):
    mark = rng.choice("eE")
    sign = "-" if exp < 0 else rng.choice(["", "+"])
    zeros = "0" * rng.choice([0, 0, 0, 1, 7])
    return f"{mark}{sign}{zeros}{abs(exp)}"


def long_mantissa(rng):
    return _spell(rng, *_mantissa(rng))


def long_exponent(rng):
    """A number whose exponent has six digits or more."""
    roll = rng.random()
    if roll < 0.55:  # far past either end of the range: out of range, or zero
        head = rng.choice(["1", "-1", "0", "-0.0", "2.5", "9" * 20, "0.0001"])
        return (head + _exponent(rng, rng.choice([1, -1]) * rng.choice([100000, 123456, 999999, 10 ** 7, 10 ** 19,
                                                                            10 ** 40]))).encode()
    if roll < 0.97:  # an ordinary exponent behind a run of zeros: 1e-0000000300
        head = rng.choice(["1", "-4.5", "17", "0.25", "123456789"])
        mark = rng.choice("eE") + rng.choice(["", "+", "-"])
        return (head + mark + "0" * rng.randint(6, 40) + str(rng.randint(0, 330))).encode()
    # Six digits balanced by as many zeros before or after the digits, so the value is
    # an ordinary one: 0.000...0001e100000, 1000...000e-100000. A hundred thousand
    # bytes each, so few.
    digits = str(rng.randint(1, 10 ** rng.randint(1, 17)))
    digits = digits.rstrip("0") or "1"
    point = rng.randint(-330, 310)
    zeros = rng.randint(100000, 101000) + abs(point) + len(digits)
    sign = "-" if rng.random() < 0.2 else ""
    if rng.random() < 0.5:
        return (sign + "0." + "0" * zeros + digits + _exponent(rng, point + zeros)).encode()
    return (sign + digits + "0" * zeros + _exponent(rng, point - len(digits) - zeros)).encode()
