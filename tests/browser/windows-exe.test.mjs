// The Windows executables under Wine, driven from the example website: the shipped helper
// without a game to a "waiting" message, and the testbed built beside it, reading the fake
// game, to "daze" messages that carry the reduced snapshot. Skipped unless
// VELMORRA_WINDOWS_EXE (and, for the second, VELMORRA_WINDOWS_TESTBED) name the executables.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchEngine } from './lib/engine.mjs';
import { helperOrigin, repoRoot, startFakeGame, testPki, waitFor } from './lib/processes.mjs';
import { inPlayFixture } from './lib/stack.mjs';
import { statusTexts } from '../../clients/web/velmorra-daze.js';

const exe = process.env.VELMORRA_WINDOWS_EXE;
const testbed = process.env.VELMORRA_WINDOWS_TESTBED;
let browser;
let helper;
let game;
let fixture;

before(async () => {
  if (exe || testbed) browser = await launchEngine();
});

after(async () => {
  await browser?.close();
  await stopHelper();
  await game?.stop();
  if (fixture) fs.rmSync(path.dirname(fixture.body), { recursive: true, force: true });
});

const listening = () => new Promise((resolve) => {
  const socket = net.connect({ host: '127.0.0.1', port: 43829 }, () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});

async function startWindowsHelper(program, env = {}) {
  await waitFor('port 43829 to be free', async () => !(await listening()), 30000);
  helper = spawn(path.join(repoRoot, 'tests', 'wine', 'run-exe.sh'), [program], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  await waitFor('the Windows helper to listen', listening, 60000);
}

async function stopHelper() {
  if (helper && helper.exitCode === null && helper.signalCode === null) {
    const exited = new Promise((resolve) => helper.on('exit', resolve));
    helper.kill('SIGKILL');
    await exited;
  }
  helper = undefined;
}

test('the Windows helper pairs from the example site and reports "waiting" without a game', { skip: !exe }, async () => {
  await startWindowsHelper(exe);
  const session = await browser.newSession();
  const { site, popup, nonce } = await session.pair();
  await popup.click('#start');
  const message = await waitFor('a "waiting" message', async () =>
    (await site.messages()).find((m) => m.data.status === 'waiting'), 15000);
  assert.equal(message.origin, helperOrigin);
  assert.deepEqual(message.data, { type: 'velmorra-live', nonce, pollIntervalMs: 1000, status: 'waiting' });
  await session.close();
  await stopHelper();
});

test('the Windows testbed reads the game and the site receives the reduced snapshot', { skip: !testbed }, async () => {
  const pki = testPki();
  fixture = inPlayFixture();
  game = await startFakeGame({ pki, body: fixture.body });
  await startWindowsHelper(testbed, {
    VELMORRA_TESTBED_GAME_CA: path.join(pki, 'ca.pem'),
    VELMORRA_TESTBED_GAME_PORT: String(game.port),
  });
  const session = await browser.newSession();
  const { site, popup, nonce } = await session.pair();
  await popup.click('#start');
  await waitFor('three "daze" messages', async () =>
    (await site.messages()).filter((m) => m.data.status === 'daze').length >= 3, 20000);
  for (const message of await site.messages()) {
    assert.equal(message.origin, helperOrigin);
    assert.deepEqual(message.data, {
      type: 'velmorra-live', nonce, pollIntervalMs: 1000, data: fixture.expected, status: 'daze',
    });
  }
  // The example site shows what arrived: the player's gold and all ten players.
  assert.equal(await site.text('#live-status'), statusTexts.daze);
  assert.equal(await site.text('#gold'), String(Math.floor(fixture.expected.gold)));
  assert.equal(await site.count('#ally li, #enemy li'), fixture.expected.players.length);
  await session.close();
});
