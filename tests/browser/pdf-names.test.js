// Browser test: every page of a book opens its own PDF, whatever its file name holds. It lays
// out an installation with the real module and template and a small book whose page names
// hold an accent, # % + & ; quotes, a blank, a line break, "..", a backslash and 100
// characters, once as a Windows-1252 book and once as a UTF-8 book, then clicks each result
// link in headless Chromium and checks the address the new tab asks for and that it is
// answered with that very PDF's bytes.
// Usage: node pdf-names.test.js <dorvbook-server> <installation folder>
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer: startServerAt, stopServer } = require('./server');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node pdf-names.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// The page names, as text; each book writes them in its own encoding.
const NAMES = [
  'caf\u00e9',
  'hash#tag',
  '50%',
  'a+b',
  'x&y',
  'semi;colon',
  "it's",
  'say "hi"',
  'two words',
  'line\nbreak',
  'a..b',
  'back\\slash',
  'L'.repeat(96),  // 100 characters with ".pdf"
];

// The bytes of a text in Windows-1252 (every name here has a Windows-1252 form).
function windows1252(text) {
  const bytes = [];
  for (const ch of text) {
    const code = ch.codePointAt(0);
    assert.ok(code < 0x80 || (code >= 0xA0 && code <= 0xFF), `${JSON.stringify(ch)} is Latin-1`);
    bytes.push(code);
  }
  return Buffer.from(bytes);
}

// The address path of a PDF name's bytes: unreserved characters as they are, every other byte
// percent-encoded.
function encodedPath(bytes) {
  let out = '';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-_.~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// An installation folder with the module, the template and a book of NAMES in `encoding`.
function layOut(encoding) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), `dorv-pdfnames-${encoding}-`));
  fs.copyFileSync(path.join(siteFolder, 'DorvBook.so'), path.join(folder, 'DorvBook.so'));
  fs.cpSync(path.join(siteFolder, 'Templates'), path.join(folder, 'Templates'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'DorvBook.ini'), `[book]\nencoding=${encoding}\n`);
  const txt = path.join(folder, 'files', 'book', 'txt');
  const pdf = path.join(folder, 'files', 'book', 'pdf');
  fs.mkdirSync(txt, { recursive: true });
  fs.mkdirSync(pdf, { recursive: true });
  const pages = NAMES.map((name, i) => {
    const nameBytes = encoding === 'utf-8' ? Buffer.from(name, 'utf8') : windows1252(name);
    const marker = `marker${String(i).padStart(2, '0')}`;
    const pdfBytes = Buffer.from(`%PDF-1.4\n% ${marker}\n`, 'latin1');
    // Names hold bytes that are no UTF-8: write them as buffers.
    fs.writeFileSync(Buffer.concat([Buffer.from(txt + '/'), nameBytes, Buffer.from('.txt')]),
                     `pagetext ${marker} of the book\n`);
    fs.writeFileSync(Buffer.concat([Buffer.from(pdf + '/'), nameBytes, Buffer.from('.pdf')]), pdfBytes);
    // What the page asks for: the Windows-1252 bytes of the name, whatever the book's encoding.
    return { name, marker, pdfBytes, requested: encodedPath(Buffer.concat([windows1252(name), Buffer.from('.pdf')])) };
  });
  return { folder, pages };
}

function startServer(folder) {
  return startServerAt(serverPath, folder);
}

async function checkBook(browser, encoding) {
  const { folder, pages } = layOut(encoding);
  const { server, url, stderr } = await startServer(folder);
  try {
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    assert.equal((await page.goto(url, { waitUntil: 'load' })).status(), 200, `${encoding}: the page answers 200`);
    const filesUrl = await page.evaluate(() => WebFilesURL);

    const answered = page.waitForResponse((r) => r.request().method() === 'POST' &&
                                                 /SEARCHSTRING=pagetext(&|$)/.test(r.request().postData() || ''));
    await page.locator('#searchstring').fill('pagetext');
    await page.locator('#searchstring').press('Enter');
    assert.equal((await answered).status(), 200);
    await page.waitForFunction((n) => document.querySelectorAll('#answer li a').length === n, pages.length);

    const links = page.locator('#answer li a');
    for (let i = 0; i < pages.length; i++) {
      const link = links.nth(i);
      const marker = (await link.textContent()).match(/marker\d\d/)[0];
      const expected = pages.find((p) => p.marker === marker);
      const what = `${encoding} ${JSON.stringify(expected.name)}`;
      const popupOpened = page.waitForEvent('popup', { timeout: 10000 }).catch(() => null);
      await link.click();
      const popup = await popupOpened;
      assert.ok(popup, `${what}: a click on its link opens a tab`);
      const opened = await popup.waitForResponse((r) => new URL(r.url()).pathname.startsWith(`${filesUrl}book/pdf/`));
      const pathname = new URL(opened.url()).pathname;
      assert.equal(pathname, `${filesUrl}book/pdf/${expected.requested}`, `${what}: the tab asks for the name's bytes`);
      assert.equal(opened.status(), 200, `${what}: ${pathname} answers 200`);
      // Headless Chromium hands PDFs to its downloader, so the bytes are checked by a fetch.
      const pdf = await page.request.get(opened.url());
      assert.equal(pdf.status(), 200, `${what}: ${pathname} answers 200 to a fetch`);
      assert.equal(pdf.headers()['content-type'], 'application/pdf', what);
      assert.deepEqual(await pdf.body(), expected.pdfBytes, `${what}: the file's own bytes`);
      await popup.close();
      console.log(`${encoding}: ${JSON.stringify(expected.name)} opened ${pathname}`);
    }

    // Only "." and ".." and names holding "/" are refused; "..", "\" inside a name are not.
    const calls = await page.evaluate(() => {
      const seen = [];
      const open = window.open;
      window.open = (u) => { seen.push(u); return null; };
      for (const name of ['.', '..', '', '../DorvBook.ini', 'sub/a.pdf', 'a..b.pdf', 'a\\b.pdf', '..\\x.pdf']) {
        OpenPdfByFileName(name);
      }
      window.open = open;
      return seen;
    });
    assert.deepEqual(calls, [`${filesUrl}book/pdf/a..b.pdf`, `${filesUrl}book/pdf/a%5Cb.pdf`,
                             `${filesUrl}book/pdf/..%5Cx.pdf`], 'only single names are opened');
    assert.deepEqual(pageErrors, [], `${encoding}: no script errors on the page`);
    await page.close();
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
    for (const encoding of ['windows-1252', 'utf-8']) await checkBook(browser, encoding);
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
