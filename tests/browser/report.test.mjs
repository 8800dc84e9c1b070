// The diagnostic report and its download, and how the pairing page looks on a phone-sized and a
// desktop-sized window (screenshots go to tests/browser/artifacts/).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { helperConsoleErrors, messagesTo, newSiteContext, pairFromSite, screenshot } from './lib/browser.mjs';
import { helperGet, waitFor } from './lib/processes.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

const texts = {
  ready: 'Report ready. Review it, then download and share it with the person helping you.',
  failed: 'Cannot reach the helper. On Windows, run Diagnose-Velmorra-Windows.cmd from the extracted folder.',
};
const helperMembers = ['architecture', 'gameStatus', 'helperVersion', 'platform', 'pollTargetMs', 'runtimeVersion', 'standalone'];

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

// Notes when the page creates and releases object addresses, to see the download's address go.
async function watchObjectUrls(context) {
  const events = [];
  await context.exposeBinding('__velmorraObjectUrl', (_source, kind, address) => events.push({ kind, address, at: Date.now() }));
  await context.addInitScript(() => {
    const create = URL.createObjectURL;
    const revoke = URL.revokeObjectURL;
    URL.createObjectURL = (object) => {
      const address = create(object);
      window.__velmorraObjectUrl('created', address);
      return address;
    };
    URL.revokeObjectURL = (address) => {
      window.__velmorraObjectUrl('revoked', address);
      revoke(address);
    };
  });
  return events;
}

async function downloadReport(popup) {
  const [download] = await Promise.all([popup.waitForEvent('download'), popup.click('#save-report')]);
  assert.equal(download.suggestedFilename(), 'velmorra-diagnostics.json');
  return fs.readFileSync(await download.path(), 'utf8');
}

test('the report holds the helper document and the browser state, and downloads as shown', async () => {
  const { context, record } = await newSiteContext(stack.browser);
  const objectUrls = await watchObjectUrls(context);
  const { site, popup } = await pairFromSite(context);
  const token = await popup.evaluate(() => config.token);
  assert.equal(await popup.isVisible('#report'), false);
  assert.equal(await popup.isVisible('#save-report'), false);

  // Idle: nothing polled yet, so the helper has not checked the game for this session.
  await popup.click('#diagnose');
  await waitFor('the report', async () => (await popup.textContent('#diagnostic-status')) === texts.ready);
  assert.equal(await popup.isVisible('#report'), true);
  assert.equal(await popup.isVisible('#save-report'), true);
  const shown = await popup.inputValue('#report');
  const downloaded = await downloadReport(popup);
  assert.equal(downloaded, shown);
  const helperDocument = JSON.parse((await helperGet('/diagnostics', { 'X-Velmorra-Token': token })).body);
  assert.equal(helperDocument.gameStatus, 'not-checked');
  const idle = JSON.parse(downloaded);
  assert.deepEqual(Object.keys(idle), [...helperMembers, 'browserConnection']);
  for (const member of helperMembers) assert.deepEqual(idle[member], helperDocument[member], member);
  assert.deepEqual(idle.browserConnection, { openerAvailable: true, sharing: false, pageVisibility: 'visible' });
  assert.equal(downloaded, JSON.stringify(idle, null, 2), 'indented by two spaces');

  // The download's address is released about a second later.
  const created = objectUrls.find((e) => e.kind === 'created');
  const revoked = await waitFor('the address to be released', () => objectUrls.find((e) => e.kind === 'revoked'), 5000);
  assert.equal(revoked.address, created.address);
  assert.ok(revoked.at - created.at >= 800 && revoked.at - created.at <= 3000, `released after ${revoked.at - created.at} ms`);

  // Sharing: the session has seen the game.
  await popup.click('#start');
  await waitFor('a snapshot', () => messagesTo(record, site).some((m) => m.data.status === 'daze'));
  await popup.click('#diagnose');
  await waitFor('the new report', async () => JSON.parse(await popup.inputValue('#report')).browserConnection.sharing);
  const sharing = JSON.parse(await downloadReport(popup));
  assert.deepEqual(Object.keys(sharing), [...helperMembers, 'browserConnection']);
  assert.equal(sharing.gameStatus, 'daze');
  assert.deepEqual(sharing.browserConnection, { openerAvailable: true, sharing: true, pageVisibility: 'visible' });
  for (const forbidden of [token, 'mikehpoo', '/work', '/tmp']) assert.ok(!JSON.stringify(sharing).includes(forbidden), forbidden);

  assert.deepEqual(record.violations, []);
  assert.deepEqual(helperConsoleErrors(record), []);
  await context.close();
});

