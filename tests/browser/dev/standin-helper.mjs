// Development stand-in for the helper's loopback service, used only while the real
// one is not built yet. Run: node dev/standin-helper.mjs [daze|waiting|certificate-error]
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';

const page = fs.readFileSync(new URL('../../../assets/connect.html', import.meta.url), 'utf8');
const origins = new Set(['https://velmorra.gg', 'https://www.velmorra.gg', 'https://preview.velmorra.gg']);
const sessions = new Map();
let mode = process.argv[2] || 'daze';
const snapshot = { gameTime: 812.5, map: 11, gold: 1234.5, players: [
  { self: true, team: 'ally', champion: 'Ahri', position: 'MIDDLE', items: [{ id: '1056', slot: 0, count: 1 }] },
  { self: false, team: 'enemy', champion: 'Zed', position: 'MIDDLE', items: [] }] };
const headers = {
  'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy': "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
};
function fail(res, code, text) { res.writeHead(code, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' }); res.end(text + '\n'); }
function json(res, value) { res.writeHead(200, { ...headers, 'Content-Type': 'application/json' }); res.end(JSON.stringify(value) + '\n'); }

http.createServer((req, res) => {
  if (req.headers.host !== '127.0.0.1:43829') return fail(res, 403, 'Invalid host');
  if (req.method !== 'GET') return fail(res, 405, 'GET only');
  if (req.headers.origin && req.headers.origin !== 'http://127.0.0.1:43829') return fail(res, 403, 'Origin denied');
  const url = new URL(req.url, 'http://127.0.0.1:43829');
  if (url.pathname === '/connect') {
    const origin = url.searchParams.get('origin') ?? '', nonce = url.searchParams.get('nonce') ?? '';
    const dest = req.headers['sec-fetch-dest'], fetchMode = req.headers['sec-fetch-mode'];
    const notTopLevel = !process.env.STANDIN_UNMENDED && ((dest !== undefined && dest !== 'document') || (fetchMode !== undefined && fetchMode !== 'navigate'));
    if (!origins.has(origin) || !/^[a-f0-9]{64}$/.test(nonce) || notTopLevel) return fail(res, 403, 'Invalid pairing request');
    if (sessions.size >= 20) return fail(res, 429, 'Too many connections');
    const token = crypto.randomBytes(32).toString('hex');
    sessions.set(token, { status: 'not-checked' });
    res.writeHead(200, { ...headers, 'Content-Type': 'text/html; charset=utf-8' });
    return res.end(page.replace('__CONFIG__', JSON.stringify({ nonce, origin, token })));
  }
  if (url.pathname === '/snapshot' || url.pathname === '/diagnostics') {
    const session = sessions.get(req.headers['x-velmorra-token'] ?? '');
    if (!session) return fail(res, 403, 'Pair from Velmorra first');
    if (url.pathname === '/diagnostics') {
      return json(res, { architecture: 'amd64', gameStatus: session.status, helperVersion: '1.0.0', platform: 'windows', pollTargetMs: 1000, runtimeVersion: 'stand-in', standalone: true });
    }
    session.status = mode === 'waiting' ? 'game-data-unavailable' : mode;
    return json(res, mode === 'daze' ? { data: snapshot, status: 'daze' } : { status: mode === 'certificate-error' ? mode : 'waiting' });
  }
  if (url.pathname === '/mode' ) { mode = url.searchParams.get('to'); return json(res, { mode }); }
  fail(res, 404, 'Start the connection from https://velmorra.gg.');
}).listen(43829, '127.0.0.1');
