// The Windows executable under Wine, driven once from the example website to a "waiting"
// message (no game runs). Skipped unless VELMORRA_WINDOWS_EXE names the executable.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';
import { launchBrowser, messagesTo, newSiteContext, pairFromSite } from './lib/browser.mjs';
import { helperOrigin, repoRoot, waitFor } from './lib/processes.mjs';

const exe = process.env.VELMORRA_WINDOWS_EXE;
let helper;
let browser;

after(async () => {
  await browser?.close();
  if (helper && helper.exitCode === null) {
    helper.kill('SIGKILL');
    await new Promise((resolve) => helper.on('exit', resolve));
  }
});

const listening = () => new Promise((resolve) => {
  const socket = net.connect({ host: '127.0.0.1', port: 43829 }, () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});

test('the Windows helper pairs from the example site and reports "waiting" without a game', { skip: !exe }, async () => {
  await waitFor('port 43829 to be free', async () => !(await listening()), 30000);
  helper = spawn(path.join(repoRoot, 'scripts', 'run-windows-exe.sh'), [exe], { stdio: ['ignore', 'pipe', 'pipe'] });
  await waitFor('the Windows helper to listen', listening, 60000);
  browser = await launchBrowser();
  const { context, record } = await newSiteContext(browser);
  const { site, popup, nonce } = await pairFromSite(context);
  await popup.click('#start');
  const message = await waitFor('a "waiting" message', () =>
    messagesTo(record, site).find((m) => m.data.status === 'waiting'), 15000);
  assert.equal(message.origin, helperOrigin);
  assert.deepEqual(message.data, { type: 'velmorra-live', nonce, pollIntervalMs: 1000, status: 'waiting' });
});
