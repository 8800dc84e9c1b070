// Debian's Chromium under playwright-core, with the website's origins routed inside the browser
// so that the helper sees the same Origin, Sec-Fetch and opener relations as with the real site.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot, helperOrigin } from './processes.mjs';

export const siteOrigin = 'https://velmorra.gg';
export const evilOrigin = 'https://evil.example';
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

export async function launchBrowser(extraArgs = []) {
  if (!fs.existsSync(chromiumPath)) throw new Error(`${chromiumPath} is missing: apt-get install chromium`);
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: [...chromiumArgs, ...extraArgs] });
}

const examplePage = () => fs.readFileSync(path.join(repoRoot, 'examples', 'website', 'index.html'));

// A context whose pages report every message they receive, every CSP violation and every
// console error to `record`, and in which https://velmorra.gg/ is the example website page.
// `pages` maps further origins (e.g. evilOrigin) to the HTML served at their root.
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
  const served = { [siteOrigin]: examplePage, ...pages };
  await context.route((url) => Object.hasOwn(served, url.origin), (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/') return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    const body = served[url.origin];
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: typeof body === 'function' ? body() : body });
  });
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

// Errors in the console of pages on the helper's origin, minus those a test expects.
export function helperConsoleErrors(record, expected = []) {
  return record.consoleErrors
    .filter((e) => e.url.startsWith(helperOrigin))
    .map((e) => e.text)
    .filter((text) => !expected.some((pattern) => pattern.test(text)));
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage: true });
}
