// The diagnostic report and its download, and how the pairing page looks on a phone-sized and a
// desktop-sized window, small and zoomed in (screenshots go to tests/browser/artifacts/).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { helperConsoleErrors } from './lib/engine.mjs';
import { helperGet, helperOrigin, waitFor } from './lib/processes.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

const texts = {
  connected: 'Connected. Teams and items refresh approximately every second.',
  unavailable: 'Helper unavailable. Restart it, then reconnect from Velmorra.',
  ready: 'Report ready. Review it, then download and share it with the person helping you.',
  failed: 'Cannot reach the helper. On Windows, run Diagnose-Velmorra-Windows.cmd from the extracted folder.',
};
const pageBackground = [16, 25, 30];
const helperMembers = ['architecture', 'gameStatus', 'helperVersion', 'platform', 'pollTargetMs', 'runtimeVersion', 'standalone'];

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

// Notes when the page creates and releases object addresses, to see the download's address go.
// Installed before the button is pressed; the page looks the functions up at each call.
function watchObjectUrls(popup) {
  return popup.evaluate(() => {
    const events = [];
    window.__velmorraObjectUrls = events;
    const create = URL.createObjectURL;
    const revoke = URL.revokeObjectURL;
    URL.createObjectURL = (object) => {
      const address = create(object);
      events.push({ kind: 'created', address, type: object.type, at: Date.now() });
      return address;
    };
    URL.revokeObjectURL = (address) => {
      events.push({ kind: 'revoked', address, at: Date.now() });
      revoke(address);
    };
  });
}

async function downloadReport(popup) {
  const download = await popup.download('#save-report');
  assert.equal(download.name, 'velmorra-diagnostics.json');
  return download.text;
}

test('the report holds the helper document and the browser state, and downloads as shown', async () => {
  const session = await stack.browser.newSession();
  const { site, popup } = await session.pair();
  await watchObjectUrls(popup);
  const token = await popup.evaluate(() => config.token);
  assert.equal(await popup.visible('#report'), false);
  assert.equal(await popup.visible('#save-report'), false);

  // Idle: nothing polled yet, so the helper has not checked the game for this session.
  await popup.click('#diagnose');
  await waitFor('the report', async () => (await popup.text('#diagnostic-status')) === texts.ready);
  assert.equal(await popup.visible('#report'), true);
  assert.equal(await popup.visible('#save-report'), true);
  const shown = await popup.value('#report');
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
  const objectUrls = () => popup.evaluate(() => window.__velmorraObjectUrls);
  const created = (await objectUrls()).find((e) => e.kind === 'created');
  assert.equal(created.type, 'application/json');
  const revoked = await waitFor('the address to be released', async () => (await objectUrls()).find((e) => e.kind === 'revoked'), 5000);
  assert.equal(revoked.address, created.address);
  assert.ok(revoked.at - created.at >= 800 && revoked.at - created.at <= 3000, `released after ${revoked.at - created.at} ms`);

  // Sharing: the session has seen the game.
  await popup.click('#start');
  await waitFor('a snapshot', async () => (await site.messages()).some((m) => m.data.status === 'daze'));
  await popup.click('#diagnose');
  await waitFor('the new report', async () => JSON.parse(await popup.value('#report')).browserConnection.sharing);
  const sharing = JSON.parse(await downloadReport(popup));
  assert.deepEqual(Object.keys(sharing), [...helperMembers, 'browserConnection']);
  assert.equal(sharing.gameStatus, 'daze');
  assert.deepEqual(sharing.browserConnection, { openerAvailable: true, sharing: true, pageVisibility: 'visible' });
  for (const forbidden of [token, 'mikehpoo', '/work', '/tmp']) assert.ok(!JSON.stringify(sharing).includes(forbidden), forbidden);

  assert.deepEqual(await site.violations(), []);
  assert.deepEqual(await popup.violations(), []);
  assert.deepEqual(helperConsoleErrors(session), []);
  await session.close();
});

// For a test that stops the helper: the next test finds one running however this one ends.
async function restartingAfter(body) {
  try {
    await body();
  } finally {
    await restartHelper(stack);
  }
}

