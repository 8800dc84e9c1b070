// What a website developer sees with scripts/replay-match.sh: the example site served on
// http://localhost:8080 pairs with the test build, and follows a replayed match from "waiting"
// through its snapshots to "waiting" again at its end. Every snapshot has the shape that the
// library accepts. Watching a whole match takes about 25 s, so the Firefox run skips it (`only`
// below); it passes there too.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { statusTexts } from '../../clients/web/velmorra-daze.js';
import { engineName, launchEngine } from './lib/engine.mjs';
import { helperOrigin, repoRoot, testbedPath, waitFor } from './lib/processes.mjs';

const siteAddress = 'http://localhost:8080/';
let browser;
let replay;

// The script stops its parts itself; should this process end first, they follow their parent.
process.on('exit', () => replay?.child.kill('SIGKILL'));

async function startReplay() {
  const child = spawn(path.join(repoRoot, 'scripts', 'replay-match.sh'), ['--speed', '120', '--example'], {
    cwd: repoRoot,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, VELMORRA_TESTBED: testbedPath() },
  });
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk));
  child.stderr.on('data', (chunk) => output.push(chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  replay = { child, exited, output: () => Buffer.concat(output).toString('utf8') };
  await waitFor('the replay to be ready', () => {
    if (child.exitCode !== null) throw new Error(`replay-match.sh ended:\n${replay.output()}`);
    return replay.output().includes('Ctrl+C stops everything');
  }, 60000);
}

const only = engineName === 'chromium' ? {} : { skip: 'watched in Chromium only, to keep the suite short' };

before(async () => {
  if (only.skip) return;
  browser = await launchEngine();
  await startReplay();
});

after(async () => {
  await browser?.close();
  if (replay && replay.child.exitCode === null) {
    replay.child.kill('SIGINT');
    assert.equal(await replay.exited, 130, replay.output());
  }
});

// The library's checks, member by member and in the helper's order.
function assertSnapshotShape(data) {
  assert.deepEqual(Object.keys(data), ['gameTime', 'map', 'gold', 'players']);
  assert.ok(Number.isFinite(data.gameTime) && Number.isInteger(data.map) && Number.isFinite(data.gold) && data.gold >= 0);
  assert.ok(data.players.length >= 2 && data.players.length <= 20);
  assert.equal(data.players.filter((p) => p.self === true).length, 1);
  for (const player of data.players) {
    assert.deepEqual(Object.keys(player), ['self', 'team', 'champion', 'position', 'items']);
    assert.equal(typeof player.self, 'boolean');
    assert.ok(['ally', 'enemy'].includes(player.team));
    assert.ok(typeof player.champion === 'string' && [...player.champion].length <= 120);
    assert.ok(typeof player.position === 'string' && [...player.position].length <= 30);
    assert.ok(player.items.length <= 6);
    for (const item of player.items) {
      assert.deepEqual(Object.keys(item), ['id', 'slot', 'count']);
      assert.match(item.id, /^-?[0-9]+$/);
      assert.ok(Number.isInteger(item.slot) && item.slot >= 0 && item.slot <= 5);
      assert.ok(Number.isInteger(item.count) && item.count >= 1 && item.count <= 10);
    }
  }
}

// The statuses from the first "waiting", when the run "waiting", daze..., "waiting" is complete.
function completeMatch(messages) {
  const statuses = messages.map((m) => m.data.status);
  const start = statuses.indexOf('waiting');
  const first = statuses.indexOf('daze', start);
  const end = statuses.indexOf('waiting', first);
  return start >= 0 && first > start && end > first && messages.slice(first, end);
}

test('the example site follows a replayed match from "waiting" through its snapshots to its end', only, async () => {
  const session = await browser.newSession();
  const site = await session.open(siteAddress);
  const popup = await site.popupFrom(() => site.click('#connect'));
  assert.equal(new URL(popup.url()).searchParams.get('origin'), 'http://localhost:8080');
  await popup.click('#start');

  const live = async () => (await site.messages()).filter((m) => m.origin === helperOrigin);
  // A match takes 14 s at this speed; started in the middle of one, the test sees the next.
  const dazes = await waitFor('"waiting", a whole match, then "waiting"', async () => completeMatch(await live()), 60000);
  assert.equal(await site.text('#live-status'), statusTexts.waiting);

  for (const message of await live()) {
    assert.deepEqual(Object.keys(message.data).slice(0, 3), ['type', 'nonce', 'pollIntervalMs']);
    if (message.data.status === 'daze') assertSnapshotShape(message.data.data);
  }
  const snapshots = dazes.map((m) => m.data.data);
  assert.ok(snapshots.length >= 5, `${snapshots.length} snapshots`);
  const times = snapshots.map((s) => s.gameTime);
  assert.ok(times.every((t, i) => i === 0 || t > times[i - 1]), `game time rises: ${times}`);
  assert.ok(new Set(snapshots.map((s) => s.gold)).size >= 3, 'the gold changes');
  const items = snapshots.map((s) => JSON.stringify(s.players.map((p) => p.items)));
  assert.ok(new Set(items).size >= 3, 'the items change');

  // The page drew the last snapshot the library handed it.
  const last = snapshots.at(-1);
  assert.equal(await site.text('#gold'), String(Math.floor(last.gold)));
  const seconds = Math.floor(last.gameTime);
  assert.equal(await site.text('#game-time'), `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`);
  await session.close();
});
