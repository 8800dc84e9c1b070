// The stand-in websites: https://velmorra.gg with the example page and the website library, and
// whatever further pages a test adds (another origin's page, a page for the library's tests).
// Chromium gets them from inside the browser (playwright's routing); Firefox from a real HTTPS
// server on 127.0.0.1:443, which its `network.dns.localDomains` pref makes the address of those
// names. That server must run in the tests' own network namespace (tests/browser/run.sh).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './processes.mjs';

export const siteOrigin = 'https://velmorra.gg';
export const evilOrigin = 'https://evil.example';
export const libraryPath = path.join(repoRoot, 'clients', 'web', 'velmorra-daze.js');
const examplePath = path.join(repoRoot, 'examples', 'website', 'index.html');

// Read at every request, so that a test always sees the files as they are on disk.
export function defaultPages() {
  return {
    [`${siteOrigin}/`]: () => fs.readFileSync(examplePath),
    [`${siteOrigin}/velmorra-daze.js`]: () => fs.readFileSync(libraryPath),
  };
}

// The reply for one address of the stand-in sites, or a 404. A page is its body (text, or a
// function giving it) or { body, headers }.
export function siteReply(pages, address) {
  const url = new URL(address);
  const page = pages[url.origin + url.pathname];
  if (page === undefined) return { status: 404, contentType: 'text/plain', headers: {}, body: 'not found' };
  const { body, headers = {} } = typeof page === 'object' && !Buffer.isBuffer(page) ? page : { body: page };
  const contentType = url.pathname.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8';
  return { status: 200, contentType, headers, body: typeof body === 'function' ? body() : body };
}

// One HTTPS server for every stand-in host; `setPages` swaps what it serves. The certificate is
// a throwaway: Firefox runs with acceptInsecureCerts, as only the names and origins matter here.
export async function startStandInServer(hosts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmorra-site-'));
  const names = hosts.map((host) => `DNS:${host}`).join(',');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${hosts[0]}`,
    '-addext', `subjectAltName=${names}`, '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'),
  ], { stdio: 'ignore' });
  let pages = defaultPages();
  const server = https.createServer({
    key: fs.readFileSync(path.join(dir, 'key.pem')),
    cert: fs.readFileSync(path.join(dir, 'cert.pem')),
  }, (request, response) => {
    const reply = siteReply(pages, `https://${request.headers.host}${request.url}`);
    response.writeHead(reply.status, { ...reply.headers, 'Content-Type': reply.contentType, 'Cache-Control': 'no-store' });
    response.end(reply.body);
  });
  fs.rmSync(dir, { recursive: true, force: true });
  await new Promise((resolve, reject) => {
    server.once('error', (error) => reject(new Error(`the stand-in site cannot listen on 127.0.0.1:443 (${error.code}); `
      + 'run the suite through tests/browser/run.sh, which gives it a network namespace of its own')));
    server.listen(443, '127.0.0.1', resolve);
  });
  return {
    setPages(extra) { pages = { ...defaultPages(), ...extra }; },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
