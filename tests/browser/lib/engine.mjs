// One small interface over the two browsers the suite runs in: Debian's Chromium under
// playwright-core and Debian's Firefox ESR under puppeteer-core over WebDriver BiDi. A test
// file is written once against it; VELMORRA_BROWSER (chromium or firefox) picks the browser.
//
// Every document gets a recorder, before any of its own scripts run, that notes the messages it
// receives and the content security policy violations it sees, read back with `tab.messages()`
// and `tab.violations()`. It is installed for the whole browser context, so pop-ups have it from
// their first byte too: Chromium through an init script, Firefox through a WebDriver BiDi preload
// script for the user context. A page without it fails the test that asks.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';
import { decodePng } from './png.mjs';
import { helperOrigin, repoRoot, sleep, waitFor } from './processes.mjs';
import { evilOrigin, siteOrigin, siteReply, startStandInServer, defaultPages } from './site.mjs';

export const engineName = process.env.VELMORRA_BROWSER || 'chromium';
if (!['chromium', 'firefox'].includes(engineName)) throw new Error(`VELMORRA_BROWSER must be chromium or firefox, not ${engineName}`);

const chromiumPath = '/usr/bin/chromium';
const chromiumArgs = [
  '--no-sandbox',
  // Firefox's headless screen, and the smallest common laptop's. Chromium's own is 800x600, which
  // cuts every pop-up to fit it.
  '--screen-info={1366x768}',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const firefoxPath = '/usr/bin/firefox-esr';
const viewport = { width: 1280, height: 800 };

// A session's `viewport` is the window's size in screen pixels, `null` for windows at the size
// their opener asked for; `zoom` is the browser's zoom, so the page lays out in a viewport that
// many times smaller, as a player who zooms in sees it.
function cssViewport(size, zoom) {
  return size && { width: Math.round(size.width / zoom), height: Math.round(size.height / zoom) };
}
const artifactsDir = path.join(repoRoot, 'tests', 'browser', 'artifacts');

function recorder() {
  if (window.__velmorraRecord) return;
  const record = { messages: [], violations: [] };
  Object.defineProperty(window, '__velmorraRecord', { value: record });
  window.addEventListener('message', (event) => {
    record.messages.push({ at: Date.now(), origin: event.origin, data: event.data });
  });
  document.addEventListener('securitypolicyviolation', (event) => {
    record.violations.push({ url: String(window.location.href), directive: event.violatedDirective, blocked: event.blockedURI });
  });
}

// Launches the browser. `localNetworkChecks: false` switches off the browser's own guard for
// requests from public sites to this computer, so that the helper's defences are what a test
// sees; `localNames` are further host names that resolve to 127.0.0.1.
export async function launchEngine({ localNetworkChecks = true, localNames = [] } = {}) {
  return engineName === 'chromium' ? launchChromium({ localNetworkChecks, localNames }) : launchFirefox({ localNetworkChecks, localNames });
}

async function launchChromium({ localNetworkChecks, localNames }) {
  const args = [];
  if (!localNetworkChecks) args.push('--disable-features=LocalNetworkAccessChecks');
  if (localNames.length > 0) args.push(`--host-resolver-rules=${localNames.map((name) => `MAP ${name} 127.0.0.1`).join(', ')}`);
  if (!fs.existsSync(chromiumPath)) throw new Error(`${chromiumPath} is missing: apt-get install chromium`);
  // The pop-up blocker stays on, as players have it: only a click opens the pairing window.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumArgs, ...args],
    ignoreDefaultArgs: ['--disable-popup-blocking'],
  });
  return {
    async newSession({ pages = {}, viewport: size = viewport, zoom = 1 } = {}) {
      const context = await browser.newContext(size === null ? { viewport: null, acceptDownloads: true }
        : { viewport: cssViewport(size, zoom), deviceScaleFactor: zoom, acceptDownloads: true });
      await context.addInitScript(recorder);
      const consoleErrors = [];
      context.on('console', (message) => {
        if (message.type() === 'error') consoleErrors.push({ url: message.page()?.url() ?? '', text: message.text() });
      });
      const served = { ...defaultPages(), ...pages };
      const standIn = new Set([siteOrigin, evilOrigin]);
      await context.route((url) => standIn.has(url.origin), (route) => route.fulfill(siteReply(served, route.request().url())));
      return chromiumSession(context, consoleErrors, { size, zoom });
    },
    close: () => browser.close().catch(() => {}),
  };
}

function chromiumSession(context, consoleErrors, settings) {
  const session = {
    consoleErrors,
    async open(address) {
      const page = await context.newPage();
      await page.goto(address);
      return chromiumTab(page, settings);
    },
    async tabFrom(action) {
      const [page] = await Promise.all([context.waitForEvent('page'), action()]);
      await page.waitForLoadState('domcontentloaded');
      return chromiumTab(page, settings);
    },
    pair: () => pairFrom(session),
    close: () => context.close(),
  };
  return session;
}

