// Pairing from the example website and the live messages that follow, against the real helper.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { statusTexts } from '../../clients/web/velmorra-daze.js';
import { helperConsoleErrors } from './lib/engine.mjs';
import { helperGet, helperOrigin, setFakeGame, waitFor } from './lib/processes.mjs';
import { siteOrigin } from './lib/site.mjs';
import { replaceGame, startStack, stopStack } from './lib/stack.mjs';

const texts = {
  idle: 'Start League and enter a match, then allow sharing here.',
  daze: 'Connected. Teams and items refresh approximately every second.',
  waiting: 'Waiting for an active match. This is normal in the lobby or after a game.',
  certificate: 'The League certificate could not be verified. Download a current helper; do not disable certificate verification.',
};

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

// Whether the example page shows its match as live, or marked as the last known state.
const lastKnown = { live: 'false', note: true };
const live = { live: 'true', note: false };
async function matchMark(site) {
  return { live: await site.evaluate(() => document.getElementById('match').dataset.live), note: await site.visible('#match-stale') };
}

async function waitForStatus(site, status, from = 0) {
  return waitFor(`a "${status}" message`, async () =>
    (await site.messages()).find((m) => m.at >= from && m.data.status === status), 10000);
}

test('the example site pairs, and the reduced snapshot arrives about once a second', async () => {
  const session = await stack.browser.newSession();
  const { site, popup, nonce } = await session.pair();
  assert.match(nonce, /^[a-f0-9]{64}$/);
  assert.equal(await popup.title(), 'Velmorra Daze connection');
  assert.deepEqual(await popup.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name="viewport"]')?.content,
  })), { lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1' });
  for (const [selector, text] of [
    ['h1', 'Connect this match to Velmorra?'],
    ['#start', 'Share with my Velmorra tab'],
    ['#stop', 'Stop sharing'],
    ['#diagnose', 'Create diagnostic report'],
    ['#save-report', 'Download report'],
  ]) assert.equal(await popup.text(selector), text, selector);
  assert.equal(await popup.text('#status'), texts.idle);
  assert.equal(await site.text('#live-status'), statusTexts.pending);
  assert.deepEqual(await site.messages(), [], 'nothing is sent before the player agrees');

  await popup.click('#start');
  await waitFor('five messages', async () => (await site.messages()).length >= 5, 15000);
  const messages = await site.messages();
  for (const message of messages) {
    assert.equal(message.origin, helperOrigin);
    assert.deepEqual(Object.keys(message.data), ['type', 'nonce', 'pollIntervalMs', 'data', 'status']);
    assert.equal(message.data.type, 'velmorra-live');
    assert.equal(message.data.nonce, nonce);
    assert.equal(message.data.pollIntervalMs, 1000);
    assert.equal(message.data.status, 'daze');
    assert.deepEqual(message.data.data, stack.fixture.expected);
  }
  for (let i = 1; i < messages.length; i += 1) {
    const gap = messages[i].at - messages[i - 1].at;
    assert.ok(gap >= 500 && gap <= 2500, `messages ${gap} ms apart`);
  }
  assert.equal(await popup.text('#status'), texts.daze);
  assert.equal(await popup.visible('#start'), false);
  assert.equal(await popup.visible('#stop'), true);

  // The example page shows all ten players, the player marked on the ally side.
  assert.equal(await site.text('#live-status'), statusTexts.daze);
  const expectedPlayers = stack.fixture.expected.players;
  assert.equal(await site.count('#ally li'), expectedPlayers.filter((p) => p.team === 'ally').length);
  assert.equal(await site.count('#enemy li'), expectedPlayers.filter((p) => p.team === 'enemy').length);
  const self = expectedPlayers.find((p) => p.self);
  assert.equal(await site.count('li.self'), 1);
  assert.ok((await site.text('#ally li.self')).startsWith(self.champion.replace(/^game_character_displayname_/, '')));
  assert.equal(await site.text('#gold'), String(Math.floor(stack.fixture.expected.gold)));
  assert.deepEqual(await matchMark(site), live);
  await site.screenshot('example-site-1280');

  // The example page ignores a message from its own origin and one from the helper's origin
  // that carries another nonce; either would otherwise show its gold.
  const forged = { type: 'velmorra-live', pollIntervalMs: 1000, status: 'daze', data: { ...stack.fixture.expected, gold: 99999 } };
  await popup.click('#stop');
  await waitFor('the stop notice', async () => (await site.text('#live-status')) === statusTexts.disconnected);
  await site.evaluate((message) => window.postMessage(message, '*'), { ...forged, nonce });
  await popup.evaluate(({ message, target }) => window.opener.postMessage(message, target), { message: { ...forged, nonce: 'f'.repeat(64) }, target: siteOrigin });
  await waitFor('both forgeries to arrive', async () => (await site.messages()).filter((m) => m.data.data?.gold === 99999).length === 2);
  assert.equal(await site.text('#live-status'), statusTexts.disconnected);
  assert.equal(await site.text('#gold'), String(Math.floor(stack.fixture.expected.gold)));
  assert.deepEqual(await matchMark(site), lastKnown, 'the match kept after "disconnected" is marked as not live');

  assert.deepEqual(await site.violations(), []);
  assert.deepEqual(await popup.violations(), []);
  assert.deepEqual(helperConsoleErrors(session), []);

  // Disconnecting on the site, which closes the pop-up, leaves the last match marked too.
  await popup.click('#start');
  await waitFor('the site\'s connected text', async () => (await site.text('#live-status')) === statusTexts.daze);
  assert.deepEqual(await matchMark(site), live);
  await site.click('#disconnect');
  assert.equal(await site.text('#live-status'), 'Not connected.');
  assert.deepEqual(await matchMark(site), lastKnown);
  await session.close();
});