// The player asks for a report again while one is still on its way, and the newer request
// cannot reach the helper, as when it stops in between: the older click's reply, a report,
// arrives after the newer one's failure. Returns the step that lets that reply go, and resolves
// once the page has read it.
async function overtakenReport(popup) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let asked = 0;
  await popup.routeRequests(`${helperOrigin}/diagnostics`, async () => {
    asked += 1;
    if (asked > 1) return 'fail';
    await released;
    return 'continue';
  });
  // The page's handler has run to its end by the time a task queued when the body is read runs.
  await popup.evaluate(() => {
    window.__velmorraRepliesRead = 0;
    const json = Response.prototype.json;
    Response.prototype.json = function read() {
      const body = json.call(this);
      const noted = () => setTimeout(() => { window.__velmorraRepliesRead += 1; });
      body.then(noted, noted);
      return body;
    };
  });
  await popup.click('#diagnose');
  await waitFor('the first click\'s request to be held', () => asked === 1);
  return async () => {
    release();
    await waitFor('the page to read the late reply', () => popup.evaluate(() => window.__velmorraRepliesRead === 1));
  };
}

// A failed report must not leave the one before it on show: that one tells of a helper that was
// running, and could go to support as the state now. Each row's step makes the next report
// fail, and may give a further step for once the failure shows.
const failures = [
  ['a new helper process, which does not know the page', async () => { await restartHelper(stack); }],
  ['the helper stopped', async () => { await stack.helper.stop(); }],
  ['an earlier click whose report arrives after the failure', overtakenReport],
];
for (const [name, fail] of failures) {
  test(`a report after an earlier one fails with advice and takes the earlier one away: ${name}`, () => restartingAfter(async () => {
    const session = await stack.browser.newSession();
    const { popup } = await session.pair();
    await popup.click('#diagnose');
    await waitFor('the first report', async () => (await popup.text('#diagnostic-status')) === texts.ready);
    assert.equal(await popup.visible('#save-report'), true);

    const afterFailure = await fail(popup);
    await popup.click('#diagnose');
    await waitFor('the failure text', async () => (await popup.text('#diagnostic-status')) === texts.failed);
    if (afterFailure) {
      await afterFailure();
      assert.equal(await popup.text('#diagnostic-status'), texts.failed);
    }
    assert.equal(await popup.visible('#report'), false);
    assert.equal(await popup.visible('#save-report'), false);
    assert.deepEqual(await popup.evaluate(() => [document.getElementById('report').value, reportText]), ['', ''],
      'nothing left to download');
    await session.close();
  }));
}

// Where the status line (its box, and the words in it) and another element are in the window, in
// CSS pixels, and whether the line is what shows at the middle of its words (an element on top of
// it would hide them).
function placeOf(popup, selector) {
  return popup.evaluate((other) => {
    const status = document.getElementById('status');
    const line = status.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(status);
    const words = range.getBoundingClientRect();
    const middle = document.elementFromPoint(words.left + words.width / 2, words.top + words.height / 2);
    const box = document.querySelector(other).getBoundingClientRect();
    return {
      line: { top: line.top, bottom: line.bottom },
      words: { top: words.top, bottom: words.bottom },
      other: { top: box.top, bottom: box.bottom },
      lineOnTop: middle !== null && status.contains(middle),
      windowHeight: window.innerHeight,
    };
  }, selector);
}

// Whether anything that runs beneath the pinned line shows above it: the line must be what lies
// at the window's top edge, and what is painted there. Only a screenshot sees the second: with the
// page at rest between two device pixels, Firefox can paint the line a pixel below where its
// layout puts it. Gives the first few pixels of the top row that are not the line's background.
async function aboveTheLine(popup) {
  const edge = await popup.evaluate(() => {
    const status = document.getElementById('status');
    const { left, right } = status.getBoundingClientRect();
    const lineAtTheEdge = [left + 1, (left + right) / 2, right - 1].map((x) => status.contains(document.elementFromPoint(x, 0)));
    return { left, right, lineAtTheEdge, scale: window.devicePixelRatio };
  });
  const shown = await popup.pixels();
  const otherPixels = [];
  for (let x = Math.ceil(edge.left * edge.scale); x < Math.floor(edge.right * edge.scale) && otherPixels.length < 5; x++) {
    if (shown.at(x, 0).join() !== pageBackground.join()) otherPixels.push({ x, colour: shown.at(x, 0) });
  }
  return { lineAtTheEdge: edge.lineAtTheEdge, otherPixels };
}

