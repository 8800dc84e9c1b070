// The reference for the helper's game read: each game document is decoded with
// encoding/json, reduced to a snapshot and written as JSON text, or answered with
// the failure's status text.
//
// Documents come on standard input and answers go to standard output, each as a
// 4-byte big-endian length and that many bytes, so that one process serves a whole
// run.
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"io"
	"os"
)

func answer(doc []byte) []byte {
	var g game
	if err := json.Unmarshal(doc, &g); err != nil {
		return []byte(errGameDataUnavailable.Error())
	}
	s, err := sanitize(&g)
	if err != nil {
		return []byte(err.Error())
	}
	return appendSnapshot(nil, &s)
}

func main() {
	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	out := bufio.NewWriterSize(os.Stdout, 1<<20)
	var head [4]byte
	for {
		if _, err := io.ReadFull(in, head[:]); err != nil {
			if err == io.EOF {
				break
			}
			panic(err)
		}
		doc := make([]byte, binary.BigEndian.Uint32(head[:]))
		if _, err := io.ReadFull(in, doc); err != nil {
			panic(err)
		}
		reply := answer(doc)
		binary.BigEndian.PutUint32(head[:], uint32(len(reply)))
		out.Write(head[:])
		out.Write(reply)
		// The driver may wait for each answer before it sends the next document.
		if in.Buffered() == 0 {
			if err := out.Flush(); err != nil {
				panic(err)
			}
		}
	}
	if err := out.Flush(); err != nil {
		panic(err)
	}
}
