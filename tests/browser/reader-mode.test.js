// Browser test of the search page in both search modes (exact, the default, and reader): result
// links that carry the PDF's address, the search in the page's address (?q=) with Back and
// Forward and a shared link repeating it, the box focused on load, long lists 50 at a time with
// "More results" keeping the keyboard in order, a 300-character query on a phone and a desktop
// without sideways scrolling, the empty box, no match, a page without script; and in reader mode
// the words readers type (beside typographic quotes, accents) with titles and marked excerpts.
// Each mode runs on a copy of the installation folder (the bundled book and 120 more pages).
// Usage: node reader-mode.test.js <dorvbook-server> <installation folder>
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer: startServerAt, stopServer } = require('./server');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node reader-mode.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const EXTRA_PAGES = 120;
const LIST_WORD = 'lighthousekeeper';  // on every extra page, nowhere in the bundled book
const NO_WORDS = 'There is no word to search for.';

function layOut(mode) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), `dorv-reader-${mode}-`));
  fs.cpSync(siteFolder, folder, { recursive: true });
  // The shipped settings with their [search] mode set to `mode`.
  const ini = path.join(folder, 'DorvBook.ini');
  const settings = fs.readFileSync(ini, 'latin1');
  fs.writeFileSync(ini, /^mode=/m.test(settings) ? settings.replace(/^mode=.*$/m, `mode=${mode}`)
                                                 : `${settings}\n[search]\nmode=${mode}\n`);
  const txt = path.join(folder, 'files', 'book', 'txt', 'extra');
  fs.mkdirSync(txt, { recursive: true });
  for (let i = 1; i <= EXTRA_PAGES; i++) {
    // More mentions on later pages: reader mode ranks them first.
    const mentions = Array.from({ length: 1 + (i % 4) }, () => LIST_WORD).join(' and ');
    fs.writeFileSync(path.join(txt, `extra-p${String(i).padStart(4, '0')}.txt`),
                     `Extra page ${i}: the ${mentions} of the harbour.\n`);
  }
  return folder;
}

function startServer(folder) {
  return startServerAt(serverPath, folder);
}

function isSearch(request) {
  return request.method() === 'POST' && /(^|&)OPER=SEARCHBOOK(&|$)/.test(request.postData() || '');
}

function searchedText(request) {
  return new URLSearchParams(request.postData() || '').get('SEARCHSTRING');
}

// Types `text` into the box and presses Enter; resolves with the module's answer text.
async function enter(page, text) {
  const answered = page.waitForResponse((r) => isSearch(r.request()) && searchedText(r.request()) === text);
  await page.locator('#searchstring').fill(text);
  await page.locator('#searchstring').press('Enter');
  return new TextDecoder('windows-1252').decode(await (await answered).body());
}

// What the page shows: the box, the status, the visible results and the message.
function view(page) {
  return page.evaluate(() => ({
    box: document.getElementById('searchstring').value,
    status: document.getElementById('status').textContent,
    results: document.querySelectorAll('#answer li:not([hidden])').length,
    all: document.querySelectorAll('#answer li').length,
    message: (document.querySelector('#answer p.message') || { textContent: null }).textContent,
    titles: Array.from(document.querySelectorAll('#answer li:not([hidden]) > a'), (a) => a.textContent.trim()),
    more: !!document.getElementById('more'),
    focused: document.activeElement ? document.activeElement.id || document.activeElement.tagName : null,
    q: new URL(location.href).searchParams.get('q'),
  }));
}

async function waitShown(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#answer li').length === n, count);
}

