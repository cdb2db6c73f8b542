// Browser test: starts dorvbook-server on the installation folder with the real module and its
// sample book, opens the main page in headless Chromium and uses it as a reader does: typing a
// search, reading the highlighted results and the announced count, a search without a match, a
// word with an accent, the keyboard, opening a page's PDF, a phone-sized screen and a session
// that has ended (the page goes on with a new one). Every search must get the module's real
// answer, the result list.
// Usage: node search-page.test.js <dorvbook-server> <installation folder>
'use strict';

const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer: startServerAt, stopServer } = require('./server');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node search-page.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ENDED = 'Your search session has ended. Reload the page to search again.';

// The answer of a search that found pages, line by line as the module writes it.
const RESULT_LIST = /^<ul >\r\n(<li><A style="cursor:hand" href="#" onClick="OpenPdfByFileName\('[^'"<>]+'\);"> [^]*?<\/A>\r\n<div class="searchtext">[^]*?<\/div>\r\n<\/li>\r\n)+<\/ul>\r\n$/;
// Characters that end a word for the search (the rest either belong to a word or are dropped
// from it without ending it), as a character class.
const WORD_END = '[\\x01-\\x20*+,\\-./:;<=>\\\\`]';

// Starts the server on a free port; resolves with the process and the page's address.
function startServer() {
  return startServerAt(serverPath, siteFolder);
}

function isSearch(request) {
  return request.method() === 'POST' && /(^|&)OPER=SEARCHBOOK(&|$)/.test(request.postData() || '');
}

// The raw SEARCHSTRING field of a search request, still percent-encoded.
function sentSearchString(request) {
  const m = (request.postData() || '').match(/(?:^|&)SEARCHSTRING=([^&]*)/);
  return m ? m[1] : null;
}

// Waits for the answer to the search whose encoded SEARCHSTRING is `encoded`.
function answerTo(page, encoded) {
  return page.waitForResponse((r) => isSearch(r.request()) && sentSearchString(r.request()) === encoded);
}

async function answerText(response) {
  return new TextDecoder('windows-1252').decode(await response.body());
}

// Asserts that the page shows the result list of `body` and returns the number of results.
async function expectResultList(page, body, what) {
  assert.match(body, RESULT_LIST, `${what}: the module answers with its result list, not ${JSON.stringify(body.slice(0, 100))}`);
  const count = (body.match(/<li>/g) || []).length;
  await page.waitForFunction((n) => document.querySelectorAll('#answer li').length === n, count);
  assert.equal(await page.locator('#answer li a').count(), count, `${what}: one link per result`);
  assert.equal(await page.locator('#answer li div.searchtext').count(), count, `${what}: one excerpt per result`);
  const status = await page.locator('[role="status"]').textContent();
  assert.ok(status.includes(String(count)), `${what}: the status "${status}" announces ${count} results`);
  return count;
}

// The marked words, and where they stand.
function marks(page) {
  return page.$$eval('#answer mark', (ms) => ms.map((m) => ({
    text: m.textContent,
    inExcerpt: !!m.closest('#answer li > a, #answer li > div.searchtext'),
  })));
}

// How often `pattern` occurs as a whole word (or, with `prefix`, begins a word) in the excerpts.
function wordsInExcerpts(page, pattern, prefix) {
  return page.$$eval('#answer li > a, #answer li > div.searchtext', (els, [p, prefix, end]) => {
    const word = prefix ? `${p}(?:(?!${end}).)*` : p;
    const re = new RegExp(`(?<=^|${end})${word}(?=$|${end})`, 'gis');
    return els.reduce((n, e) => n + (e.textContent.match(re) || []).length, 0);
  }, [pattern, prefix, WORD_END]);
}

// Ends the page's web session the way the browser's back button does: the page of an older
// sequence is sent after a newer one was shown.
async function endSession(request, url, session) {
  const newer = await request.get(`${url}EXEC/1/${session}`);
  assert.equal(newer.status(), 200);
  const back = await request.post(`${url}EXEC/1/${session}`, {
    form: { IW_SessionID: session, PageSequence: '1' }, maxRedirects: 0,
  });
  assert.equal(back.status(), 302, 'the stale page ends the session');
}

// Opens a result's PDF with `open` and checks that a new page shows the PDF of the book folder.
async function expectPdfOpens(page, filesUrl, open, what) {
  const popupOpened = page.waitForEvent('popup');
  await open();
  const popup = await popupOpened;
  const opened = await popup.waitForResponse((r) => /\.pdf$/i.test(new URL(r.url()).pathname));
  const pathname = new URL(opened.url()).pathname;
  assert.ok(pathname.startsWith(`${filesUrl}book/pdf/`), `${what}: ${pathname} is in the book's pdf folder`);
  // Headless Chromium hands PDFs to its downloader, so the bytes are checked by a fetch.
  const pdf = await page.request.get(opened.url());
  assert.equal(pdf.status(), 200, `${what}: ${pathname} answers 200`);
  assert.equal(pdf.headers()['content-type'], 'application/pdf');
  assert.equal((await pdf.body()).subarray(0, 5).toString('latin1'), '%PDF-');
  await popup.close();
  return path.basename(pathname);
}