test('an ended match or a missing game gives "waiting", a foreign certificate "certificate-error", and daze returns', async () => {
  const session = await stack.browser.newSession();
  const { site, popup } = await session.pair();
  const token = await popup.evaluate(() => config.token);
  await popup.click('#start');
  await waitForStatus(site, 'daze');

  // The match ends: the page only learns "waiting"; the helper keeps the detail for support.
  await setFakeGame(stack.game, { body: stack.fixture.ended });
  let from = Date.now();
  await waitForStatus(site, 'waiting', from);
  const report = JSON.parse((await helperGet('/diagnostics', { 'X-Velmorra-Token': token })).body);
  assert.equal(report.gameStatus, 'game-ended');
  await setFakeGame(stack.game, { body: stack.fixture.body });
  from = Date.now();
  await waitForStatus(site, 'daze', from);

  await stack.game.stop();
  from = Date.now();
  const waiting = await waitForStatus(site, 'waiting', from);
  assert.deepEqual(Object.keys(waiting.data), ['type', 'nonce', 'pollIntervalMs', 'status']);
  await waitFor('the waiting text', async () => (await popup.text('#status')) === texts.waiting);
  await waitFor('the site\'s waiting text', async () => (await site.text('#live-status')) === statusTexts.waiting);
  assert.deepEqual(await matchMark(site), lastKnown, 'the last match is marked once the game is gone');

  await replaceGame(stack, { cert: 'other' });
  from = Date.now();
  const refused = await waitForStatus(site, 'certificate-error', from);
  assert.deepEqual(Object.keys(refused.data), ['type', 'nonce', 'pollIntervalMs', 'status']);
  await waitFor('the certificate text', async () => (await popup.text('#status')) === texts.certificate);
  await waitFor('the site\'s certificate text', async () => (await site.text('#live-status')) === statusTexts['certificate-error']);
  assert.deepEqual(await matchMark(site), lastKnown);

  await replaceGame(stack);
  from = Date.now();
  const back = await waitForStatus(site, 'daze', from);
  assert.deepEqual(back.data.data, stack.fixture.expected);
  await waitFor('the connected text', async () => (await popup.text('#status')) === texts.daze);
  await waitFor('the site\'s connected text', async () => (await site.text('#live-status')) === statusTexts.daze);
  assert.deepEqual(await matchMark(site), live);
  assert.deepEqual(await site.violations(), []);
  assert.deepEqual(await popup.violations(), []);
  await session.close();
});

// The page's own calls for a snapshot, timed in the page: when the page asks, without the
// delay with which a busy browser reports its requests to the test.
function timeSnapshotCalls(popup) {
  return popup.evaluate((address) => {
    const record = { polls: [], open: 0, mostOpen: 0 };
    window.__velmorraPolls = record;
    const fetchOriginal = window.fetch;
    window.fetch = (resource, options) => {
      if (new URL(resource, window.location.href).href !== address) return fetchOriginal(resource, options);
      const poll = { began: performance.now(), ended: null };
      record.polls.push(poll);
      record.open += 1;
      record.mostOpen = Math.max(record.mostOpen, record.open);
      return fetchOriginal(resource, options).finally(() => {
        record.open -= 1;
        poll.ended = performance.now();
      });
    };
  }, `${helperOrigin}/snapshot`);
}

// The helper's replies are held back in the browser to make polls slow or quick on purpose.
test('polls run one at a time: a slow one is followed at once, a quick one after the rest of the second', async () => {
  const session = await stack.browser.newSession();
  const { site, popup } = await session.pair();
  await timeSnapshotCalls(popup);
  const polls = () => popup.evaluate(() => window.__velmorraPolls.polls);
  let holdMs = 1200;
  await popup.holdRequests(`${helperOrigin}/snapshot`, () => holdMs);

  await popup.click('#start');
  await waitFor('three slow polls', async () => (await polls()).filter((p) => p.ended).length >= 3, 15000);
  holdMs = 300;
  const switched = (await polls()).length;
  await waitFor('three quick polls', async () => (await polls()).slice(switched).filter((p) => p.ended).length >= 3, 15000);
  await popup.click('#stop');

  const done = (await polls()).filter((p) => p.ended !== null);
  const slow = done.filter((p) => p.ended - p.began > 1100).length;
  const quick = done.filter((p) => p.ended - p.began < 900).length;
  assert.ok(slow >= 3 && quick >= 3, `${slow} slow and ${quick} quick polls`);
  for (let i = 1; i < done.length; i += 1) {
    const previous = done[i - 1];
    const took = previous.ended - previous.began;
    const pause = done[i].began - previous.ended;
    if (took > 1100) assert.ok(pause < 400, `after a ${took} ms poll the next began ${pause} ms later`);
    else if (took < 900) {
      const pace = done[i].began - previous.began;
      assert.ok(pace >= 900 && pace <= 1500, `after a ${took} ms poll the next began ${pace} ms after it`);
    }
  }
  assert.equal(await popup.evaluate(() => window.__velmorraPolls.mostOpen), 1, 'never two snapshot requests at once');
  assert.ok((await site.messages()).some((m) => m.data.status === 'daze'));
  await session.close();
});