async function run(browser, mode) {
  const folder = layOut(mode);
  const { server, url, stderr } = await startServer(folder);
  const reader = mode === 'reader';
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const searches = [];
    page.on('request', (r) => { if (isSearch(r)) searches.push(searchedText(r)); });

    // The box has the focus on load.
    assert.equal((await page.goto(url, { waitUntil: 'load' })).status(), 200);
    assert.equal((await view(page)).focused, 'searchstring', `${mode}: the box is focused on load`);

    // The empty box searches nothing and says what to type.
    await page.locator('#searchstring').press('Enter');
    await page.waitForSelector('#answer p.message');
    assert.match((await view(page)).message, /^Type one or more words to search for/);
    assert.deepEqual(searches, [], `${mode}: an empty box sends no search`);

    // Links carry the PDF's address; a plain click still opens it through OpenPdfByFileName.
    const fonts = await enter(page, 'fonts');
    assert.match(fonts, /^<ul >\r\n<li><A style="cursor:hand" href="#" onClick="OpenPdfByFileName\('/, `${mode}: the list format`);
    const count = (fonts.match(/<li>/g) || []).length;
    await waitShown(page, count);
    const filesUrl = await page.evaluate(() => WebFilesURL);
    const links = await page.$$eval('#answer li > a', (as) => as.map((a) => ({
      href: a.getAttribute('href'), target: a.target, rel: a.rel,
      name: (a.getAttribute('data-onclick') || '').match(/OpenPdfByFileName\('([^']+)'\)/)[1],
    })));
    for (const l of links) {
      assert.equal(l.href, `${filesUrl}book/pdf/${l.name}`, `${mode}: the link's address is its PDF`);
      assert.equal(l.target, '_blank');
      assert.equal(l.rel, 'noopener');
    }
    const pdf = await page.request.get(new URL(links[0].href, url).href);
    assert.equal(pdf.status(), 200, `${mode}: the link's address answers`);
    assert.equal(pdf.headers()['content-type'], 'application/pdf');
    const opened = page.waitForEvent('popup');
    await page.locator('#answer li > a').first().click();
    const popup = await opened;
    const pdfAsked = await popup.waitForResponse((r) => /\.pdf$/i.test(new URL(r.url()).pathname));
    assert.equal(decodeURIComponent(path.basename(new URL(pdfAsked.url()).pathname)), links[0].name);
    await popup.close();
    assert.equal((await view(page)).q, 'fonts', `${mode}: the address holds the search`);

    // Back and Forward step through the searches; the page stays.
    await page.evaluate(() => { window.samePage = true; });
    await enter(page, 'network');
    assert.equal((await view(page)).q, 'network');
    const backAnswer = page.waitForResponse((r) => isSearch(r.request()) && searchedText(r.request()) === 'fonts');
    await page.goBack();
    await backAnswer;
    await waitShown(page, count);
    let v = await view(page);
    assert.equal(v.box, 'fonts', `${mode}: Back shows the earlier search`);
    assert.equal(v.q, 'fonts');
    const forwardAnswer = page.waitForResponse((r) => isSearch(r.request()) && searchedText(r.request()) === 'network');
    await page.goForward();
    await forwardAnswer;
    await page.waitForFunction(() => document.getElementById('searchstring').value === 'network');
    assert.ok(await page.evaluate(() => window.samePage === true), `${mode}: Back and Forward stay on the page`);

    // A shared link repeats its search on a new page (a new session).
    const shared = await browser.newPage();
    shared.on('pageerror', (e) => pageErrors.push(e.message));
    const sharedAnswer = shared.waitForResponse((r) => isSearch(r.request()) && searchedText(r.request()) === 'fonts');
    assert.equal((await shared.goto(`${url}?q=fonts`, { waitUntil: 'load' })).status(), 200,
                 `${mode}: the page address with ?q= starts a session`);
    await sharedAnswer;
    await waitShown(shared, count);
    v = await view(shared);
    assert.equal(v.box, 'fonts');
    assert.ok(v.status.startsWith(`${count} page`), `${mode}: the shared link shows "${v.status}"`);
    assert.notEqual(await shared.evaluate(() => WebSessionID), await page.evaluate(() => WebSessionID));
    // Its later searches go to the application's address, without the query.
    const later = shared.waitForRequest((r) => isSearch(r));
    await shared.locator('#searchstring').fill('network');
    await shared.locator('#searchstring').press('Enter');
    assert.equal(new URL((await later).url()).search, '', `${mode}: searches are posted without ?q=`);
    await shared.close();

    // A long list: 50 at a time; "More results" moves the focus to the first new result.
    const list = await enter(page, LIST_WORD);
    assert.equal((list.match(/<li>/g) || []).length, EXTRA_PAGES);
    await waitShown(page, EXTRA_PAGES);
    v = await view(page);
    assert.equal(v.results, 50, `${mode}: 50 results shown first`);
    assert.ok(v.more, 'a More results button');
    assert.match(v.status, /^120 pages match .* Showing the first 50\.$/);
    await page.locator('#more').focus();
    await page.keyboard.press('Enter');
    v = await view(page);
    assert.equal(v.results, 100);
    const focusedAt = () => page.evaluate(() =>
      Array.from(document.querySelectorAll('#answer li > a')).indexOf(document.activeElement));
    assert.equal(await focusedAt(), 50, `${mode}: the focus goes to the 51st result`);
    await page.keyboard.press('Tab');
    assert.equal(await focusedAt(), 51, 'Tab goes on in list order');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedAt(), 52, 'ArrowDown goes on in list order');
    await page.locator('#more').click();
    v = await view(page);
    assert.equal(v.results, EXTRA_PAGES);
    assert.ok(!v.more, 'no More results button at the end');
    assert.equal(await focusedAt(), 100);
    const firstNames = await page.$$eval('#answer li > a', (as) => as.slice(0, 3).map((a) =>
      a.getAttribute('data-onclick').match(/OpenPdfByFileName\('([^']+)'\)/)[1]));
    if (reader) {
      // Ranked: the pages with four mentions first, in page order; titled by name and page.
      assert.deepEqual(firstNames, ['extra-p0003.pdf', 'extra-p0007.pdf', 'extra-p0011.pdf']);
      assert.deepEqual(v.titles.slice(0, 3), ['extra, page 3', 'extra, page 7', 'extra, page 11']);
    } else {
      assert.deepEqual(firstNames, ['extra-p0001.pdf', 'extra-p0002.pdf', 'extra-p0003.pdf'], 'exact: page order');
      assert.match(v.titles[0], /^lighthousekeeper/, 'exact: the head excerpt at the match');
    }

    // No match: the message with its tips.
    assert.equal(await enter(page, 'xyzzyplugh'), 'KO');
    await page.waitForSelector('#answer p.message');
    assert.equal((await view(page)).message,
                 'No pages match \u201Cxyzzyplugh\u201D. Try fewer words, word* for the beginning of a word, or check the spelling.');

    // A 300-character query wraps on a phone and on a desktop.
    const long = 'q'.repeat(300);
    for (const width of [360, 1280]) {
      await page.setViewportSize({ width, height: 700 });
      await enter(page, long + width);
      await page.waitForSelector('#answer p.message');
      const layout = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: innerWidth }));
      assert.ok(layout.scroll <= layout.width, `${mode}: no sideways scrolling at ${width} px (${layout.scroll})`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    if (reader) {
      // Words beside typographic quotes, accents, titles, marks without the quotes.
      const utf8 = await enter(page, 'utf8');
      const found = (utf8.match(/<li>/g) || []).length;
      assert.ok(found >= 1, 'reader: utf8 is found');
      await waitShown(page, found);
      v = await view(page);
      assert.ok(v.titles.every((t) => /^debian-reference, page \d+$/.test(t)), `reader: titles ${v.titles}`);
      const marked = await page.$$eval('#answer mark', (ms) => ms.map((m) => m.textContent));
      assert.ok(marked.length >= found && marked.every((m) => /^utf8$/i.test(m)), `reader: marks ${marked}`);
      const bezier = await enter(page, 'Bezier');
      assert.ok(bezier.startsWith('<ul >'), 'reader: Bezier finds B\u00e9zier');
      await page.waitForSelector('#answer li');
      const bmarks = await page.$$eval('#answer mark', (ms) => ms.map((m) => m.textContent));
      assert.ok(bmarks.length > 0 && bmarks.every((m) => m === 'B\u00e9zier'), `reader: marks ${bmarks}`);
      for (const text of ['the and of', '\u65E5\u672C\u8A9E']) {
        const answered = page.waitForResponse((r) => isSearch(r.request()));
        await page.locator('#searchstring').fill(text);
        await page.locator('#searchstring').press('Enter');
        assert.ok(new TextDecoder('windows-1252').decode(await (await answered).body()).startsWith(NO_WORDS));
        await page.waitForFunction(() => document.getElementById('status').textContent === 'No words to search for.');
        assert.ok((await view(page)).message.startsWith(NO_WORDS), `reader: ${text} says there is no word`);
        assert.equal((await view(page)).all, 0);
      }
    } else {
      assert.equal(await enter(page, 'utf8'), 'KO', 'exact: utf8 is not a word of the book');
    }

    assert.deepEqual(pageErrors, [], `${mode}: no script errors`);
    await page.close();

    // Without script the page says the search needs it.
    const context = await browser.newContext({ javaScriptEnabled: false });
    const plain = await context.newPage();
    await plain.goto(url, { waitUntil: 'load' });
    assert.match(await plain.locator('body').innerText(), /The search needs JavaScript/);
    await context.close();
    console.log(`${mode}: fonts ${count} results, ${EXTRA_PAGES} in pages of 50, Back/Forward, ?q=, wrap`);
  } finally {
    const code = await stopServer(server);
    fs.rmSync(folder, { recursive: true, force: true });
    if (code !== 0) throw new Error(`server stopped with ${code}: ${stderr()}`);
  }
}

async function main() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    for (const mode of ['exact', 'reader']) await run(browser, mode);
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
