// DNS rebinding: a site first serves its own page under its own name, then points that
// name at 127.0.0.1, so that the page's later same-origin requests reach the helper
// with no CORS check at all. The resolver rule below plays the rebound name; only the
// helper's exact-Host check stands between such a page and the snapshots.
//
// The browsers' local-network-access checks would stop some of these requests before they
// reach the helper; not every browser has them. They are off here so that the helper's own
// defences are what the tests see, and each test asserts the helper's own refusal.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { helperGet, helperOrigin } from './lib/processes.mjs';
import { evilOrigin, siteOrigin } from './lib/site.mjs';
import { startStack, stopStack } from './lib/stack.mjs';

const rebound = 'rebind.example';
const reboundOrigin = `http://${rebound}:43829`;
const nonce = () => randomBytes(32).toString('hex');
const connectPath = () => `/connect?origin=${encodeURIComponent(siteOrigin)}&nonce=${nonce()}`;

let stack;
let token;
before(async () => {
  stack = await startStack({ browser: { localNames: [rebound], localNetworkChecks: false } });
  // A valid token, as if it had leaked: the refusals below must not depend on guessing it.
  const paired = await helperGet(connectPath());
  assert.equal(paired.status, 200);
  token = /"token":"([0-9a-f]{64})"/.exec(paired.body)[1];
  assert.equal((await helperGet('/snapshot', { 'X-Velmorra-Token': token })).status, 200);
});
after(async () => { await stopStack(stack); });

// The page the rebinding site serves before its name moves to 127.0.0.1. It tries every
// route with the leaked token, a guess and none, and reports what it could read.
const attackPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Rebound</title></head>
<body><script>
  window.attack = async (token, connect) => {
    const results = [];
    for (const path of ['/snapshot', '/diagnostics', connect, '/']) {
      for (const header of [token, '0'.repeat(64), null]) {
        const headers = header === null ? {} : { 'X-Velmorra-Token': header };
        try {
          const response = await fetch(path, { headers, cache: 'no-store' });
          results.push({ path, header: header === null ? 'none' : header.slice(0, 8), status: response.status, body: await response.text() });
        } catch (error) {
          results.push({ path, header: header === null ? 'none' : header.slice(0, 8), failed: error.name });
        }
      }
    }
    return results;
  };
</script></body></html>`;

test('the helper answers a rebound name with "Invalid host", top-level navigations included', async () => {
  const session = await stack.browser.newSession();
  const page = await session.open('about:blank');
  for (const path of ['/', '/snapshot', '/diagnostics', connectPath()]) {
    const response = await page.goto(`${reboundOrigin}${path}`);
    assert.equal(response.status(), 403, path);
    assert.equal(await page.evaluate(() => document.body.textContent), 'Invalid host\n', path);
    assert.equal(response.headers()['access-control-allow-origin'], undefined);
  }
  await session.close();
});

test('a page on the rebound name reads neither snapshots nor diagnostics, even with a valid token', async () => {
  const session = await stack.browser.newSession();
  const page = await session.open('about:blank');
  // Only the attack page itself comes from the site; every other request goes to 127.0.0.1.
  await page.serve(`${reboundOrigin}/attack`, attackPage);
  await page.goto(`${reboundOrigin}/attack`);
  assert.equal(await page.evaluate(() => window.location.origin), reboundOrigin);

  const results = await page.evaluate(({ token, connect }) => window.attack(token, connect), { token, connect: connectPath() });
  assert.equal(results.length, 12);
  for (const result of results) {
    // Same-origin reads are readable: what the page sees is the helper's own refusal.
    assert.deepEqual({ status: result.status, body: result.body }, { status: 403, body: 'Invalid host\n' },
      `${result.path} with token ${result.header}: ${JSON.stringify(result)}`);
  }
  // The token still works for its own page: the refusals came from the host, not the token.
  assert.equal((await helperGet('/snapshot', { 'X-Velmorra-Token': token })).status, 200);
  await session.close();
});

// A raw request from Node, with the headers a browser would send cross-origin.
function rawRequest(method, path, headers) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: 43829, method, path, headers, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('error', reject);
    request.setTimeout(5000, () => request.destroy(new Error('helper did not answer within 5 s')));
    request.end();
  });
}

test('another site cannot read /diagnostics across origins', async () => {
  const evilPage = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Not Velmorra</title></head><body></body></html>';
  const session = await stack.browser.newSession({ pages: { [`${evilOrigin}/`]: evilPage } });
  const evil = await session.open(`${evilOrigin}/`);
  const attempts = await evil.evaluate(async ({ address, token }) => {
    const outcome = (promise) => promise.then(async (r) => `read ${r.type} ${r.status} ${await r.text()}`, (e) => `failed: ${e.name}`);
    return {
      plain: await outcome(fetch(address)),
      withToken: await outcome(fetch(address, { headers: { 'X-Velmorra-Token': token } })),
      noCors: await outcome(fetch(address, { mode: 'no-cors' })),
    };
  }, { address: `${helperOrigin}/diagnostics`, token });
  assert.deepEqual(attempts, { plain: 'failed: TypeError', withToken: 'failed: TypeError', noCors: 'read opaque 0 ' });
  await session.close();

  // What the browser got, and why it could not read it: a refusal without CORS headers,
  // and a preflight that is refused too.
  const simple = await rawRequest('GET', '/diagnostics', { Origin: evilOrigin, 'X-Velmorra-Token': token });
  assert.equal(simple.status, 403);
  assert.equal(simple.body, 'Origin denied\n');
  const preflight = await rawRequest('OPTIONS', '/diagnostics', {
    Origin: evilOrigin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'x-velmorra-token',
  });
  assert.equal(preflight.status, 405);
  for (const reply of [simple, preflight]) {
    assert.deepEqual(Object.keys(reply.headers).filter((h) => h.startsWith('access-control-')), []);
  }
});
