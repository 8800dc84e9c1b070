// Starting and ending sharing: the stop button, closing the pop-up, a missing opener, and a
// helper that goes away and comes back as a new process.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { helperConsoleErrors, messagesTo, newSiteContext, pairFromSite, siteOrigin } from './lib/browser.mjs';
import { helperGet, helperOrigin, sleep, waitFor } from './lib/processes.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

const texts = {
  stopped: 'Sharing stopped.',
  unavailable: 'Helper unavailable. Restart it, then reconnect from Velmorra.',
  noOpener: 'The browser removed the connection to Velmorra. Close this window and reconnect from the site. Try another browser if it persists.',
};

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

function countSnapshotRequests(context) {
  const counter = { count: 0 };
  context.on('request', (request) => {
    if (request.url().startsWith(`${helperOrigin}/snapshot`)) counter.count += 1;
  });
  return counter;
}

const statusesOf = (record, site) => messagesTo(record, site).map((m) => m.data.status);

test('stop ends polling with a disconnect notice, and start resumes it', async () => {
  const { context, record } = await newSiteContext(stack.browser);
  const requests = countSnapshotRequests(context);
  const { site, popup, nonce } = await pairFromSite(context);
  await popup.click('#start');
  await waitFor('two snapshots', () => statusesOf(record, site).filter((s) => s === 'daze').length >= 2);

  await popup.click('#stop');
  const notice = await waitFor('the disconnect notice', () => messagesTo(record, site).find((m) => m.data.status === 'disconnected'));
  assert.deepEqual(notice.data, { type: 'velmorra-live', nonce, pollIntervalMs: 1000, status: 'disconnected' });
  assert.equal(await popup.textContent('#status'), texts.stopped);
  assert.equal(await popup.isVisible('#start'), true);
  assert.equal(await popup.isVisible('#stop'), false);

  const sentBefore = messagesTo(record, site).length;
  const requestedBefore = requests.count;
  await sleep(2500);
  assert.equal(requests.count, requestedBefore, 'no snapshot request after stop');
  assert.equal(messagesTo(record, site).length, sentBefore, 'no message after the notice');

  await popup.click('#start');
  await waitFor('daze after restarting', () => statusesOf(record, site).slice(sentBefore).includes('daze'));
  assert.deepEqual(record.violations, []);
  assert.deepEqual(helperConsoleErrors(record), []);
  await context.close();
});

test('closing the pop-up or navigating it away sends a disconnect notice and stops polling', async () => {
  const { context, record } = await newSiteContext(stack.browser);
  const requests = countSnapshotRequests(context);
  for (const leave of [
    (popup) => popup.close({ runBeforeUnload: true }), // the player closes the window
    (popup) => popup.evaluate(() => window.close()),
    (popup) => popup.evaluate(() => { window.location.href = 'about:blank'; }),
  ]) {
    const { site, popup } = await pairFromSite(context);
    await popup.click('#start');
    await waitFor('a snapshot', () => statusesOf(record, site).includes('daze'));
    await leave(popup);
    await waitFor('the disconnect notice', () => statusesOf(record, site).at(-1) === 'disconnected');
    const requestedBefore = requests.count;
    await sleep(2000);
    assert.equal(requests.count, requestedBefore, 'no snapshot request after the page went away');
    assert.equal(statusesOf(record, site).at(-1), 'disconnected');
    await site.close();
  }
  await context.close();
});

test('without an opener, start only explains and polls nothing', async () => {
  const { context, record } = await newSiteContext(stack.browser);
  const requests = countSnapshotRequests(context);
  const nonce = 'c'.repeat(64);
  const address = `${helperOrigin}/connect?origin=${encodeURIComponent(siteOrigin)}&nonce=${nonce}`;

  // Opened by the site with noopener, and opened directly as a plain tab.
  const site = await context.newPage();
  await site.goto(`${siteOrigin}/`);
  const [severed] = await Promise.all([
    context.waitForEvent('page'),
    site.evaluate((url) => { window.open(url, '_blank', 'noopener'); }, address),
  ]);
  const direct = await context.newPage();
  await direct.goto(address);

  for (const popup of [severed, direct]) {
    await popup.waitForLoadState('domcontentloaded');
    await popup.click('#start');
    assert.equal(await popup.textContent('#status'), texts.noOpener);
    assert.equal(await popup.isVisible('#start'), true);
    assert.equal(await popup.isVisible('#stop'), false);
  }
  await sleep(1500);
  assert.equal(requests.count, 0);
  assert.deepEqual(record.messages, []);
  await context.close();
});

test('with the helper gone the page keeps reporting "disconnected", also after a restart refuses its old token', async () => {
  const { context, record } = await newSiteContext(stack.browser);
  const refusals = [];
  context.on('response', (response) => {
    if (response.url().startsWith(`${helperOrigin}/snapshot`) && response.status() === 403) refusals.push(response);
  });
  const { site, popup } = await pairFromSite(context);
  const token = await popup.evaluate(() => config.token);
  await popup.click('#start');
  await waitFor('a snapshot', () => statusesOf(record, site).includes('daze'));

  await stack.helper.stop();
  const stoppedAt = Date.now();
  await waitFor('three disconnect notices', () =>
    messagesTo(record, site).filter((m) => m.at > stoppedAt && m.data.status === 'disconnected').length >= 3, 10000);
  const notices = messagesTo(record, site).filter((m) => m.at > stoppedAt);
  assert.ok(notices.every((m) => m.data.status === 'disconnected'));
  for (let i = 1; i < notices.length; i += 1) {
    const gap = notices[i].at - notices[i - 1].at;
    assert.ok(gap >= 500 && gap <= 2500, `notices ${gap} ms apart`);
  }
  assert.equal(await popup.textContent('#status'), texts.unavailable);

  await restartHelper(stack);
  const restartedAt = Date.now();
  await waitFor('two refused polls', () => refusals.length >= 2, 10000);
  await waitFor('two notices after the restart', () =>
    messagesTo(record, site).filter((m) => m.at > restartedAt).length >= 2, 10000);
  assert.ok(messagesTo(record, site).filter((m) => m.at > restartedAt).every((m) => m.data.status === 'disconnected'));
  assert.equal(await popup.textContent('#status'), texts.unavailable);
  const oldToken = await helperGet('/snapshot', { 'X-Velmorra-Token': token });
  assert.equal(oldToken.status, 403);
  assert.equal(oldToken.body, 'Pair from Velmorra first\n');
  assert.deepEqual(record.violations, []);
  await context.close();
});