test('a report asked of a helper that no longer knows the page fails with advice', async () => {
  const { context } = await newSiteContext(stack.browser);
  const { popup } = await pairFromSite(context);
  await restartHelper(stack);
  await popup.click('#diagnose');
  await waitFor('the failure text', async () => (await popup.textContent('#diagnostic-status')) === texts.failed);
  assert.equal(await popup.isVisible('#report'), false);
  assert.equal(await popup.isVisible('#save-report'), false);
  await context.close();
});

test('the pairing page is readable at 360 and 1280 pixels wide', async () => {
  for (const width of [360, 1280]) {
    const { context, record } = await newSiteContext(stack.browser, { viewport: { width, height: 800 } });
    const { site, popup } = await pairFromSite(context);
    await popup.setViewportSize({ width, height: 800 });
    await screenshot(popup, `pairing-${width}-idle`);

    await popup.click('#start');
    await waitFor('a snapshot', () => messagesTo(record, site).some((m) => m.data.status === 'daze'));
    await waitFor('the connected text', async () => (await popup.textContent('#status')).startsWith('Connected.'));
    await screenshot(popup, `pairing-${width}-sharing`);

    await popup.click('#diagnose');
    await waitFor('the report', async () => (await popup.textContent('#diagnostic-status')) === texts.ready);
    await screenshot(popup, `pairing-${width}-report`);

    const layout = await popup.evaluate(() => {
      const body = getComputedStyle(document.body);
      const button = getComputedStyle(document.getElementById('start').hidden ? document.getElementById('stop') : document.getElementById('start'));
      const report = document.getElementById('report');
      return {
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        bodyWidth: document.body.getBoundingClientRect().width,
        reportFillsText: Math.round(report.getBoundingClientRect().width) === Math.round(document.body.clientWidth - 60),
        body: [body.backgroundColor, body.color, body.fontSize, body.lineHeight, body.padding],
        button: [button.backgroundColor, button.color, button.borderStyle, button.borderRadius, button.padding],
        heading: getComputedStyle(document.querySelector('h1')).fontSize,
        small: [...document.querySelectorAll('.small')].map((e) => getComputedStyle(e).color),
        statusRoles: ['status', 'diagnostic-status'].map((id) => document.getElementById(id).getAttribute('role')),
        report: [report.readOnly, report.rows, report.getAttribute('aria-label')],
      };
    });
    assert.equal(layout.overflow, 0, `no sideways scrolling at ${width} px`);
    assert.ok(layout.bodyWidth <= 580, `content ${layout.bodyWidth} px wide`);
    assert.ok(layout.reportFillsText, 'the report spans the text column');
    assert.deepEqual(layout.body, ['rgb(16, 25, 30)', 'rgb(224, 238, 235)', '17px', '27.2px', '30px']);
    assert.deepEqual(layout.button, ['rgb(126, 230, 197)', 'rgb(16, 40, 32)', 'none', '8px', '12px 18px']);
    assert.equal(layout.heading, '26px');
    assert.deepEqual(layout.small, ['rgb(164, 189, 183)', 'rgb(164, 189, 183)']);
    assert.deepEqual(layout.statusRoles, ['status', 'status']);
    assert.deepEqual(layout.report, [true, 12, 'Diagnostic report']);
    assert.deepEqual(record.violations, []);
    await context.close();
  }
});
