package main

import (
	"encoding/json"
	"math"
	"math/big"
	"math/rand"
	"strconv"
	"strings"
	"testing"
)

// The judge: whether f (or an overflow, when overflow is set) is the double nearest
// to the exact value of token, ties to the even one. It compares exact rationals
// only, so it shares nothing with strconv's rounding.
func correctlyRounded(t *testing.T, token string, f float64, overflow bool) bool {
	v, ok := new(big.Rat).SetString(token)
	if !ok {
		t.Fatalf("big.Rat cannot read %.60s", token)
	}
	a := new(big.Rat).Abs(v)
	// Halfway between the largest double and 2^1024: from here on a value overflows.
	limit := new(big.Rat).SetFloat64(math.MaxFloat64)
	limit.Add(limit, new(big.Rat).SetFloat64(math.Ldexp(1, 970)))
	if overflow {
		return a.Cmp(limit) >= 0
	}
	if math.IsInf(f, 0) || math.IsNaN(f) || math.Signbit(f) != strings.HasPrefix(token, "-") {
		return false
	}
	g := math.Abs(f)
	mid := func(x, y float64) *big.Rat {
		m := new(big.Rat).Add(new(big.Rat).SetFloat64(x), new(big.Rat).SetFloat64(y))
		return m.Quo(m, big.NewRat(2, 1))
	}
	lo := new(big.Rat)
	if g > 0 {
		lo = mid(math.Nextafter(g, 0), g)
	}
	hi := limit
	if g < math.MaxFloat64 {
		hi = mid(g, math.Nextafter(g, math.Inf(1)))
	}
	even := math.Float64bits(g)&1 == 0
	below, above := a.Cmp(lo), a.Cmp(hi)
	return below > 0 && above < 0 || (below == 0 || above == 0) && even
}

// exactDigits writes x exactly: x = 0.<digits> times ten to point.
func exactDigits(x *big.Rat) (digits string, point int) {
	// x is a dyadic fraction n/2^k, so n*5^k over 10^k is exact.
	num, den := x.Num(), x.Denom()
	k := den.BitLen() - 1
	n := new(big.Int).Mul(num, new(big.Int).Exp(big.NewInt(5), big.NewInt(int64(k)), nil))
	digits = strings.TrimRight(n.String(), "0")
	return digits, len(n.String()) - k
}

// spelled writes 0.<digits> times ten to point as a JSON number in one of the forms
// that reach the reader: an integer with an exponent, leading zeros after the point,
// one digit before the point, a point inside the digits.
func spelled(r *rand.Rand, neg bool, digits string, point int) string {
	var b strings.Builder
	if neg {
		b.WriteByte('-')
	}
	exp := 0
	switch r.Intn(4) {
	case 0:
		b.WriteString(digits)
		exp = point - len(digits)
	case 1:
		zeros := r.Intn(4)
		b.WriteString("0." + strings.Repeat("0", zeros) + digits)
		exp = point + zeros
	case 2:
		b.WriteString(digits[:1] + "." + digits[1:] + "0")
		exp = point - 1
	default:
		at := 1 + r.Intn(len(digits))
		if at == len(digits) {
			digits += "0"
		}
		b.WriteString(digits[:at] + "." + digits[at:])
		exp = point - at
	}
	if exp != 0 || r.Intn(2) == 0 {
		b.WriteByte("eE"[r.Intn(2)])
		if exp < 0 {
			b.WriteByte('-')
			exp = -exp
		} else if r.Intn(2) == 0 {
			b.WriteByte('+')
		}
		b.WriteString(strings.Repeat("0", r.Intn(3)*r.Intn(3)))
		b.WriteString(strconv.Itoa(exp))
	}
	return b.String()
}

// Doubles whose neighbourhood matters: random ones of every size, subnormals, the
// boundaries of the range and of the subnormals, powers of two, 2^53.
func interestingDoubles(r *rand.Rand) []float64 {
	xs := []float64{0, math.SmallestNonzeroFloat64, 2 * math.SmallestNonzeroFloat64, math.Ldexp(1, -1022),
		math.Nextafter(math.Ldexp(1, -1022), 0), math.MaxFloat64, math.Nextafter(math.MaxFloat64, 0),
		1 << 53, 1<<53 - 1, 1, 0.1, 1e308, 1e-308, 5e-324 * 12345}
	for i := 0; i < 300; i++ {
		switch i % 3 {
		case 0:
			xs = append(xs, math.Float64frombits(r.Uint64()&(1<<63-1)))
		case 1:
			xs = append(xs, math.Float64frombits(r.Uint64()&(1<<52-1)))
		default:
			xs = append(xs, math.Ldexp(1, r.Intn(2098)-1074))
		}
	}
	return xs
}

