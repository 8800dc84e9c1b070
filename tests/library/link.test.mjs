// The link around the checks: the pop-up it opens, whose messages it hears, the states it
// reports and when, and how it ends. The clock moves only when a test moves it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { helperOrigin, openDaze, statusTexts } from '../../clients/web/velmorra-daze.js';
import { genuineMessage } from './genuine.mjs';
import { installSite, pageOrigin } from './stand-in.mjs';

// The first update is queued as a microtask; this lets it run.
const settled = () => new Promise((resolve) => setImmediate(resolve));

// Opens a link on the stand-in site; every update is kept with the link's status at that moment.
function follow(site) {
  const updates = [];
  const link = openDaze({ onUpdate: (update) => updates.push({ ...update, linkStatus: link.status }) });
  return { link, updates, popup: site.popup, nonce: site.nonce, statuses: () => updates.map((u) => u.status) };
}

function withSite(options, body) {
  return async () => {
    const site = installSite(options);
    try {
      await body(site);
    } finally {
      site.remove();
    }
  };
}

test('openDaze without an onUpdate function throws and opens nothing', withSite({}, (site) => {
  for (const options of [undefined, null, {}, { onUpdate: 'a function' }]) {
    assert.throws(() => openDaze(options), { name: 'TypeError', message: 'openDaze needs an onUpdate function' });
  }
  assert.equal(site.opened.length, 0);
}));

test('it opens the helper\'s pairing page in a pop-up of its own, with the site\'s origin and a nonce of 32 random bytes', withSite({ origin: 'http://localhost:5173' }, (site) => {
  const draws = [];
  const drawn = globalThis.crypto.getRandomValues;
  globalThis.crypto.getRandomValues = (array) => {
    drawn(array);
    draws.push(Array.from(array));
    return array;
  };
  openDaze({ onUpdate() {} });
  openDaze({ onUpdate() {} });

  assert.equal(helperOrigin, pageOrigin);
  const nonces = site.opened.map(({ address, target, features }, i) => {
    const url = new URL(address);
    assert.equal(`${url.origin}${url.pathname}`, `${pageOrigin}/connect`);
    assert.deepEqual([...url.searchParams.keys()], ['origin', 'nonce']);
    assert.equal(url.searchParams.get('origin'), 'http://localhost:5173');
    // Each pop-up a window of its own, with an opener to post to.
    assert.equal(target, '_blank');
    assert.match(features, /(^|,)popup(,|$)/);
    assert.doesNotMatch(features, /noopener|noreferrer/);
    const nonce = url.searchParams.get('nonce');
    assert.equal(draws[i].length, 32);
    assert.equal(nonce, draws[i].map((byte) => byte.toString(16).padStart(2, '0')).join(''));
    return nonce;
  });
  assert.match(nonces[0], /^[0-9a-f]{64}$/);
  assert.notEqual(nonces[0], nonces[1]);
}));

test('the first update, "pending", comes once openDaze has returned', withSite({}, async (site) => {
  const followed = follow(site);
  assert.deepEqual(followed.updates, []);
  assert.equal(followed.link.status, 'pending');
  await settled();
  assert.deepEqual(followed.updates, [{ status: 'pending', text: statusTexts.pending, linkStatus: 'pending' }]);
}));

test('a refused pop-up gives "blocked", and the link then waits for nothing', withSite({ blocked: true }, async (site) => {
  const followed = follow(site);
  assert.equal(followed.link.status, 'blocked');
  await settled();
  assert.deepEqual(followed.updates, [{ status: 'blocked', text: statusTexts.blocked, linkStatus: 'blocked' }]);
  assert.equal(site.listenerCount(), 0);
  assert.equal(site.activeTimers(), 0);
  // Nothing to close: it stays "blocked", and says nothing more.
  followed.link.close();
  assert.equal(followed.link.status, 'blocked');
  await settled();
  assert.equal(followed.updates.length, 1);
}));

test('each status from the pop-up reaches onUpdate, the link\'s status already set to it', withSite({}, async (site) => {
  const followed = follow(site);
  await settled();
  for (const status of ['daze', 'waiting', 'certificate-error', 'disconnected', 'daze']) site.post(genuineMessage(followed.nonce, status));
  assert.deepEqual(followed.statuses(), ['pending', 'daze', 'waiting', 'certificate-error', 'disconnected', 'daze']);
  for (const update of followed.updates) {
    assert.equal(update.linkStatus, update.status);
    assert.equal(update.text, statusTexts[update.status]);
  }
  assert.equal(followed.link.status, 'daze');
}));

