// axe-core's WCAG 2.1 A and AA rules and its best practices, on the pairing page in each of its
// states and on the example website, with nothing allowed to fail.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { waitFor } from './lib/processes.mjs';
import { startStack, stopStack } from './lib/stack.mjs';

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

test('the pairing page idle, sharing and with the report shown, and the example site', async () => {
  const session = await stack.browser.newSession();
  const { site, popup } = await session.pair();
  assert.deepEqual(await violations(site), [], 'the example site, waiting for the pop-up');
  assert.deepEqual(await violations(popup), [], 'the pairing page, idle');

  await popup.click('#start');
  await waitFor('the connected text', async () => (await popup.text('#status')).startsWith('Connected.'));
  assert.deepEqual(await violations(popup), [], 'the pairing page, sharing');

  await popup.click('#diagnose');
  await waitFor('the report', async () => popup.visible('#report'));
  assert.deepEqual(await violations(popup), [], 'the pairing page with the report');

  await waitFor('the players on the site', async () => (await site.count('li')) === stack.fixture.expected.players.length);
  assert.deepEqual(await violations(site), [], 'the example site, following a match');
  await session.close();
});