// Polls change the status line at any time, also while the player reads the report far below it.
const smallWindows = [
  { name: '480x640', viewport: { width: 480, height: 640 }, zoom: 1 },
  { name: '360x640', viewport: { width: 360, height: 640 }, zoom: 1 },
  { name: 'pop-up-at-200%', viewport: { width: 560, height: 700 }, zoom: 2 },
];
for (const { name, viewport, zoom } of smallWindows) {
  test(`the status line stays in view when it changes below the report, hides what runs beneath it, and keeps clear of the focus: ${name}`, () => restartingAfter(async () => {
    const session = await stack.browser.newSession({ viewport, zoom });
    const { popup } = await session.pair();
    await popup.click('#start');
    await waitFor('the connected text', async () => (await popup.text('#status')) === texts.connected);
    await popup.click('#diagnose');
    await waitFor('the report', async () => (await popup.text('#diagnostic-status')) === texts.ready);
    await popup.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    assert.ok((await placeOf(popup, '#stop')).other.bottom <= 0, 'the page scrolled past the buttons above the line');

    await stack.helper.stop();
    await waitFor('the unavailable text', async () => (await popup.text('#status')) === texts.unavailable);
    const changed = await placeOf(popup, '#stop');
    assert.ok(changed.words.top >= 0 && changed.words.bottom <= changed.windowHeight, `the line's words at ${JSON.stringify(changed.words)}`);
    assert.ok(changed.lineOnTop, 'nothing covers the line');
    await popup.screenshot(`pairing-${name}-unavailable-scrolled`, { fullPage: false });
    // Nothing that runs beneath the line shows above it, here and with "Create diagnostic report"
    // brought up to the line: at some of these sizes Firefox comes to rest between two device
    // pixels in one place or the other.
    const covered = { lineAtTheEdge: [true, true, true], otherPixels: [] };
    assert.deepEqual(await aboveTheLine(popup), covered, 'at the page\'s end');
    await popup.evaluate(() => document.getElementById('diagnose').scrollIntoView());
    assert.deepEqual(await aboveTheLine(popup), covered, 'with the report button brought up to the line');

    // Shift+Tab to a button that lies behind the line brings it out below the line.
    await popup.evaluate(() => {
      window.scrollBy(0, document.getElementById('diagnose').getBoundingClientRect().top);
      document.getElementById('report').focus({ preventScroll: true });
    });
    const behind = await placeOf(popup, '#diagnose');
    assert.ok(behind.other.top < behind.line.bottom, 'the button starts behind the line');
    await popup.focusBack();
    assert.equal(await popup.evaluate(() => document.activeElement.id), 'diagnose');
    const focused = await placeOf(popup, '#diagnose');
    assert.ok(focused.other.top >= focused.line.bottom, `the focused button at ${focused.other.top}, the line's end at ${focused.line.bottom}`);
    await session.close();
  }));
}

test('the pairing page is readable at 360 and 1280 pixels wide', async () => {
  for (const width of [360, 1280]) {
    const session = await stack.browser.newSession({ viewport: { width, height: 800 } });
    const { site, popup } = await session.pair();
    await popup.setViewport(width, 800);
    await popup.screenshot(`pairing-${width}-idle`);

    await popup.click('#start');
    await waitFor('a snapshot', async () => (await site.messages()).some((m) => m.data.status === 'daze'));
    await waitFor('the connected text', async () => (await popup.text('#status')).startsWith('Connected.'));
    await popup.screenshot(`pairing-${width}-sharing`);

    await popup.click('#diagnose');
    await waitFor('the report', async () => (await popup.text('#diagnostic-status')) === texts.ready);
    await popup.screenshot(`pairing-${width}-report`);

    const layout = await popup.evaluate(() => {
      const body = getComputedStyle(document.body);
      const button = getComputedStyle(document.getElementById('start').hidden ? document.getElementById('stop') : document.getElementById('start'));
      const report = document.getElementById('report');
      return {
        // clientWidth leaves out a classic scroll bar (Firefox has one, headless Chromium not).
        overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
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
    assert.deepEqual(await site.violations(), []);
    assert.deepEqual(await popup.violations(), []);
    await session.close();
  }
});