function chromiumTab(page, settings) {
  const tab = {
    ...commonTab(page),
    // Playwright gives a pop-up the size its opener asked for; it gets the session's, as in Firefox.
    async popupFrom(action) {
      const [popup] = await Promise.all([page.waitForEvent('popup'), action()]);
      if (settings.size) await popup.setViewportSize(cssViewport(settings.size, settings.zoom));
      await popup.waitForLoadState('domcontentloaded');
      return chromiumTab(popup, settings);
    },
    async download(selector) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
      return { name: download.suggestedFilename(), text: fs.readFileSync(await download.path(), 'utf8') };
    },
    async routeRequests(prefix, decide) {
      await page.route((url) => url.href.startsWith(prefix), async (route) => {
        if ((await decide()) === 'fail') await route.abort('failed').catch(() => {});
        else await route.continue().catch(() => {});
      });
    },
    holdRequests: (prefix, delayMs) => tab.routeRequests(prefix, passOnAfter(delayMs)),
    serve: (address, html) => page.route(address, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html })),
    setViewport: (width, height) => page.setViewportSize(cssViewport({ width, height }, settings.zoom)),
    close: ({ runBeforeUnload = false } = {}) => page.close({ runBeforeUnload }),
  };
  return tab;
}

async function launchFirefox({ localNetworkChecks, localNames }) {
  if (!fs.existsSync(firefoxPath)) throw new Error(`${firefoxPath} is missing: apt-get install firefox-esr`);
  const standIn = await startStandInServer([new URL(siteOrigin).host, new URL(evilOrigin).host]);
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'velmorra-downloads-'));
  const names = [new URL(siteOrigin).host, new URL(evilOrigin).host, ...localNames];
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: firefoxPath,
      headless: true,
      acceptInsecureCerts: true,
      defaultViewport: viewport,
      extraPrefsFirefox: {
        'network.dns.localDomains': names.join(','),
        // Players have the pop-up blocker on; the automation profile turns it off.
        'dom.disable_open_during_load': true,
        'network.lna.enabled': localNetworkChecks,
        // The stand-in sites answer on 127.0.0.1; this makes Firefox's local-network guard treat
        // them as the public sites they stand for, as it does in players' browsers.
        ...(localNetworkChecks ? { 'network.lna.address_space.public.override': '127.0.0.1:443' } : {}),
        'browser.download.dir': downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.download.start_downloads_in_tmp_dir': false,
      },
    });
  } catch (error) {
    await standIn.close();
    throw error;
  }
  return {
    async newSession({ pages = {}, viewport: size = viewport, zoom = 1 } = {}) {
      standIn.setPages(pages);
      const context = await browser.createBrowserContext();
      await browser.connection.send('script.addPreloadScript', {
        functionDeclaration: recorder.toString(),
        userContexts: [context.id],
      });
      return firefoxSession(context, { downloads, size, zoom });
    },
    async close() {
      await browser.close().catch(() => {});
      await standIn.close();
      fs.rmSync(downloads, { recursive: true, force: true });
    },
  };
}

// As puppeteer emulates a viewport: `null` gives the window's own.
function emulated({ size, zoom }) {
  return size && { ...cssViewport(size, zoom), deviceScaleFactor: zoom };
}

function firefoxSession(context, settings) {
  const consoleErrors = [];
  const wrap = (page) => firefoxTab(page, settings, consoleErrors);
  const session = {
    consoleErrors,
    async open(address) {
      const page = await context.newPage();
      await page.setViewport(emulated(settings));
      const tab = wrap(page);
      await page.goto(address);
      return tab;
    },
    async tabFrom(action) {
      const created = new Promise((resolve) => context.once('targetcreated', resolve));
      await action();
      return loaded(wrap(await (await created).page()));
    },
    pair: () => pairFrom(session),
    close: () => context.close().catch(() => {}),
  };
  return session;
}

// A new window starts at about:blank before its own address arrives.
async function loaded(tab) {
  await waitFor('the new window to load', async () => tab.url() !== 'about:blank'
    && (await tab.page.evaluate(() => document.readyState).catch(() => 'loading')) !== 'loading', 15000);
  return tab;
}