test('a message heard before the first update is not followed by a stale "pending"', withSite({}, async (site) => {
  const followed = follow(site);
  site.post(genuineMessage(followed.nonce, 'waiting'));
  await settled();
  assert.deepEqual(followed.statuses(), ['waiting']);
  assert.equal(followed.link.status, 'waiting');
}));

test('only the link\'s own pop-up, at the helper\'s origin, speaks for the helper', withSite({}, async (site) => {
  const a = follow(site);
  const b = follow(site);
  await settled();
  const forged = [
    ['the site\'s own origin', { origin: 'https://velmorra.gg' }],
    ['another port', { origin: 'http://127.0.0.1:43830' }],
    ['the helper\'s port by name', { origin: 'http://localhost:43829' }],
    ['https', { origin: 'https://127.0.0.1:43829' }],
    ['an opaque origin', { origin: 'null' }],
    ['no source', { source: null }],
    ['the site\'s own window', { source: globalThis.window }],
    ['the other link\'s pop-up', { source: b.popup }],
    ['a look-alike of the pop-up', { source: { ...a.popup } }],
  ];
  for (const [, from] of forged) site.post(genuineMessage(a.nonce, 'waiting'), { source: a.popup, ...from });
  assert.deepEqual(a.statuses(), ['pending'], 'A took a forged message');
  // Link A's nonce from B's pop-up, and B's from A's: neither link takes them.
  site.post(genuineMessage(a.nonce, 'waiting'), { source: b.popup });
  site.post(genuineMessage(b.nonce, 'waiting'), { source: a.popup });
  assert.deepEqual([a.statuses(), b.statuses()], [['pending'], ['pending']]);

  site.post(genuineMessage(a.nonce, 'waiting'), { source: a.popup });
  site.post(genuineMessage(b.nonce, 'certificate-error'), { source: b.popup });
  assert.deepEqual([a.statuses(), b.statuses()], [['pending', 'waiting'], ['pending', 'certificate-error']]);
}));

test('a pop-up the player closes ends the link with one "closed", and nothing after it', withSite({}, async (site) => {
  const followed = follow(site);
  await settled();
  site.post(genuineMessage(followed.nonce));
  site.advance(10000);
  assert.deepEqual(followed.statuses(), ['pending', 'daze'], 'an open pop-up is not reported closed');

  followed.popup.closed = true;
  site.advance(1000);
  assert.deepEqual(followed.statuses(), ['pending', 'daze', 'closed']);
  assert.deepEqual(followed.updates.at(-1), { status: 'closed', text: statusTexts.closed, linkStatus: 'closed' });
  site.post(genuineMessage(followed.nonce));
  site.advance(10000);
  assert.equal(followed.updates.length, 3);
  assert.equal(followed.link.status, 'closed');
  assert.equal(site.listenerCount(), 0);
  assert.equal(site.activeTimers(), 0);
}));

test('close() closes the pop-up and ends the link at once, without an update', withSite({}, async (site) => {
  const followed = follow(site);
  await settled();
  site.post(genuineMessage(followed.nonce));
  followed.link.close();
  assert.equal(followed.popup.closeCalls, 1);
  assert.equal(followed.link.status, 'closed');
  site.post(genuineMessage(followed.nonce));
  site.advance(10000);
  assert.deepEqual(followed.statuses(), ['pending', 'daze']);
  assert.equal(site.listenerCount(), 0);
  assert.equal(site.activeTimers(), 0);
  followed.link.close();
  assert.equal(followed.link.status, 'closed');
}));

for (const blocked of [false, true]) {
  test(`close() before the first update${blocked ? ' of a refused pop-up' : ''}: onUpdate is never called`, withSite({ blocked }, async (site) => {
    const followed = follow(site);
    followed.link.close();
    await settled();
    site.advance(10000);
    assert.deepEqual(followed.updates, []);
    assert.equal(followed.link.status, blocked ? 'blocked' : 'closed');
  }));
}

// Sites show these texts; the README is where their developers read them.
test('statusTexts holds each state\'s text as the README gives it, and cannot be changed', () => {
  const readme = fs.readFileSync(new URL('../../clients/web/README.md', import.meta.url), 'utf8');
  const states = readme.slice(readme.indexOf('\n## States'), readme.indexOf('\n## The message protocol'));
  const documented = Object.fromEntries([...states.matchAll(/^\| `"([a-z-]+)"` \|[^|]*\|[^|]*\| (.+?) \|$/gm)].map(([, status, text]) => [status, text]));
  assert.deepEqual({ ...statusTexts }, documented);
  assert.equal(Object.keys(documented).length, 7);
  assert.ok(Object.isFrozen(statusTexts));
});
