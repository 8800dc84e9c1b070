// The website library (clients/web/velmorra-daze.js) on a site page, against the real helper:
// what reaches onUpdate, the states only the site can see, what it refuses, and two links.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { statusTexts } from '../../clients/web/velmorra-daze.js';
import { sleep, waitFor } from './lib/processes.mjs';
import { evilOrigin, siteOrigin } from './lib/site.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

// Two links, opened by two buttons; every update is kept with the link's own status at the time.
const checkPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Library check</title></head>
<body><button id="open-a">A</button><button id="open-b">B</button>
<script type="module">
  import { openDaze } from "./velmorra-daze.js";
  window.links = {};
  window.updates = { a: [], b: [] };
  for (const name of ["a", "b"]) {
    document.getElementById("open-" + name).addEventListener("click", () => {
      window.links[name] = openDaze({
        onUpdate: (update) => window.updates[name].push({ ...update, linkStatus: window.links[name].status, at: Date.now() }),
      });
    });
  }
</script></body></html>`;

// Opens a link as the page loads, without a click, so the pop-up blocker steps in.
const unpromptedPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Unprompted</title></head>
<body><script type="module">
  import { openDaze } from "./velmorra-daze.js";
  window.updates = [];
  window.link = openDaze({ onUpdate: (update) => window.updates.push(update) });
</script></body></html>`;

// Another site, once the pairing pop-up has been sent there: it posts a well-formed message with
// the nonce it was given, from the very window the link opened.
const forgingPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Forging</title></head>
<body><script>
  window.opener.postMessage({ type: "velmorra-live", nonce: location.hash.slice(1), pollIntervalMs: 1000, status: "certificate-error" }, "*");
</script></body></html>`;

const pages = {
  [`${siteOrigin}/check`]: checkPage,
  [`${siteOrigin}/isolated`]: { body: checkPage, headers: { 'Cross-Origin-Opener-Policy': 'same-origin' } },
  [`${siteOrigin}/unprompted`]: unpromptedPage,
  [`${evilOrigin}/forging`]: forgingPage,
};

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

async function checkSite() {
  const session = await stack.browser.newSession({ pages });
  const site = await session.open(`${siteOrigin}/check`);
  return { session, site };
}

async function openLink(site, name) {
  const popup = await site.popupFrom(() => site.click(`#open-${name}`));
  return { popup, nonce: new URL(popup.url()).searchParams.get('nonce') };
}

const updatesOf = (site, name) => site.evaluate((n) => window.updates[n], name);
const statusesOf = async (site, name) => (await updatesOf(site, name)).map((u) => u.status);

function waitForUpdate(site, name, status, count = 1) {
  return waitFor(`${count} "${status}" update(s) of link ${name}`, async () => {
    const found = (await updatesOf(site, name)).filter((u) => u.status === status);
    return found.length >= count && found.at(-1);
  }, 10000);
}

test('a link hands onUpdate "pending", the reduced snapshot, the helper\'s statuses, then "closed"', async () => {
  const { session, site } = await checkSite();
  const { popup } = await openLink(site, 'a');
  await waitForUpdate(site, 'a', 'pending');
  // The first update comes after openDaze has returned: the page already holds the link.
  assert.deepEqual(await updatesOf(site, 'a').then((u) => u.map(({ at, ...rest }) => rest)),
    [{ status: 'pending', text: statusTexts.pending, linkStatus: 'pending' }]);

  await popup.click('#start');
  const daze = await waitForUpdate(site, 'a', 'daze', 2);
  assert.deepEqual(Object.keys(daze).sort(), ['at', 'linkStatus', 'snapshot', 'status', 'text']);
  assert.deepEqual(daze.snapshot, stack.fixture.expected);
  assert.equal(daze.text, statusTexts.daze);
  assert.equal(daze.linkStatus, 'daze');

  await popup.click('#stop');
  const stopped = await waitForUpdate(site, 'a', 'disconnected');
  assert.deepEqual({ ...stopped, at: 0 }, { status: 'disconnected', text: statusTexts.disconnected, linkStatus: 'disconnected', at: 0 });
  // The link keeps listening: the player may share again from the same window.
  await popup.click('#start');
  await waitForUpdate(site, 'a', 'daze', 3);

  await popup.close();
  await waitForUpdate(site, 'a', 'closed');
  const seen = (await statusesOf(site, 'a')).length;
  await sleep(1500);
  const statuses = await statusesOf(site, 'a');
  assert.equal(statuses.length, seen, 'nothing after "closed"');
  assert.equal(statuses.at(-1), 'closed');
  assert.equal(await site.evaluate(() => window.links.a.status), 'closed');
  await session.close();
});

