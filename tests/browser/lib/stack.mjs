// One test file's world: the test PKI, a fake game serving a match in play, the testbed helper
// trusting the test root, and the browser the run is for (lib/engine.mjs). `stopStack` ends
// all of it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchEngine } from './engine.mjs';
import { repoRoot, startFakeGame, startHelper, testPki } from './processes.mjs';

// The captured sample is of a finished match; one poll before its end, the same document
// without the closing GameEnd event, reduces to the hand-checked snapshot.
export function inPlayFixture() {
  const ended = path.join(repoRoot, 'tests', 'fixtures', 'allgamedata-sample.json');
  const document = JSON.parse(fs.readFileSync(ended, 'utf8'));
  if (document.events.Events.pop().EventName !== 'GameEnd') throw new Error('the sample no longer ends with GameEnd');
  const body = path.join(tempDir('velmorra-game-'), 'allgamedata-in-play.json');
  fs.writeFileSync(body, JSON.stringify(document));
  const expected = JSON.parse(fs.readFileSync(path.join(repoRoot, 'tests', 'fixtures', 'allgamedata-sample.snapshot.json'), 'utf8'));
  return { body, ended, expected };
}

// `browser` holds the options of launchEngine.
export async function startStack({ browser = {} } = {}) {
  const pki = testPki();
  const fixture = inPlayFixture();
  const stack = { pki, fixture, game: null, helper: null, browser: null };
  try {
    stack.game = await startFakeGame({ pki, body: fixture.body });
    stack.helper = await startHelper({ gamePort: stack.game.port, caPath: path.join(pki, 'ca.pem') });
    stack.browser = await launchEngine(browser);
  } catch (error) {
    await stopStack(stack);
    throw error;
  }
  return stack;
}

// A new helper process: an empty session table, the same game.
export async function restartHelper(stack) {
  await stack.helper.stop();
  stack.helper = await startHelper({ gamePort: stack.game.port, caPath: path.join(stack.pki, 'ca.pem') });
}

// Replaces the game service on the same port, e.g. by one with a certificate from another root.
export async function replaceGame(stack, { cert = 'server' } = {}) {
  const port = stack.game.port;
  await stack.game.stop();
  stack.game = await startFakeGame({ pki: stack.pki, body: stack.fixture.body, cert, port });
}

export async function stopStack(stack) {
  if (!stack) return;
  await stack.browser?.close();
  await stack.helper?.stop();
  await stack.game?.stop();
  fs.rmSync(path.dirname(stack.fixture.body), { recursive: true, force: true });
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}
