// Browser test: the pages a new reader sees when the server does not admit a session. A copy of
// the installation folder runs under two settings: a client opening pages faster than its rate
// gets the "Too many requests" page (429, Retry-After), and with every session in use by a reader
// who searched a new reader gets the "Server busy" page (503). Both show their heading, text and
// a working "Try again" link, and nothing of the server's folders.
// Usage: node admission-pages.test.js <dorvbook-server> <installation folder>
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer: startServerAt, stopServer } = require('./server');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node admission-pages.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// A copy of the installation with `settings` as its [Installation] section.
function makeSite(settings) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-admission-'));
  fs.cpSync(siteFolder, folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'DorvBook.ini'),
                   `[Installation]\nCacheDir=${path.join(folder, 'cache')}\n${settings}`);
  return folder;
}

function startServer(folder) {
  return startServerAt(serverPath, folder);
}

// Checks the refusal page the browser shows: status, Retry-After, title, heading, text, link.
async function expectRefusal(page, response, want, folder) {
  assert.equal(response.status(), want.status, `${want.title}: status`);
  assert.match(response.headers()['retry-after'] || '', /^[1-9][0-9]*$/, `${want.title}: Retry-After`);
  assert.equal(await page.title(), want.title);
  assert.equal(await page.locator('h1').innerText(), want.title);
  assert.equal(await page.locator('h1').isVisible(), true);
  assert.match(await page.locator('body').innerText(), want.text);
  const body = await page.content();
  assert.equal(body.includes(folder), false, `${want.title}: no server folder on the page`);
  assert.equal(body.includes(os.tmpdir() + '/'), false, `${want.title}: no server path on the page`);
  const link = page.locator('a', { hasText: 'Try again' });
  assert.equal(await link.isVisible(), true, `${want.title}: the Try again link`);
  return link;
}

async function tooManyRequests(browser) {
  const folder = makeSite('NewSessionsPerClient=0.01\nNewSessionsBurst=1\n');
  const { server, url, stderr } = await startServer(folder);
  try {
    const page = await browser.newPage();
    const first = await page.goto(url);
    assert.equal(first.status(), 200, 'the first page of the client');
    assert.equal(await page.locator('#searchstring').isVisible(), true);
    const second = await page.goto(url);
    const link = await expectRefusal(page, second, {
      status: 429, title: 'Too many requests', text: /Too many pages were opened from your address/,
    }, folder);
    // The link leads back to the main page, which the rate still refuses for now.
    const [again] = await Promise.all([page.waitForNavigation(), link.click()]);
    assert.equal(new URL(again.url()).pathname, new URL(url).pathname);
    assert.equal(again.status(), 429);
    await page.close();
  } finally {
    const code = await stopServer(server);
    fs.rmSync(folder, { recursive: true, force: true });
    assert.equal(code, 0, `server stopped with ${code}: ${stderr()}`);
  }
}

async function serverBusy(browser) {
  const folder = makeSite('NewSessionsPerClient=0\nMaxSessions=1\n');
  const { server, url, stderr } = await startServer(folder);
  try {
    // A reader searches: the one session is a reader's and does not end for a newcomer.
    const reader = await browser.newPage();
    assert.equal((await reader.goto(url)).status(), 200);
    const answer = reader.waitForResponse((r) => r.request().method() === 'POST');
    await reader.locator('#searchstring').fill('debian');
    await reader.locator('#searchstring').press('Enter');
    assert.match(await (await answer).text(), /^<ul >/, 'the reader gets results');

    const newcomer = await browser.newPage();
    const refused = await newcomer.goto(url);
    const link = await expectRefusal(newcomer, refused, {
      status: 503, title: 'Server busy', text: /Too many readers are searching at the moment/,
    }, folder);
    const [again] = await Promise.all([newcomer.waitForNavigation(), link.click()]);
    assert.equal(again.status(), 503);
    await reader.close();
    await newcomer.close();
  } finally {
    const code = await stopServer(server);
    fs.rmSync(folder, { recursive: true, force: true });
    assert.equal(code, 0, `server stopped with ${code}: ${stderr()}`);
  }
}

async function main() {
  // Chromium refuses to run as root inside its sandbox.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    await tooManyRequests(browser);
    await serverBusy(browser);
  } catch (e) {
    failed = true;
    console.error('FAILED:', e.stack || e.message);
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error('FAILED:', e.message);
  process.exit(1);
});
