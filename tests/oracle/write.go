package main

import (
	"math"
	"strconv"
	"unicode/utf8"
)

// The JSON text rules of the helper's output, written out here rather than taken
// from encoding/json: Go 1.19 writes backspace and form feed as \u0008 and \u000c,
// and invalid bytes as the escape \ufffd.

const hex = "0123456789abcdef"

func appendString(b []byte, s string) []byte {
	b = append(b, '"')
	for i := 0; i < len(s); {
		c := s[i]
		if c >= utf8.RuneSelf {
			r, size := utf8.DecodeRuneInString(s[i:])
			switch {
			case r == utf8.RuneError && size == 1:
				b = append(b, "\uFFFD"...)
			case r == '\u2028':
				b = append(b, `\u2028`...)
			case r == '\u2029':
				b = append(b, `\u2029`...)
			default:
				b = append(b, s[i:i+size]...)
			}
			i += size
			continue
		}
		switch c {
		case '"':
			b = append(b, `\"`...)
		case '\\':
			b = append(b, `\\`...)
		case '\b':
			b = append(b, `\b`...)
		case '\f':
			b = append(b, `\f`...)
		case '\n':
			b = append(b, `\n`...)
		case '\r':
			b = append(b, `\r`...)
		case '\t':
			b = append(b, `\t`...)
		case '<', '>', '&':
			b = append(b, `\u00`...)
			b = append(b, hex[c>>4], hex[c&0xF])
		default:
			if c < 0x20 {
				b = append(b, `\u00`...)
				b = append(b, hex[c>>4], hex[c&0xF])
			} else {
				b = append(b, c)
			}
		}
		i++
	}
	return append(b, '"')
}

// As encoding/json writes a float64: shortest form, exponent notation below 1e-6 and
// from 1e21, the exponent without leading zeros.
func appendFloat(b []byte, f float64) []byte {
	format := byte('f')
	if abs := math.Abs(f); abs != 0 && (abs < 1e-6 || abs >= 1e21) {
		format = 'e'
	}
	start := len(b)
	b = strconv.AppendFloat(b, f, format, -1, 64)
	if format == 'e' {
		n := len(b)
		if n-start >= 4 && b[n-4] == 'e' && b[n-3] == '-' && b[n-2] == '0' {
			b[n-2] = b[n-1]
			b = b[:n-1]
		}
	}
	return b
}

func appendBool(b []byte, v bool) []byte {
	if v {
		return append(b, "true"...)
	}
	return append(b, "false"...)
}

func appendSnapshot(b []byte, s *snapshot) []byte {
	b = append(b, `{"gameTime":`...)
	b = appendFloat(b, s.Time)
	b = append(b, `,"map":`...)
	b = strconv.AppendInt(b, s.Map, 10)
	b = append(b, `,"gold":`...)
	b = appendFloat(b, s.Gold)
	b = append(b, `,"players":[`...)
	for i, p := range s.Players {
		if i > 0 {
			b = append(b, ',')
		}
		b = append(b, `{"self":`...)
		b = appendBool(b, p.Self)
		b = append(b, `,"team":`...)
		b = appendString(b, p.Team)
		b = append(b, `,"champion":`...)
		b = appendString(b, p.Champion)
		b = append(b, `,"position":`...)
		b = appendString(b, p.Position)
		b = append(b, `,"items":[`...)
		for j, it := range p.Items {
			if j > 0 {
				b = append(b, ',')
			}
			b = append(b, `{"id":`...)
			b = appendString(b, it.ID)
			b = append(b, `,"slot":`...)
			b = strconv.AppendInt(b, it.Slot, 10)
			b = append(b, `,"count":`...)
			b = strconv.AppendInt(b, it.Count, 10)
			b = append(b, '}')
		}
		b = append(b, "]}"...)
	}
	return append(b, "]}"...)
}
