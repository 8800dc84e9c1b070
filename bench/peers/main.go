// A helper of the same design on Go's net/http, for the hostile-sender benchmark
// (bench/hostile.py): the same address, server limits and routes, with canned pages.
// With VELMORRA_PEER_GAME_CA and VELMORRA_PEER_GAME_PORT set, /snapshot reads the
// game with Go's client as the helper does (TLS 1.2 and up, that root only, 2.5 s for
// the whole exchange, 1,000,000 bytes of body); otherwise it answers "waiting".
package main

import (
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"os"
	"regexp"
	"sync"
	"time"
)

const (
	address    = "127.0.0.1:43829"
	ownOrigin  = "http://127.0.0.1:43829"
	mainOrigin = "https://velmorra.gg"
	bodyLimit  = 1000000
)

var (
	noncePattern = regexp.MustCompile(`^[0-9a-f]{64}$`)
	origins      = map[string]bool{mainOrigin: true, "https://www.velmorra.gg": true, "https://preview.velmorra.gg": true}
)

type peer struct {
	mu       sync.Mutex
	sessions map[string]bool
	game     *http.Client
	gameURL  string
}

func fail(w http.ResponseWriter, status int, message string) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.Header().Set("X-Content-Type-Options", "nosniff")
	w.WriteHeader(status)
	fmt.Fprintln(w, message)
}

func writeJSON(w http.ResponseWriter, v any) {
	w.Header().Set("Content-Type", "application/json")
	b, _ := json.Marshal(v)
	w.Write(append(b, '\n'))
}

func (p *peer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	h := w.Header()
	h.Set("Cache-Control", "no-store")
	h.Set("X-Content-Type-Options", "nosniff")
	h.Set("Referrer-Policy", "no-referrer")
	h.Set("Content-Security-Policy", "default-src 'none'")
	if r.Host != address {
		fail(w, http.StatusForbidden, "Invalid host")
		return
	}
	if r.Method != http.MethodGet {
		fail(w, http.StatusMethodNotAllowed, "GET only")
		return
	}
	if o := r.Header.Get("Origin"); o != "" && o != ownOrigin {
		fail(w, http.StatusForbidden, "Origin denied")
		return
	}
	switch r.URL.Path {
	case "/connect":
		p.connect(w, r)
	case "/snapshot":
		if p.paired(r) {
			writeJSON(w, map[string]string{"status": p.readGame()})
		} else {
			fail(w, http.StatusForbidden, "Pair from Velmorra first")
		}
	case "/diagnostics":
		if p.paired(r) {
			writeJSON(w, map[string]string{"platform": "go-peer"})
		} else {
			fail(w, http.StatusForbidden, "Pair from Velmorra first")
		}
	default:
		fail(w, http.StatusNotFound, "Start the connection from "+mainOrigin+".")
	}
}

func (p *peer) connect(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	nonce := q.Get("nonce")
	if !origins[q.Get("origin")] || !noncePattern.MatchString(nonce) {
		fail(w, http.StatusForbidden, "Invalid pairing request")
		return
	}
	var b [32]byte
	if _, err := rand.Read(b[:]); err != nil {
		fail(w, http.StatusInternalServerError, "Pairing unavailable")
		return
	}
	token := hex.EncodeToString(b[:])
	p.mu.Lock()
	p.sessions[token] = true
	p.mu.Unlock()
	config, _ := json.Marshal(map[string]string{"nonce": nonce, "origin": q.Get("origin"), "token": token})
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	fmt.Fprintf(w, "<!doctype html><title>Velmorra Daze</title><script>const config = %s;</script>\n", config)
}

func (p *peer) paired(r *http.Request) bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.sessions[r.Header.Get("X-Velmorra-Token")]
}

// "daze" for a 200 whose body is a JSON object within the size limit, else "waiting".
func (p *peer) readGame() string {
	if p.game == nil {
		return "waiting"
	}
	res, err := p.game.Get(p.gameURL)
	if err != nil {
		return "waiting"
	}
	defer res.Body.Close()
	if res.StatusCode != http.StatusOK {
		return "waiting"
	}
	body, err := io.ReadAll(io.LimitReader(res.Body, bodyLimit+1))
	var doc map[string]any
	if err != nil || len(body) > bodyLimit || json.Unmarshal(body, &doc) != nil {
		return "waiting"
	}
	return "daze"
}

func gameClient() (*http.Client, string) {
	caFile, port := os.Getenv("VELMORRA_PEER_GAME_CA"), os.Getenv("VELMORRA_PEER_GAME_PORT")
	if caFile == "" || port == "" {
		return nil, ""
	}
	pem, err := os.ReadFile(caFile)
	if err != nil {
		log.Fatal(err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		log.Fatal("no certificate in ", caFile)
	}
	transport := &http.Transport{
		TLSClientConfig:     &tls.Config{RootCAs: roots, MinVersion: tls.VersionTLS12},
		MaxIdleConnsPerHost: 2,
		ForceAttemptHTTP2:   false,
	}
	client := &http.Client{
		Transport:     transport,
		Timeout:       2500 * time.Millisecond,
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
	return client, "https://127.0.0.1:" + port + "/liveclientdata/allgamedata"
}

func main() {
	p := &peer{sessions: map[string]bool{}}
	p.game, p.gameURL = gameClient()
	server := &http.Server{
		Addr:              address,
		Handler:           p,
		ReadHeaderTimeout: 3 * time.Second,
		WriteTimeout:      5 * time.Second,
		IdleTimeout:       30 * time.Second,
		MaxHeaderBytes:    8192,
		ErrorLog:          log.New(io.Discard, "", 0),
	}
	fmt.Println("listening", address)
	log.Fatal(server.ListenAndServe())
}
