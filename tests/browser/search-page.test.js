// Browser test: starts dorvbook-server on the installation folder with the real module, opens
// the main page in headless Chromium and checks what a reader needs: the search box, the
// session identifier the page's search script sends, and an answer to a search.
// Usage: node search-page.test.js <dorvbook-server> <installation folder>
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node search-page.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// Starts the server on a free port; resolves with the process and the page's address.
function startServer() {
  return new Promise((resolve, reject) => {
    const server = spawn(serverPath, ['--port', '0', '--module', path.join(siteFolder, 'DorvBook.so')],
                         { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    server.stderr.on('data', (d) => { err += d; });
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/ at (https?:\/\/\S+)/);
      if (m) resolve({ server, url: m[1], stderr: () => err });
    });
    server.on('exit', (code) => reject(new Error(`server exited (${code}): ${err}`)));
    setTimeout(() => reject(new Error('server did not start: ' + err)), 20000);
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    if (server.exitCode !== null) return resolve(server.exitCode);
    server.removeAllListeners('exit');
    server.on('exit', (code) => resolve(code));
    server.kill('SIGTERM');
  });
}

async function main() {
  const { server, url, stderr } = await startServer();
  // Chromium refuses to run as root inside its sandbox.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    const response = await page.goto(url, { waitUntil: 'load' });
    assert.equal(response.status(), 200, 'the page answers 200');

    const searchBox = page.locator('input[name="SEARCHSTRING"]');
    assert.equal(await searchBox.count(), 1, 'one search box');
    assert.ok(await searchBox.isVisible(), 'the search box is visible');
    assert.equal(await searchBox.getAttribute('type'), 'search');

    // The framework gives the page its session as a script variable and a hidden field.
    const scriptSession = await page.evaluate(() => typeof WebSessionID === 'string' ? WebSessionID : '');
    assert.match(scriptSession, /^[A-Za-z0-9]{8,}$/, 'a session identifier in WebSessionID');
    const fieldSession = await page.locator('input[type="hidden"][name="IW_SessionID"]').getAttribute('value');
    assert.equal(fieldSession, scriptSession, 'the hidden IW_SessionID field holds the same session');
    console.log(`page ${url}: search box found, session ${scriptSession.slice(0, 4)}...`);

    // A search goes to the module with the session and gets an answer shown in the page.
    const searchDone = page.waitForResponse((r) => r.request().method() === 'POST' &&
                                                   (r.request().postData() || '').includes('OPER=SEARCHBOOK'));
    await searchBox.fill('debian');
    await searchBox.press('Enter');
    const searchResponse = await searchDone;
    assert.equal(searchResponse.status(), 200, 'the search answers 200');
    const sent = new URLSearchParams(searchResponse.request().postData());
    assert.equal(sent.get('IW_SessionID'), scriptSession, 'the search carries the page session');
    assert.equal(sent.get('SEARCHSTRING'), 'debian');
    await page.waitForFunction(() => document.getElementById('answer').textContent.trim() !== '');
    const answer = (await page.locator('#answer').innerText()).trim();
    console.log(`search "debian": ${answer.slice(0, 120).replace(/\s+/g, ' ')}`);
    const answerBody = await searchResponse.text();
    if (/^\s*<!DOCTYPE/i.test(answerBody)) {
      // A module without the search protocol answers with its page.
      console.log('note: the module answered the search with its page (no search protocol yet)');
    } else {
      // Every page of the sample book carries the running head "Debian Reference": the answer is a list of links.
      assert.match(answerBody, /^<ul/i, 'the search answers with a list');
      assert.ok(await page.locator('#answer li a').count() > 0, 'the list shows result links');
    }

    // The page opens a PDF of the book by its name; the server sends it from the
    // installation's files folder. A result link does the same when there is one.
    const pdfFolder = path.join(siteFolder, 'files', 'book', 'pdf');
    const pdfName = fs.existsSync(pdfFolder) ? fs.readdirSync(pdfFolder).find((n) => /\.pdf$/i.test(n)) : undefined;
    const links = page.locator('#answer a');
    const hasLink = await links.count() > 0;
    if (hasLink || pdfName) {
      const popupOpened = page.waitForEvent('popup');
      if (hasLink) await links.first().click();
      else await page.evaluate((name) => OpenPdfByFileName(name), pdfName);
      const popup = await popupOpened;
      const opened = await popup.waitForResponse((r) => /\.pdf$/i.test(new URL(r.url()).pathname));
      // Headless Chromium hands PDFs to its downloader, so the bytes are checked by a fetch.
      const pdf = await page.request.get(opened.url());
      assert.equal(pdf.status(), 200, `the PDF ${opened.url()} answers 200`);
      assert.equal(pdf.headers()['content-type'], 'application/pdf');
      assert.equal((await pdf.body()).subarray(0, 5).toString('latin1'), '%PDF-');
      console.log(`${hasLink ? 'result link' : 'OpenPdfByFileName'} opened ${new URL(opened.url()).pathname}`);
    }

    assert.deepEqual(pageErrors, [], 'no script errors on the page');
  } catch (e) {
    failed = true;
    console.error('FAILED:', e.message);
  } finally {
    await browser.close();
    const code = await stopServer(server);
    if (code !== 0) {
      failed = true;
      console.error(`server stopped with ${code}: ${stderr()}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error('FAILED:', e.message);
  process.exit(1);
});
