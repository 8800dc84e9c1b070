// axe-core's WCAG 2.1 A and AA rules and its best practices, on the pairing page in each of its
// states and on the example website, at 100% and at 200% zoom, with nothing allowed to fail.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { waitFor } from './lib/processes.mjs';
import { restartHelper, startStack, stopStack } from './lib/stack.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const rules = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stopStack(stack); });

// The findings, one line each, so that a failure names the rule and the elements.
async function violations(tab) {
  await tab.evaluate(axeSource);
  return tab.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, rules);
}

const textOf = (tab, selector, start) => waitFor(`"${start}" in ${selector}`, async () => (await tab.text(selector)).startsWith(start));

// A desktop window as it is, and the pop-up the library opens with the player's zoom at 200%.
const views = [
  { name: 'at 100%', viewport: { width: 1280, height: 800 }, zoom: 1 },
  { name: 'at 200% zoom', viewport: { width: 560, height: 700 }, zoom: 2 },
];
for (const { name, viewport, zoom } of views) {
  test(`the pairing page in each of its states, and the example site, ${name}`, async () => {
    const session = await stack.browser.newSession({ viewport, zoom });
    const { site, popup } = await session.pair();
    // Every state is checked before the verdict, so that one failure shows them all.
    const found = {};
    const check = async (tab, state) => { found[state] = await violations(tab); };
    try {
      await check(site, 'the example site, waiting for the pop-up');
      await check(popup, 'the pairing page, idle');

      await popup.click('#start');
      await textOf(popup, '#status', 'Connected.');
      await check(popup, 'the pairing page, sharing');

      await popup.click('#diagnose');
      await textOf(popup, '#diagnostic-status', 'Report ready.');
      await check(popup, 'the pairing page with the report');

      await waitFor('the players on the site', async () => (await site.count('li')) === stack.fixture.expected.players.length);
      await check(site, 'the example site, following a match');

      await popup.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await stack.helper.stop();
      await textOf(popup, '#status', 'Helper unavailable.');
      await check(popup, 'the pairing page, helper unavailable, scrolled down with the status in view');
      await waitFor('the site marking the last match', async () => site.visible('#match-stale'));
      await check(site, 'the example site, showing the last known match');

      await popup.click('#diagnose');
      await textOf(popup, '#diagnostic-status', 'Cannot reach the helper.');
      await check(popup, 'the pairing page after a failed report');
    } finally {
      await restartHelper(stack);
    }
    assert.deepEqual(found, Object.fromEntries(Object.keys(found).map((state) => [state, []])));
    await session.close();
  });
}
