// Starting and ending sharing: the stop button, closing the pop-up, a missing opener, and a
// helper that goes away and comes back as a new process.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { helperConsoleErrors } from './lib/engine.mjs';
import { helperGet, helperOrigin, sleep, waitFor } from './lib/processes.mjs';
import { siteOrigin } from './lib/site.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

const texts = {
  stopped: 'Sharing stopped.',
  unavailable: 'Helper unavailable. Restart it, then reconnect from Velmorra.',
  noOpener: 'The browser removed the connection to Velmorra. Close this window and reconnect from the site. Try another browser if it persists.',
};

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

function countSnapshotRequests(tab) {
  const counter = { count: 0 };
  tab.onRequest(({ url }) => {
    if (url.startsWith(`${helperOrigin}/snapshot`)) counter.count += 1;
  });
  return counter;
}

const statusesOf = async (site, from = 0) => (await site.messages()).filter((m) => m.at >= from).map((m) => m.data.status);

test('stop ends polling with a disconnect notice, and start resumes it', async () => {
  const session = await stack.browser.newSession();
  const { site, popup, nonce } = await session.pair();
  const requests = countSnapshotRequests(popup);
  await popup.click('#start');
  await waitFor('two snapshots', async () => (await statusesOf(site)).filter((s) => s === 'daze').length >= 2);

  await popup.click('#stop');
  const notice = await waitFor('the disconnect notice', async () => (await site.messages()).find((m) => m.data.status === 'disconnected'));
  assert.deepEqual(notice.data, { type: 'velmorra-live', nonce, pollIntervalMs: 1000, status: 'disconnected' });
  assert.equal(await popup.text('#status'), texts.stopped);
  assert.equal(await popup.visible('#start'), true);
  assert.equal(await popup.visible('#stop'), false);

  const sentBefore = (await site.messages()).length;
  const requestedBefore = requests.count;
  await sleep(2500);
  assert.equal(requests.count, requestedBefore, 'no snapshot request after stop');
  assert.equal((await site.messages()).length, sentBefore, 'no message after the notice');

  await popup.click('#start');
  await waitFor('daze after restarting', async () => (await statusesOf(site)).slice(sentBefore).includes('daze'));
  assert.deepEqual(await popup.violations(), []);
  assert.deepEqual(helperConsoleErrors(session), []);
  await session.close();
});

test('closing the pop-up or navigating it away sends a disconnect notice and stops polling', async () => {
  const session = await stack.browser.newSession();
  for (const [how, leave] of [
    ['closed by the player', (popup) => popup.close({ runBeforeUnload: true })],
    ['closed by its own script', (popup) => popup.evaluate(() => { setTimeout(() => window.close(), 0); })],
    ['navigated away', (popup) => popup.evaluate(() => { window.location.href = 'about:blank'; })],
  ]) {
    const { site, popup } = await session.pair();
    const requests = countSnapshotRequests(popup);
    await popup.click('#start');
    await waitFor('a snapshot', async () => (await statusesOf(site)).includes('daze'));
    await leave(popup);
    await waitFor(`the disconnect notice (${how})`, async () => (await statusesOf(site)).at(-1) === 'disconnected');
    const requestedBefore = requests.count;
    await sleep(2000);
    assert.equal(requests.count, requestedBefore, `no snapshot request after the page went away (${how})`);
    assert.equal((await statusesOf(site)).at(-1), 'disconnected', how);
    await site.close();
  }
  await session.close();
});

// A site page that opens the pairing page with "noopener", as a site's script might by mistake.
const severingPage = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Severed</title></head>
<body><button id="open">Open</button><script>
  document.getElementById("open").addEventListener("click", () => {
    window.open(new URLSearchParams(location.search).get("to"), "_blank", "noopener");
  });
</script></body></html>`;

test('without an opener, start only explains and polls nothing', async () => {
  const session = await stack.browser.newSession({ pages: { [`${siteOrigin}/severing`]: severingPage } });
  const nonce = 'c'.repeat(64);
  const address = `${helperOrigin}/connect?origin=${encodeURIComponent(siteOrigin)}&nonce=${nonce}`;

  // Opened by the site with noopener, and opened directly as a plain tab.
  const site = await session.open(`${siteOrigin}/severing?to=${encodeURIComponent(address)}`);
  const severed = await session.tabFrom(() => site.click('#open'));
  const direct = await session.open(address);

  for (const popup of [severed, direct]) {
    const requests = countSnapshotRequests(popup);
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.click('#start');
    assert.equal(await popup.text('#status'), texts.noOpener);
    assert.equal(await popup.visible('#start'), true);
    assert.equal(await popup.visible('#stop'), false);
    await sleep(1500);
    assert.equal(requests.count, 0);
  }
  assert.deepEqual(await site.messages(), []);
  await session.close();
});

test('with the helper gone the page keeps reporting "disconnected", also after a restart refuses its old token', async () => {
  const session = await stack.browser.newSession();
  const { site, popup } = await session.pair();
  const refusals = [];
  popup.onResponse(({ url, status }) => {
    if (url.startsWith(`${helperOrigin}/snapshot`) && status === 403) refusals.push(url);
  });
  const token = await popup.evaluate(() => config.token);
  await popup.click('#start');
  await waitFor('a snapshot', async () => (await statusesOf(site)).includes('daze'));

  await stack.helper.stop();
  const stoppedAt = Date.now();
  await waitFor('three disconnect notices', async () =>
    (await statusesOf(site, stoppedAt)).filter((s) => s === 'disconnected').length >= 3, 10000);
  const notices = (await site.messages()).filter((m) => m.at > stoppedAt);
  assert.ok(notices.every((m) => m.data.status === 'disconnected'));
  for (let i = 1; i < notices.length; i += 1) {
    const gap = notices[i].at - notices[i - 1].at;
    assert.ok(gap >= 500 && gap <= 2500, `notices ${gap} ms apart`);
  }
  assert.equal(await popup.text('#status'), texts.unavailable);

  await restartHelper(stack);
  const restartedAt = Date.now();
  await waitFor('two refused polls', () => refusals.length >= 2, 10000);
  await waitFor('two notices after the restart', async () => (await statusesOf(site, restartedAt)).length >= 2, 10000);
  assert.ok((await statusesOf(site, restartedAt)).every((s) => s === 'disconnected'));
  assert.equal(await popup.text('#status'), texts.unavailable);
  const oldToken = await helperGet('/snapshot', { 'X-Velmorra-Token': token });
  assert.equal(oldToken.status, 403);
  assert.equal(oldToken.body, 'Pair from Velmorra first\n');
  assert.deepEqual(await popup.violations(), []);
  await session.close();
});