test('messages of another shape, nonce, window or origin never reach onUpdate', async () => {
  const { session, site } = await checkSite();
  const a = await openLink(site, 'a');
  const b = await openLink(site, 'b');
  await waitForUpdate(site, 'a', 'pending');
  await waitForUpdate(site, 'b', 'pending');

  const snapshot = stack.fixture.expected;
  const [first, ...others] = snapshot.players;
  const good = { type: 'velmorra-live', nonce: a.nonce, pollIntervalMs: 1000, status: 'daze', data: snapshot };
  const withSnapshot = (change) => ({ ...good, data: { ...snapshot, ...change } });
  const withFirst = (change) => withSnapshot({ players: [{ ...first, ...change }, ...others] });
  const without = (object, member) => Object.fromEntries(Object.entries(object).filter(([key]) => key !== member));
  const item = { id: '3020', slot: 0, count: 1 };
  const malformed = [
    ['a text', 'velmorra-live'],
    ['null', null],
    ['a list', [good]],
    ['another type', { ...good, type: 'velmorra-other' }],
    ['another nonce', { ...good, nonce: 'f'.repeat(64) }],
    ['no nonce', without(good, 'nonce')],
    ['an unknown status', { ...good, status: 'connected' }],
    ['no status', without(good, 'status')],
    ['the interval as text', { ...good, pollIntervalMs: '1000' }],
    ['an interval of 0', { ...good, pollIntervalMs: 0 }],
    ['daze without data', without(good, 'data')],
    ['waiting with data', { ...good, status: 'waiting' }],
    ['a snapshot without players', { ...good, data: without(snapshot, 'players') }],
    ['the game time as text', withSnapshot({ gameTime: '1680' })],
    ['a map with a fraction', withSnapshot({ map: 11.5 })],
    ['negative gold', withSnapshot({ gold: -1 })],
    ['one player', withSnapshot({ players: [first] })],
    ['no player marked self', withSnapshot({ players: snapshot.players.map((p) => ({ ...p, self: false })) })],
    ['self as text', withFirst({ self: 'false' })],
    ['another team', withFirst({ team: 'blue' })],
    ['a champion of 121 characters', withFirst({ champion: 'x'.repeat(121) })],
    ['a position of 31 characters', withFirst({ position: 'x'.repeat(31) })],
    ['seven items', withFirst({ items: Array.from({ length: 7 }, (_, slot) => ({ ...item, slot: slot % 6 })) })],
    ['an item in slot 6', withFirst({ items: [{ ...item, slot: 6 }] })],
    ['an item in slot -1', withFirst({ items: [{ ...item, slot: -1 }] })],
    ['a count of 0', withFirst({ items: [{ ...item, count: 0 }] })],
    ['a count of 11', withFirst({ items: [{ ...item, count: 11 }] })],
    ['an item number as a number', withFirst({ items: [{ ...item, id: 3020 }] })],
    ['an item number with letters after it', withFirst({ items: [{ ...item, id: '3020x' }] })],
  ];
  // Then one well-formed message, at the limits, with members the helper never sends: it
  // arrives after all of the above, and without the extra members.
  const dragons = '\u{1F409}'.repeat(120);
  const marker = {
    ...withFirst({ champion: dragons, position: 'y'.repeat(30), name: 'a player name', items: [{ ...item, slot: 5, count: 10, name: 'x' }] }),
    extra: true,
  };
  await a.popup.evaluate(({ messages, target }) => {
    for (const message of messages) window.opener.postMessage(message, target);
  }, { messages: [...malformed.map(([, message]) => message), marker], target: siteOrigin });
  const accepted = await waitForUpdate(site, 'a', 'daze');
  assert.deepEqual(await statusesOf(site, 'a'), ['pending', 'daze'], 'only the well-formed message');
  assert.deepEqual(accepted.snapshot, {
    ...snapshot,
    players: [{ ...first, champion: dragons, position: 'y'.repeat(30), items: [{ ...item, slot: 5, count: 10 }] }, ...others],
  });

  // Link A's nonce from link B's pop-up, and from the site's own window: neither is A's pop-up.
  const { data: _, ...bare } = good;
  const forged = { ...bare, status: 'waiting' };
  const waitingBefore = (await site.messages()).filter((m) => m.data?.status === 'waiting').length;
  await b.popup.evaluate(({ message, target }) => window.opener.postMessage(message, target), { message: forged, target: siteOrigin });
  await site.evaluate((message) => window.postMessage(message, '*'), forged);
  await waitFor('both forgeries to arrive', async () =>
    (await site.messages()).filter((m) => m.data?.status === 'waiting').length === waitingBefore + 2);

  // A's own pop-up, sent to another site that knows A's nonce: the right window, the wrong origin.
  // The page itself navigates: a navigation from the address bar would cut the opener off.
  await a.popup.evaluate((address) => { window.location.href = address; }, `${evilOrigin}/forging#${a.nonce}`);
  // The site's recorder and the link hear each message in the same dispatch.
  await waitFor('the forging page to post', async () => (await site.messages()).some((m) => m.origin === evilOrigin));
  for (const name of ['a', 'b']) {
    const statuses = await statusesOf(site, name);
    assert.ok(!statuses.includes('waiting') && !statuses.includes('certificate-error'), `link ${name} saw ${statuses}`);
  }
  assert.deepEqual(await statusesOf(site, 'b'), ['pending']);
  await session.close();
});