func TestReadFloatingIsCorrectlyRoundedOnLongMantissas(t *testing.T) {
	r := rand.New(rand.NewSource(1))
	cases, oldWrong := 0, 0
	check := func(token string) {
		cases++
		f, err := readFloating([]byte(token))
		if !correctlyRounded(t, token, f, err != nil) {
			t.Errorf("%.80s... (%d bytes): read %v, %v", token, len(token), f, err)
		}
		if old, oldErr := strconv.ParseFloat(token, 64); !correctlyRounded(t, token, old, oldErr != nil) {
			oldWrong++
		}
	}
	for _, x := range interestingDoubles(r) {
		if math.IsInf(x, 0) || math.IsNaN(x) {
			continue
		}
		next := new(big.Rat).SetInt(new(big.Int).Lsh(big.NewInt(1), 1024))
		if x < math.MaxFloat64 {
			next.SetFloat64(math.Nextafter(x, math.Inf(1)))
		}
		// Halfway between x and the next double, then just above and just below it,
		// each written with 800 to 2,000 significant digits.
		half := new(big.Rat).Add(new(big.Rat).SetFloat64(x), next)
		half.Quo(half, big.NewRat(2, 1))
		digits, point := exactDigits(half)
		length := 800 + r.Intn(1201)
		if len(digits) >= length {
			length = len(digits) + 1
		}
		padded := digits + strings.Repeat("0", length-len(digits))
		up := padded[:length-1] + "1"
		// Just below: ...d000 less one in the last place is ...(d-1)999.
		down := []byte(padded)
		k := len(digits) - 1
		down[k]--
		for i := k + 1; i < length; i++ {
			down[i] = '9'
		}
		neg := r.Intn(4) == 0
		check(spelled(r, neg, padded, point))
		check(spelled(r, neg, up, point))
		below := strings.TrimLeft(string(down), "0")
		check(spelled(r, neg, below, point-(len(down)-len(below))))
		// Random digits of the same size.
		random := strconv.Itoa(1+r.Intn(9)) + new(big.Int).Rand(r, new(big.Int).Exp(big.NewInt(10), big.NewInt(int64(length)), nil)).String()
		check(spelled(r, neg, strings.TrimRight(random, "0")+"1", point))
	}
	t.Logf("%d numbers checked; plain strconv.ParseFloat was wrong on %d of them", cases, oldWrong)
}

func TestReadFloatingExactCases(t *testing.T) {
	tiny := "0." + strings.Repeat("0", 99999) + "1"
	for _, c := range []struct {
		token string
		want  float64
		fails bool
	}{
		{"9007199254740993" + strings.Repeat("0", 800) + "e-800", 9007199254740992, false},
		{"1" + strings.Repeat("0", 900) + "e-591", 0, true},
		{"5" + strings.Repeat("0", 800) + "e-1124", 5e-324, false},
		{tiny + "e100000", 1, false},
		{tiny + "e+100001", 10, false},
		{"-" + tiny + "E100000", -1, false},
		{"1" + strings.Repeat("0", 100000) + "e-100000", 1, false},
		{"25" + strings.Repeat("0", 99999) + "e-100000", 2.5, false},
		{"1e100000", 0, true},
		{"1e-100000", 0, false},
		{"-1e-100000", math.Copysign(0, -1), false},
		{"1e99999999999999999999999999", 0, true},
		{"-1e-99999999999999999999999999", math.Copysign(0, -1), false},
		{"0e99999999999999999999999999", 0, false},
		{"-0.0e-5", math.Copysign(0, -1), false},
		{"1e00000000000000000000000000000308", 1e308, false},
		{"1.5e-0000000000000000000000000000000000000000000001", 0.15, false},
		{"0." + strings.Repeat("0", 67) + "1e66", 0.01, false},
		{"1.7976931348623158e308", math.MaxFloat64, false},
		{"1.7976931348623159e308", 0, true},
		{"2.4703282292062327e-324", 0, false},
		{"2.4703282292062328e-324", 5e-324, false},
	} {
		got, err := readFloating([]byte(c.token))
		if (err != nil) != c.fails || !c.fails && math.Float64bits(got) != math.Float64bits(c.want) {
			t.Errorf("%.40s... (%d bytes): read %v, %v; want %v (failing: %v)", c.token, len(c.token), got, err, c.want, c.fails)
		}
	}
}

func TestFloatingMembers(t *testing.T) {
	for _, c := range []struct {
		doc   string
		want  float64
		fails bool
	}{
		{`{"gameData":{"gameTime":12.5}}`, 12.5, false},
		{`{"gameData":{"gameTime":12.5,"gameTime":null}}`, 12.5, false},
		{`{"gameData":{"gameTime":12.5,"gameTime":7}}`, 7, false},
		{`{"gameData":{"gameTime":"12.5"}}`, 0, true},
		{`{"gameData":{"gameTime":true}}`, 0, true},
		{`{"gameData":{"gameTime":[1]}}`, 0, true},
		{`{"gameData":{"gameTime":{}}}`, 0, true},
		{`{"gameData":{"gameTime":1e400}}`, 0, true},
	} {
		var g game
		err := json.Unmarshal([]byte(c.doc), &g)
		if (err != nil) != c.fails || !c.fails && float64(g.Data.Time) != c.want {
			t.Errorf("%s: read %v, %v; want %v (failing: %v)", c.doc, g.Data.Time, err, c.want, c.fails)
		}
	}
}
