// What a page on another origin can do against the helper without the player's consent.
//
// Chromium's local-network-access permission would stop most of these requests before they
// reach 127.0.0.1, and Firefox has a similar guard; not every browser does. Both are switched
// off here so that the helper's own defences are what the tests see.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { engineName } from './lib/engine.mjs';
import { helperGet, helperOrigin, waitFor } from './lib/processes.mjs';
import { evilOrigin, siteOrigin } from './lib/site.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

const evilPage = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Not Velmorra</title></head>
<body><button id="open">Open</button>
<script>
  let target = "about:blank";
  document.getElementById("open").addEventListener("click", () => window.open(target, "lure", "popup"));
</script></body></html>`;

const nonce = () => randomBytes(32).toString('hex');
const connectAddress = (origin, n = nonce()) => `${helperOrigin}/connect?origin=${encodeURIComponent(origin)}&nonce=${n}`;

let stack;
before(async () => { stack = await startStack({ browser: { localNetworkChecks: false } }); });
after(async () => { await stopStack(stack); });

async function hostileSession() {
  const session = await stack.browser.newSession({ pages: { [`${evilOrigin}/`]: evilPage } });
  const evil = await session.open(`${evilOrigin}/`);
  return { session, evil };
}

// Opens `address` in a pop-up from the page, with the click that pop-up blockers ask for.
async function openFrom(page, address) {
  await page.evaluate((url) => { target = url; }, address);
  return page.popupFrom(() => page.click('#open'));
}

// How many more pairings the helper takes before answering 429. Fills the table.
async function freePlaces() {
  for (let paired = 0; paired <= 20; paired += 1) {
    const reply = await helperGet(`/connect?origin=${encodeURIComponent(siteOrigin)}&nonce=${nonce()}`);
    if (reply.status === 429) return paired;
    assert.equal(reply.status, 200);
  }
  throw new Error('the helper took more than 20 sessions');
}

test('another origin can neither pair for itself, nor read the helper, nor frame the pairing page', async () => {
  const { session, evil } = await hostileSession();

  // The helper's refusal is the whole page: no pairing page, no token.
  const ownPairing = await openFrom(evil, connectAddress(evilOrigin));
  assert.equal(await ownPairing.evaluate(() => document.body.textContent), 'Invalid pairing request\n');
  assert.equal(await ownPairing.evaluate(() => typeof config), 'undefined');

  // With the real site's nonce, or even its token (say they leaked), a script on another
  // origin gets nothing back.
  const { popup, nonce: siteNonce } = await session.pair();
  const token = await popup.evaluate(() => config.token);
  const attempts = await evil.evaluate(async ({ helper, connect, token, siteNonce }) => {
    const outcome = (promise) => promise.then((r) => `read ${r.type} ${r.status}`, (e) => `failed: ${e.name}`);
    return {
      connect: await outcome(fetch(connect)),
      snapshotWithNonce: await outcome(fetch(`${helper}/snapshot`, { headers: { 'X-Velmorra-Token': siteNonce } })),
      snapshotWithToken: await outcome(fetch(`${helper}/snapshot`, { headers: { 'X-Velmorra-Token': token } })),
      diagnosticsWithToken: await outcome(fetch(`${helper}/diagnostics`, { headers: { 'X-Velmorra-Token': token } })),
      snapshotNoCors: await outcome(fetch(`${helper}/snapshot`, { mode: 'no-cors' })),
    };
  }, { helper: helperOrigin, connect: connectAddress(siteOrigin), token, siteNonce });
  assert.deepEqual(attempts, {
    connect: 'failed: TypeError',
    snapshotWithNonce: 'failed: TypeError',
    snapshotWithToken: 'failed: TypeError',
    diagnosticsWithToken: 'failed: TypeError',
    snapshotNoCors: 'read opaque 0',
  });

  // Framed, the page never renders: the browser refuses to show it inside another site.
  await evil.evaluate((src) => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.src = src;
    frame.addEventListener('load', resolve);
    document.body.append(frame);
  }), connectAddress(siteOrigin));
  const [frame] = evil.childFrames();
  assert.equal(await frame.evaluate(() => document.getElementById('start') !== null).catch(() => false), false);
  // Each browser says why in its own way: Chromium in the console, Firefox with an error page
  // in the frame's place.
  if (engineName === 'chromium') {
    await waitFor('the framing refusal', () => session.consoleErrors.some((e) => e.url.startsWith(evilOrigin) && /frame-ancestors 'none'/.test(e.text)));
  } else {
    assert.match(frame.url(), /^about:neterror\?e=cspBlocked&/);
  }
  await session.close();
});

test('a pop-up opened by another origin for the real site sends that origin nothing', async () => {
  const { session, evil } = await hostileSession();
  const lure = await openFrom(evil, connectAddress(siteOrigin));
  let snapshots = 0;
  lure.onResponse(({ url, status }) => {
    if (url === `${helperOrigin}/snapshot` && status === 200) snapshots += 1;
  });
  assert.equal(await lure.title(), 'Velmorra Daze connection');
  await lure.click('#start');
  await waitFor('the page to poll', async () => (await lure.text('#status')).startsWith('Connected.'));
  // The page had snapshots to pass on, but addressed them to the pairing origin only.
  await waitFor('three snapshots', () => snapshots >= 3);
  assert.deepEqual(await evil.messages(), []);
  await session.close();
});

test('plain subresource requests from another origin cannot fill the session table', async (t) => {
  await restartHelper(stack);
  const { session, evil } = await hostileSession();
  // <img> and no-cors fetches carry no Origin header; only their Sec-Fetch headers tell them apart.
  const settled = await evil.evaluate(async ({ addresses }) => {
    const loads = addresses.map((address, i) => {
      if (i % 2 === 0) return fetch(address, { mode: 'no-cors' }).then(() => 'fetched', () => 'fetch failed');
      return new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve('image loaded');
        image.onerror = () => resolve('image failed');
        image.src = address;
      });
    });
    return Promise.all(loads);
  }, { addresses: Array.from({ length: 25 }, () => connectAddress(siteOrigin)) });
  // An opaque reply means the request reached the helper, so the browser did not stop it first.
  assert.deepEqual(settled.filter((_, i) => i % 2 === 0), Array(13).fill('fetched'));

  const { popup } = await session.pair();
  const sitePaired = (await popup.title()) === 'Velmorra Daze connection';
  const taken = 20 - (sitePaired ? 1 : 0) - (await freePlaces());
  t.diagnostic(`${taken} of 25 subresource requests got a session`);
  assert.equal(taken, 0, `${taken} of 25 subresource requests got a session`);
  assert.ok(sitePaired, 'the real site still pairs');
  await session.close();
});