async function run(browser, url) {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));

  const response = await page.goto(url, { waitUntil: 'load' });
  assert.equal(response.status(), 200, 'the page answers 200');
  const searchBox = page.locator('#searchstring');
  assert.ok(await searchBox.isVisible(), 'the search box is visible');
  assert.equal(await searchBox.getAttribute('name'), 'SEARCHSTRING');
  const session = await page.evaluate(() => WebSessionID);
  assert.match(session, /^[A-Za-z0-9]{8,}$/, 'a session identifier in WebSessionID');
  const filesUrl = await page.evaluate(() => WebFilesURL);
  assert.match(await page.locator('meta[name="viewport"]').getAttribute('content'), /width=device-width/);
  const icon = await page.locator('link[rel="icon"]').getAttribute('href');
  const iconResponse = await page.request.get(new URL(icon, url).href);
  assert.equal(iconResponse.status(), 200, `the favicon ${icon} is served`);
  assert.match(iconResponse.headers()['content-type'], /^image\//);

  // Typing: one search once the typing pauses, not one per key, and the real result list.
  const sent = [];
  page.on('request', (r) => { if (isSearch(r)) sent.push(r); });
  const fontsAnswer = answerTo(page, 'fonts');
  await searchBox.pressSequentially('fonts', { delay: 40 });
  const fonts = await fontsAnswer;
  assert.equal(fonts.status(), 200);
  assert.ok(sent.length < 5, `typing five letters sent ${sent.length} searches, not one per key`);
  const request = new URLSearchParams(fonts.request().postData());
  assert.equal(request.get('IW_SessionID'), session, 'the search carries the page session');
  const fontsCount = await expectResultList(page, await answerText(fonts), 'fonts');
  console.log(`typed "fonts": ${fontsCount} results after ${sent.length} search request(s)`);
  let marked = await marks(page);
  assert.ok(marked.length > 0, 'the search word is marked in the excerpts');
  assert.ok(marked.every((m) => m.inExcerpt), 'marks stand in the excerpts only');
  assert.ok(marked.every((m) => m.text.toLowerCase() === 'fonts'), 'only the search word is marked');
  assert.equal(marked.length, await wordsInExcerpts(page, 'fonts', false), 'every whole word "fonts" is marked');

  // Stop words are not marked; "word*" marks the words it begins.
  const prefixAnswer = answerTo(page, 'the%20font%2A');
  await searchBox.fill('the font*');
  await searchBox.press('Enter');
  const prefixCount = await expectResultList(page, await answerText(await prefixAnswer), 'the font*');
  marked = await marks(page);
  assert.ok(marked.length > 0 && marked.every((m) => /^font/i.test(m.text)), 'the words beginning with font are marked');
  assert.equal(marked.length, await wordsInExcerpts(page, 'font', true), 'every word beginning with font is marked');
  assert.ok(prefixCount >= fontsCount, 'font* finds at least the pages fonts finds');

  // A word with an accent travels as Windows-1252 and is found and marked as written in the book.
  const accentAnswer = answerTo(page, 'b%E9zier');
  await searchBox.fill('b\u00e9zier');
  await searchBox.press('Enter');
  const accent = await accentAnswer;
  await expectResultList(page, await answerText(accent), 'b\u00e9zier');
  marked = await marks(page);
  assert.ok(marked.length > 0 && marked.every((m) => m.text === 'B\u00e9zier'), 'B\u00e9zier is marked');
  console.log(`"b\u00e9zier": ${await page.locator('#answer li').count()} result(s), ${marked.length} mark(s)`);

  // No match: the module's "KO" becomes a message for the reader.
  const noneAnswer = answerTo(page, 'xyzzyplugh');
  await searchBox.fill('xyzzyplugh');
  await searchBox.press('Enter');
  assert.equal(await answerText(await noneAnswer), 'KO');
  await page.waitForSelector('#answer p.message');
  assert.match(await page.locator("#answer").innerText(), /^No pages match .*Try fewer words, word\* for the beginning of a word, or check the spelling\.$/);
  assert.equal(await page.locator('#answer li').count(), 0);
  assert.match(await page.locator('[role="status"]').textContent(), /^No pages match/);

  // A newer search cancels one still running: its answer is never shown.
  let held = null;
  let holding;
  const heldArrived = new Promise((resolve) => { holding = resolve; });
  await page.route((u) => u.href === url, async (route) => {
    if (!held && isSearch(route.request()) && sentSearchString(route.request()) === 'network') {
      held = route;  // passed on only after the newer search is answered
      holding();
      return;
    }
    await route.continue();
  });
  const aborted = page.waitForEvent('requestfailed', (r) => isSearch(r) && sentSearchString(r) === 'network');
  await searchBox.fill('network');
  await searchBox.press('Enter');
  await heldArrived;
  const newerAnswer = answerTo(page, 'b%E9zier');
  await searchBox.fill('b\u00e9zier');
  await searchBox.press('Enter');
  await expectResultList(page, await answerText(await newerAnswer), 'b\u00e9zier after network');
  assert.match((await aborted).failure().errorText, /ABORTED/, 'the older search is cancelled');
  await held.continue().catch(() => {});
  await page.unroute((u) => u.href === url);
  await page.waitForTimeout(200);
  assert.ok((await marks(page)).every((m) => m.text === 'B\u00e9zier'), 'the cancelled answer is not shown');

  // The keyboard: arrows between the search box and the links, Tab in page order, Enter opens.
  const listAnswer = answerTo(page, 'fonts');
  await searchBox.fill('fonts');
  await searchBox.press('Enter');
  await expectResultList(page, await answerText(await listAnswer), 'fonts again');
  const links = page.locator('#answer li a');
  const focused = () => page.evaluate(() => {
    const all = Array.from(document.querySelectorAll('#answer li a'));
    const at = all.indexOf(document.activeElement);
    return at >= 0 ? `link ${at}` : document.activeElement.id;
  });
  await searchBox.focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'link 0', 'ArrowDown goes from the search box to the first result');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'link 1', 'ArrowDown goes to the next result');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'link 0');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'searchstring', 'ArrowUp from the first result goes back to the search box');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'searchbutton');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'link 0', 'Tab reaches the first result after the button');
  const firstName = (await links.first().getAttribute('data-onclick')).match(/OpenPdfByFileName\('([^']+)'\)/)[1];
  const byEnter = await expectPdfOpens(page, filesUrl, () => page.keyboard.press('Enter'), 'Enter on a result');
  assert.equal(decodeURIComponent(byEnter), firstName, 'Enter opens the PDF of the focused result');

  // A click opens the PDF of that result and leaves the page where it is.
  const pageUrl = page.url();
  const secondName = (await links.nth(1).getAttribute('data-onclick')).match(/OpenPdfByFileName\('([^']+)'\)/)[1];
  const byClick = await expectPdfOpens(page, filesUrl, () => links.nth(1).click(), 'a click on a result');
  assert.equal(decodeURIComponent(byClick), secondName);
  assert.equal(page.url(), pageUrl, 'the link does not move the page');
  console.log(`Enter opened ${byEnter}, a click opened ${byClick}`);

  // PDF names are confined to the book's pdf folder (pdf-names.test.js opens every other name).
  const opened = await page.evaluate(() => {
    const calls = [];
    const open = window.open;
    window.open = (u) => { calls.push(u); return null; };
    for (const name of ['../DorvBook.ini', 'sub/a.pdf', '..', '', 'a page.pdf']) OpenPdfByFileName(name);
    window.open = open;
    return calls;
  });
  assert.deepEqual(opened, [`${filesUrl}book/pdf/a%20page.pdf`], 'only a plain name is opened');

  // A phone-sized screen: no sideways scrolling, the search box and button in view.
  await page.setViewportSize({ width: 360, height: 640 });
  const layout = await page.evaluate(() => {
    const box = document.getElementById('searchstring').getBoundingClientRect();
    const button = document.getElementById('searchbutton').getBoundingClientRect();
    return { scroll: document.documentElement.scrollWidth, width: innerWidth, box: box.right, button: button.right };
  });
  assert.ok(layout.scroll <= layout.width, `no sideways scrolling on a phone (${layout.scroll} > ${layout.width})`);
  assert.ok(layout.box <= layout.width && layout.button <= layout.width, 'search box and button fit a phone');

  // A session that has ended: the page takes a new session in the background and searches
  // again, with no reload (session-resume.test.js has the cases where that fails).
  await page.evaluate(() => { window.pageBeforeEnd = true; });
  await endSession(page.request, url, session);
  const endedAnswer = answerTo(page, 'fonts');
  const resumedAnswer = page.waitForResponse((r) => isSearch(r.request()) && sentSearchString(r.request()) === 'fonts' &&
                                                  new URLSearchParams(r.request().postData()).get('IW_SessionID') !== session);
  await searchBox.fill('fonts');
  await searchBox.press('Enter');
  assert.equal(await answerText(await endedAnswer), ENDED);
  assert.equal(await expectResultList(page, await answerText(await resumedAnswer), 'fonts after the session ended'), fontsCount);
  const newSession = await page.evaluate(() => WebSessionID);
  assert.notEqual(newSession, session, 'the page has a new session');
  assert.ok(await page.evaluate(() => window.pageBeforeEnd === true), 'the page was not reloaded');

  assert.deepEqual(pageErrors, [], 'no script errors on the page');
}

async function main() {
  const { server, url, stderr } = await startServer();
  // Chromium refuses to run as root inside its sandbox.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    await run(browser, url);
  } catch (e) {
    failed = true;
    console.error('FAILED:', e.stack || e.message);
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
