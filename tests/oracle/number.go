package main

import (
	"errors"
	"strconv"
)

// floating is a floating member of the game document. encoding/json would read it
// with strconv.ParseFloat, which in Go 1.19 is not exact on two kinds of number: when
// it needs its slow path (a subnormal, an overflow, a value halfway between two
// doubles) it keeps at most 800 digits and then places the point of a number written
// without one from that count, so a long integer part loses its magnitude; and it
// reads at most five digits of an exponent. So the number is first written again as
// 0.<significant digits>e<exponent>, with the exponent worked out here: that form
// has its point before every digit, and its exponent has at most five digits.
type floating float64

var errNotNumber = errors.New("not a number")

func (f *floating) UnmarshalJSON(data []byte) error {
	if string(data) == "null" {
		return nil
	}
	v, err := readFloating(data)
	if err != nil {
		return err
	}
	*f = floating(v)
	return nil
}

// Past this magnitude a power of ten leaves a double's range whatever the digits
// before it, and a five-digit exponent still says so.
const exponentLimit = 99999

// readFloating reads a JSON number token (encoding/json has checked its syntax
// already) as the double nearest to it; one out of the double's range is an error.
func readFloating(token []byte) (float64, error) {
	if len(token) == 0 || token[0] != '-' && (token[0] < '0' || token[0] > '9') {
		return 0, errNotNumber
	}
	i := 0
	neg := token[0] == '-'
	if neg {
		i++
	}
	digits := make([]byte, 0, len(token))
	for ; i < len(token) && isDigit(token[i]); i++ {
		digits = append(digits, token[i])
	}
	whole := len(digits) // digits before the point
	if i < len(token) && token[i] == '.' {
		for i++; i < len(token) && isDigit(token[i]); i++ {
			digits = append(digits, token[i])
		}
	}
	var exponent int64
	if i < len(token) && (token[i] == 'e' || token[i] == 'E') {
		i++
		negExponent := i < len(token) && token[i] == '-'
		if i < len(token) && (token[i] == '-' || token[i] == '+') {
			i++
		}
		for ; i < len(token); i++ {
			// Saturates far past any limit below, so that it cannot overflow.
			if exponent < 1e15 {
				exponent = exponent*10 + int64(token[i]-'0')
			}
		}
		if negExponent {
			exponent = -exponent
		}
	}

	lead := 0
	for lead < len(digits) && digits[lead] == '0' {
		lead++
	}
	end := len(digits)
	for end > lead && digits[end-1] == '0' {
		end--
	}
	text := make([]byte, 0, end-lead+32)
	if neg {
		text = append(text, '-')
	}
	if lead == end { // zero, keeping its sign
		return strconv.ParseFloat(string(append(text, '0')), 64)
	}
	// The value is 0.<digits[lead:end]> times ten to point.
	point := int64(whole-lead) + exponent
	if point > exponentLimit {
		point = exponentLimit
	} else if point < -exponentLimit {
		point = -exponentLimit
	}
	text = append(text, "0."...)
	text = append(text, digits[lead:end]...)
	text = append(text, 'e')
	text = strconv.AppendInt(text, point, 10)
	return strconv.ParseFloat(string(text), 64)
}

func isDigit(c byte) bool { return c >= '0' && c <= '9' }
