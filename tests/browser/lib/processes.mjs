// The processes a test file runs: the testbed helper on its fixed port and the fake game server.
// Every child is killed when the test file ends, even on a failed assertion or Ctrl+C.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const helperOrigin = 'http://127.0.0.1:43829';
const helperPort = 43829;

const children = new Set();
function killAll() {
  for (const child of children) child.kill('SIGKILL');
}
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killAll();
    process.exit(1);
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, predicate, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function track(child) {
  const output = [];
  children.add(child);
  child.stdout?.on('data', (chunk) => output.push(chunk));
  child.stderr?.on('data', (chunk) => output.push(chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return {
    child,
    exited,
    output: () => Buffer.concat(output).toString('utf8'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// A GET on the helper's port from Node: no Origin and no Sec-Fetch headers, like a plain client.
export function helperGet(pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port: helperPort, path: pathAndQuery, headers, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('error', reject);
    request.setTimeout(5000, () => request.destroy(new Error('helper did not answer within 5 s')));
  });
}

async function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

export function testPki() {
  const dir = path.join(os.tmpdir(), `velmorra-browser-pki-${process.getuid?.() ?? 0}`);
  execFileSync('bash', [path.join(repoRoot, 'tests', 'fake_game', 'make-test-pki.sh'), dir], { stdio: 'inherit' });
  return dir;
}

// A folder to put first on PATH whose xdg-open only notes the address, so no real browser starts.
function fakeXdgOpenDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmorra-xdg-'));
  fs.writeFileSync(path.join(dir, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$*" >> "$(dirname "$0")/opened.txt"\n', { mode: 0o755 });
  return dir;
}

export function testbedPath() {
  const configured = process.env.VELMORRA_TESTBED || path.join('build', 'release', 'velmorra-daze-testbed');
  const resolved = path.resolve(repoRoot, configured);
  if (!fs.existsSync(resolved)) throw new Error(`${resolved} is missing: build it or set VELMORRA_TESTBED`);
  return resolved;
}

// Starts the testbed helper pointed at the fake game on gamePort, trusting caPath.
// Resolves once the helper answers on 127.0.0.1:43829.
export async function startHelper({ gamePort, caPath }) {
  // Another suite's helper may still hold the fixed port for a moment.
  await waitFor('port 43829 to be free (is another helper running?)', async () => !(await portAnswers(helperPort)), 30000);
  const xdgDir = fakeXdgOpenDir();
  const child = spawn(testbedPath(), [], {
    cwd: repoRoot,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      PATH: `${xdgDir}:${process.env.PATH}`,
      VELMORRA_TESTBED_GAME_CA: caPath,
      VELMORRA_TESTBED_GAME_PORT: String(gamePort),
    },
  });
  const helper = track(child);
  helper.exited.then(() => fs.rmSync(xdgDir, { recursive: true, force: true }));
  let exited = false;
  helper.exited.then(() => { exited = true; });
  await waitFor('the helper to listen on 43829', async () => {
    if (exited) throw new Error(`helper ended before listening:\n${helper.output()}`);
    return portAnswers(helperPort);
  }, 20000);
  return helper;
}

// Starts the fake game service with the given certificate of the test PKI ("server" is signed
// by ca.pem, which the helper trusts; "other" comes from a foreign root). `port` 0 picks one.
export async function startFakeGame({ pki, body, cert = 'server', port = 0 }) {
  const child = spawn('/usr/bin/python3', [
    path.join(repoRoot, 'tests', 'fake_game', 'fake_game_server.py'),
    '--port', String(port),
    '--cert', path.join(pki, `${cert}.pem`),
    '--key', path.join(pki, 'server.key'),
    '--body', body,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const game = track(child);
  let exited = false;
  game.exited.then(() => { exited = true; });
  const ports = await waitFor('the fake game to listen', () => {
    if (exited) throw new Error(`fake game server ended:\n${game.output()}`);
    const match = /listening (\d+) control (\d+)/.exec(game.output());
    return match && { port: Number(match[1]), control: Number(match[2]) };
  });
  return { ...game, ...ports };
}

// Changes the fake game's settings (mode, body) through its control port.
export async function setFakeGame(game, settings) {
  const query = new URLSearchParams(settings).toString();
  const response = await fetch(`http://127.0.0.1:${game.control}/set?${query}`);
  if (!response.ok) throw new Error(`fake game refused ${query}: ${response.status}`);
}