test('two links at once each see only their own pop-up, and close() ends one of them', async () => {
  const { session, site } = await checkSite();
  const a = await openLink(site, 'a');
  const b = await openLink(site, 'b');
  await a.popup.click('#start');
  await b.popup.click('#start');
  await waitForUpdate(site, 'a', 'daze', 2);
  await waitForUpdate(site, 'b', 'daze', 2);

  await b.popup.click('#stop');
  await waitForUpdate(site, 'b', 'disconnected');
  await waitForUpdate(site, 'a', 'daze', (await statusesOf(site, 'a')).length + 1);
  // Every message the site received went to exactly the link whose nonce it carried.
  const received = await site.messages();
  for (const [name, link] of [['a', a], ['b', b]]) {
    const own = received.filter((m) => m.data.nonce === link.nonce).map((m) => m.data.status);
    const handed = (await statusesOf(site, name)).filter((s) => s !== 'pending');
    assert.deepEqual(handed.slice(0, own.length), own, `link ${name}`);
  }
  assert.ok(!(await statusesOf(site, 'a')).includes('disconnected'), 'B\'s stop notice did not reach A');

  // The site closes link A: its pop-up goes, and onUpdate hears nothing more from it.
  const handedToA = (await statusesOf(site, 'a')).length;
  await site.evaluate(() => window.links.a.close());
  await waitFor('pop-up A to close', () => a.popup.isClosed());
  assert.equal(await site.evaluate(() => window.links.a.status), 'closed');
  await b.popup.click('#start');
  await waitForUpdate(site, 'b', 'daze', (await statusesOf(site, 'b')).filter((s) => s === 'daze').length + 2);
  assert.equal((await statusesOf(site, 'a')).length, handedToA, 'no update after close()');
  await session.close();
});

test('a pop-up opened without a click is blocked, and the link says so', async () => {
  const session = await stack.browser.newSession({ pages });
  const site = await session.open(`${siteOrigin}/unprompted`);
  const updates = await waitFor('an update', async () => {
    const list = await site.evaluate(() => window.updates);
    return list.length > 0 && list;
  });
  assert.deepEqual(updates, [{ status: 'blocked', text: statusTexts.blocked }]);
  assert.equal(await site.evaluate(() => window.link.status), 'blocked');
  await session.close();
});

test('with the helper not running the link stays "pending" until the pop-up is closed', async () => {
  await stack.helper.stop();
  try {
    const { session, site } = await checkSite();
    const { popup } = await openLink(site, 'a');
    await waitForUpdate(site, 'a', 'pending');
    // The pop-up shows the browser's own error page; the site cannot tell it from a player
    // who has not yet agreed, and the "pending" text covers both.
    await sleep(3000);
    assert.deepEqual(await statusesOf(site, 'a'), ['pending']);
    await popup.close();
    await waitForUpdate(site, 'a', 'closed');
    assert.deepEqual(await statusesOf(site, 'a'), ['pending', 'closed']);
    await session.close();
  } finally {
    await restartHelper(stack);
  }
});

// What the library's notes tell site developers: this header cuts the pop-up off from the site.
test('a site that sends "Cross-Origin-Opener-Policy: same-origin" sees its pop-up as closed at once', async () => {
  const session = await stack.browser.newSession({ pages });
  const site = await session.open(`${siteOrigin}/isolated`);
  const popup = await session.tabFrom(() => site.click('#open-a'));
  await waitForUpdate(site, 'a', 'closed');
  assert.deepEqual(await statusesOf(site, 'a'), ['pending', 'closed']);
  assert.equal(popup.isClosed(), false, 'the pop-up itself is still open');
  await popup.click('#start');
  assert.equal(await popup.text('#status'),
    'The browser removed the connection to Velmorra. Close this window and reconnect from the site. Try another browser if it persists.');
  await session.close();
});

// The browser's own window, at the size the library asks for (the test screen is 1366x768, the
// smallest common laptop's), not a size the test sets.
test('the pop-up opens large enough to show the idle pairing page whole, without scrolling', async () => {
  const session = await stack.browser.newSession({ viewport: null });
  const { popup } = await session.pair();
  const fit = await popup.evaluate(async () => {
    await document.fonts.ready;
    const page = document.documentElement;
    return {
      status: document.getElementById('status').textContent,
      down: page.scrollHeight - page.clientHeight,
      sideways: page.scrollWidth - page.clientWidth,
      window: [window.innerWidth, window.innerHeight],
    };
  });
  assert.equal(fit.status, 'Start League and enter a match, then allow sharing here.', 'the page is idle');
  assert.deepEqual([fit.down, fit.sideways], [0, 0], `the idle page scrolls in a window of ${fit.window.join('x')}`);
  await session.close();
});
