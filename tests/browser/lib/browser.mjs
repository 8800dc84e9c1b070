// Debian's Chromium under playwright-core, with the website's origins routed inside the browser
// so that the helper sees the same Origin, Sec-Fetch and opener relations as with the real site.
// lib/engine.mjs builds on `launchBrowser`; the rest is the Chromium-only form that the Windows
// executable's test drives.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot } from './processes.mjs';
import { defaultPages, evilOrigin, siteOrigin, siteReply } from './site.mjs';

export { evilOrigin, siteOrigin };
export const artifactsDir = path.join(repoRoot, 'tests', 'browser', 'artifacts');

const chromiumPath = '/usr/bin/chromium';
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// The pop-up blocker stays on, as players have it: only a click opens the pairing window.
export async function launchBrowser(extraArgs = []) {
  if (!fs.existsSync(chromiumPath)) throw new Error(`${chromiumPath} is missing: apt-get install chromium`);
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumArgs, ...extraArgs],
    ignoreDefaultArgs: ['--disable-popup-blocking'],
  });
}

// A context whose pages report every message they receive, every CSP violation and every
// console error to `record`, and in which https://velmorra.gg/ is the example website page
// with the website library beside it. `pages` maps further origins (e.g. evilOrigin) to the
// HTML served at their root.
export async function newSiteContext(browser, { pages = {}, ...options } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true, ...options });
  const record = { messages: [], violations: [], consoleErrors: [] };
  await context.exposeBinding('__velmorraRecord', ({ page }, kind, entry) => {
    const list = kind === 'message' ? record.messages : record.violations;
    list.push({ page, at: Date.now(), ...entry });
  });
  await context.addInitScript(() => {
    window.addEventListener('message', (event) => {
      window.__velmorraRecord('message', { origin: event.origin, data: event.data });
    });
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__velmorraRecord('violation', {
        url: String(window.location.href), directive: event.violatedDirective, blocked: event.blockedURI,
      });
    });
  });
  context.on('console', (message) => {
    if (message.type() === 'error') record.consoleErrors.push({ url: message.page()?.url() ?? '', text: message.text() });
  });
  const served = { ...defaultPages(), ...Object.fromEntries(Object.entries(pages).map(([origin, body]) => [`${origin}/`, body])) };
  const origins = new Set([siteOrigin, ...Object.keys(pages)]);
  await context.route((url) => origins.has(url.origin), (route) => route.fulfill(siteReply(served, route.request().url())));
  return { context, record };
}

// Opens the example website page and lets it open the pairing pop-up, as a player would.
export async function pairFromSite(context) {
  const site = await context.newPage();
  await site.goto(siteOrigin + '/');
  const [popup] = await Promise.all([context.waitForEvent('page'), site.click('#connect')]);
  await popup.waitForLoadState('domcontentloaded');
  const nonce = new URL(popup.url()).searchParams.get('nonce');
  return { site, popup, nonce };
}

export function messagesTo(record, page) {
  return record.messages.filter((m) => m.page === page);
}