function firefoxTab(page, settings, consoleErrors) {
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push({ url: page.url(), text: message.text() });
  });
  // Requests this tab holds back or answers itself, first match wins.
  const rules = [];
  let intercepting = false;
  async function intercept(rule) {
    rules.push(rule);
    if (intercepting) return;
    intercepting = true;
    await page.setRequestInterception(true);
    page.on('request', async (request) => {
      if (request.isInterceptResolutionHandled()) return;
      const found = rules.find((r) => r.matches(request.url()));
      if (found?.html !== undefined) {
        await request.respond({ status: 200, contentType: 'text/html; charset=utf-8', body: found.html }).catch(() => {});
        return;
      }
      if (found && (await found.decide()) === 'fail') await request.abort('failed').catch(() => {});
      else await request.continue().catch(() => {});
    });
  }
  const tab = {
    ...commonTab(page),
    // Puppeteer gives a pop-up the launch's viewport; it gets the session's, as in Chromium.
    async popupFrom(action) {
      const popped = new Promise((resolve) => page.once('popup', resolve));
      await action();
      const popup = await popped;
      await popup.setViewport(emulated(settings));
      return loaded(firefoxTab(popup, settings, consoleErrors));
    },
    // Firefox saves into the profile's download folder; the file appears under its final name
    // once complete.
    async download(selector) {
      for (const name of fs.readdirSync(settings.downloads)) fs.rmSync(path.join(settings.downloads, name), { force: true });
      await page.click(selector);
      const name = await waitFor('the download', () => {
        const done = fs.readdirSync(settings.downloads).filter((entry) => !entry.endsWith('.part'));
        return done.length === 1 && fs.statSync(path.join(settings.downloads, done[0])).size > 0 && done[0];
      }, 10000);
      return { name, text: fs.readFileSync(path.join(settings.downloads, name), 'utf8') };
    },
    routeRequests: (prefix, decide) => intercept({ matches: (url) => url.startsWith(prefix), decide }),
    holdRequests: (prefix, delayMs) => tab.routeRequests(prefix, passOnAfter(delayMs)),
    serve: (address, html) => intercept({ matches: (url) => url === address, html }),
    setViewport: (width, height) => page.setViewport(emulated({ size: { width, height }, zoom: settings.zoom })),
    close: ({ runBeforeUnload = false } = {}) => page.close({ runBeforeUnload }),
  };
  return tab;
}

// A tab's `routeRequests(prefix, decide)` stops each request whose address starts with `prefix`
// until `decide()` settles: on "fail" the request fails as on a network error, otherwise it goes
// on to the network. `holdRequests(prefix, delayMs)` lets each go on `delayMs()` later.
function passOnAfter(delayMs) {
  return async () => {
    await sleep(delayMs());
    return 'continue';
  };
}

// What the page's recorder noted. Without a recorder nothing was noted, which must not read as
// "no messages" or "no violations".
async function recorded(page, member) {
  const notes = await page.evaluate((name) => window.__velmorraRecord?.[name] ?? null, member);
  if (notes === null) throw new Error(`${page.url()} has no recorder: its ${member} were never noted`);
  return notes;
}

// What both drivers offer under the same names.
function commonTab(page) {
  return {
    page,
    url: () => page.url(),
    isClosed: () => page.isClosed(),
    title: () => page.title(),
    click: (selector) => page.click(selector),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    text: (selector) => page.evaluate((s) => document.querySelector(s).textContent, selector),
    value: (selector) => page.evaluate((s) => document.querySelector(s).value, selector),
    count: (selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector),
    visible: (selector) => page.evaluate((s) => {
      const element = document.querySelector(s);
      return element !== null && element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
    }, selector),
    messages: () => recorded(page, 'messages'),
    // Firefox asks every page without an icon for /favicon.ico, and the helper's policy forbids
    // images: that refusal is the browser's own request, not the page's.
    violations: async () => (await recorded(page, 'violations'))
      .filter((v) => !(v.directive === 'img-src' && new URL(v.blocked, v.url).pathname === '/favicon.ico')),
    onRequest: (listener) => page.on('request', (request) => listener({ url: request.url(), at: Date.now() })),
    onResponse: (listener) => page.on('response', (response) => listener({ url: response.url(), status: response.status(), at: Date.now() })),
    goto: (address) => page.goto(address),
    // Shift+Tab: keyboard focus to the element before.
    async focusBack() {
      await page.keyboard.down('Shift');
      await page.keyboard.press('Tab');
      await page.keyboard.up('Shift');
    },
    childFrames: () => page.frames().filter((frame) => frame !== page.mainFrame()),
    // What the window shows, in device pixels (lib/png.mjs).
    pixels: async () => decodePng(await page.screenshot()),
    // The whole page, or with `fullPage: false` what the window shows.
    async screenshot(name, { fullPage = true } = {}) {
      fs.mkdirSync(artifactsDir, { recursive: true });
      await page.screenshot({ path: path.join(artifactsDir, `${engineName}-${name}.png`), fullPage });
    },
  };
}

// Opens the example website page and lets it open the pairing pop-up, as a player would.
async function pairFrom(session) {
  const site = await session.open(`${siteOrigin}/`);
  const popup = await site.popupFrom(() => site.click('#connect'));
  const nonce = new URL(popup.url()).searchParams.get('nonce');
  return { site, popup, nonce };
}

// Console errors of pages on the helper's origin, minus those a test expects.
export function helperConsoleErrors(session, expected = []) {
  return session.consoleErrors
    .filter((e) => e.url.startsWith(helperOrigin))
    .map((e) => e.text)
    .filter((text) => !expected.some((pattern) => pattern.test(text)));
}
