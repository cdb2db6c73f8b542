// Browser test of a page whose search session has ended: the server restarts under the open
// page (same port) and the next search shows results with no reload; when no fresh session can
// be had (new sessions refused, a busy or foreign page, no answer) or the search ends once more,
// the ended-session text with its Reload button stays, and Reload searches the kept query again.
// Usage: node session-resume.test.js <dorvbook-server> <installation folder>
'use strict';

const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer: startServerAt, stopServer } = require('./server');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node session-resume.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ENDED = 'Your search session has ended. Reload the page to search again.';
const RESULT_LIST = /^<ul >\r\n(<li><A [^]*?<\/li>\r\n)+<\/ul>\r\n$/;

// Starts the server on the installation folder at `port` (0: a free one).
function startServer(port) {
  return startServerAt(serverPath, siteFolder, port);
}

function isSearch(request) {
  return request.method() === 'POST' && /(^|&)OPER=SEARCHBOOK(&|$)/.test(request.postData() || '');
}

function fieldOf(request, name) {
  return new URLSearchParams(request.postData() || '').get(name);
}

// A background fetch of a fresh page of the application.
function isPageFetch(request, url) {
  return request.method() === 'GET' && request.resourceType() === 'fetch' && request.url() === url;
}

async function answerText(response) {
  return new TextDecoder('windows-1252').decode(await response.body());
}

// What the page shows: the result count, the status line, the message and its Reload button.
function shown(page) {
  return page.evaluate(() => ({
    results: document.querySelectorAll('#answer li a').length,
    status: document.getElementById('status').textContent,
    message: (document.querySelector('#answer p.message') || { firstChild: null }).firstChild?.textContent ?? null,
    reload: !!document.getElementById('reload'),
    session: WebSessionID,
    field: document.querySelector('#searchform input[name="IW_SessionID"]').value,
    action: document.getElementById('searchform').getAttribute('action'),
    box: document.getElementById('searchstring').value,
    samePage: window.notReloaded === true,
  }));
}

// Searches `text` by Enter and collects every search request and fresh-page fetch until the page
// has shown an answer; returns the search answers in order, the fetches and what the page shows.
async function search(page, url, text) {
  const answers = [];
  const fetches = [];
  const onResponse = async (r) => {
    if (isSearch(r.request())) answers.push({ session: fieldOf(r.request(), 'IW_SessionID'), body: answerText(r) });
  };
  const onRequest = (r) => { if (isPageFetch(r, url)) fetches.push(r); };
  page.on('response', onResponse);
  page.on('request', onRequest);
  await page.locator('#searchstring').fill(text);
  await page.locator('#searchstring').press('Enter');
  await page.waitForFunction(() => !document.getElementById('answer').hasAttribute('aria-busy') &&
                                   document.getElementById('answer').textContent.trim() !== '');
  page.off('response', onResponse);
  page.off('request', onRequest);
  for (const a of answers) a.body = await a.body;
  return { answers, fetches, view: await shown(page) };
}

// Asserts that the page shows the module's result list of the last answer, with its count.
function expectResults(result, what) {
  const last = result.answers[result.answers.length - 1];
  assert.match(last.body, RESULT_LIST, `${what}: the last answer is the result list`);
  const count = (last.body.match(/<li>/g) || []).length;
  assert.equal(result.view.results, count, `${what}: the page shows the ${count} results`);
  assert.ok(result.view.status.includes(String(count)), `${what}: the status "${result.view.status}" tells ${count}`);
  assert.ok(result.view.samePage, `${what}: without a reload`);
  return count;
}

function expectEndedMessage(result, what) {
  assert.equal(result.view.message, ENDED, `${what}: the ended-session text is shown`);
  assert.ok(result.view.reload, `${what}: with its Reload button`);
  assert.equal(result.view.results, 0, `${what}: and no results`);
  assert.equal(result.view.status, ENDED);
}

// Ends the page's session the way the framework does for a stale page (the back button).
async function endSession(request, url, session) {
  assert.equal((await request.get(`${url}EXEC/1/${session}`)).status(), 200);
  const back = await request.post(`${url}EXEC/1/${session}`, {
    form: { IW_SessionID: session, PageSequence: '1' }, maxRedirects: 0,
  });
  assert.equal(back.status(), 302, 'the stale page ends the session');
}

// Answers of the fresh-page fetch under which no session can be had.
const REFUSALS = [
  ['new sessions refused', { status: 429, headers: { 'Retry-After': '30' }, contentType: 'text/plain', body: 'Too many new sessions' }],
  ['server busy', { status: 503, contentType: 'text/html', body: '<html><body><h1>Server busy</h1></body></html>' }],
  ['a page without a session', { status: 200, contentType: 'text/html', body: '<html><body><form id="searchform"><input name="IW_SessionID" value="a b"></form></body></html>' }],
  ['no answer', null],
];

async function run(browser, state) {
  const { url } = state;
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  assert.equal((await page.goto(url, { waitUntil: 'load' })).status(), 200);
  await page.evaluate(() => { window.notReloaded = true; });
  const first = await search(page, url, 'fonts');
  const count = expectResults(first, 'before the restart');
  const before = first.view.session;

  // The server restarts under the open page: one search, one fresh page, the results.
  await stopServer(state.server);
  Object.assign(state, await startServer(state.port));
  assert.equal(state.url, url, 'the server is back on the same port');
  const resumed = await search(page, url, 'fonts');
  assert.deepEqual(resumed.answers.map((a) => a.session === before), [true, false],
                   'the search is sent with the old session, then once with the new one');
  assert.equal(resumed.answers[0].body, ENDED);
  assert.equal(resumed.fetches.length, 1, 'one fresh page is fetched');
  assert.equal(expectResults(resumed, 'after the restart'), count, 'the same results as before');
  const after = resumed.view.session;
  assert.notEqual(after, before, 'the page has the new session');
  assert.equal(resumed.view.field, after, 'the form\'s hidden field has the new session');
  assert.ok(resumed.view.action.endsWith(`/${after}`), `the form action ${resumed.view.action} names it`);
  const again = await search(page, url, 'b\u00e9zier');
  assert.equal(again.answers.length, 1, 'the next search goes straight to the new session');
  assert.equal(again.fetches.length, 0);
  expectResults(again, 'the next search');
  console.log(`restart: "fonts" shows ${count} results again on session ${after}`);

  // No fresh session to be had: the ended message with Reload, and nothing is repeated.
  await endSession(page.request, url, after);
  for (const [what, answer] of REFUSALS) {
    await page.route(url, (route) => {
      if (!isPageFetch(route.request(), url)) return route.continue();
      return answer ? route.fulfill(answer) : route.abort('connectionrefused');
    });
    const refused = await search(page, url, 'fonts');
    await page.unroute(url);
    assert.equal(refused.fetches.length, 1, `${what}: one fresh page is asked for`);
    assert.equal(refused.answers.length, 1, `${what}: the search is not repeated`);
    expectEndedMessage(refused, what);
    assert.equal(refused.view.session, after, `${what}: the page keeps its session`);
  }
  // Once fresh pages come again, the same page goes on.
  expectResults(await search(page, url, 'fonts'), 'after the refusals');

  // A repeat that ends too is not repeated again.
  const ended = (await shown(page)).session;
  await endSession(page.request, url, ended);
  await page.route(url, (route) => {
    const r = route.request();
    if (isSearch(r) && fieldOf(r, 'IW_SessionID') !== ended) return route.fulfill({ status: 200, contentType: 'text/plain', body: ENDED });
    return route.continue();
  });
  const twice = await search(page, url, 'fonts');
  await page.unroute(url);
  assert.equal(twice.answers.length, 2, 'the search is sent twice, not more');
  assert.equal(twice.fetches.length, 1);
  expectEndedMessage(twice, 'the repeat ended too');

  // Reload keeps the query: the new page fills the box and searches it; the query is then in the
  // page's address, so a later reload searches it once more, as a shared link would.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('#reload').click()]);
  await page.waitForFunction(() => document.querySelectorAll('#answer li a').length > 0);
  const reloaded = await shown(page);
  assert.equal(reloaded.box, 'fonts', 'the reloaded page holds the query');
  assert.equal(reloaded.results, count, 'and shows its results');
  assert.ok(reloaded.status.includes(String(count)), `the status "${reloaded.status}" tells ${count}`);
  assert.notEqual(reloaded.session, twice.view.session, 'on a new session');
  const searches = [];
  page.on('request', (r) => { if (isSearch(r)) searches.push(r); });
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#answer li a').length > 0);
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).searchParams.get('q'), 'fonts', 'the address holds the query');
  assert.equal(searches.length, 1, 'a reload searches the address\'s query once');
  assert.equal((await shown(page)).box, 'fonts');

  assert.deepEqual(pageErrors, [], 'no script errors on the page');
}

async function main() {
  const state = await startServer(0);
  state.port = Number(new URL(state.url).port);
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    await run(browser, state);
  } catch (e) {
    failed = true;
    console.error('FAILED:', e.stack || e.message);
  } finally {
    await browser.close();
    const code = await stopServer(state.server);
    if (code !== 0) {
      failed = true;
      console.error(`server stopped with ${code}: ${state.stderr()}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error('FAILED:', e.message);
  process.exit(1);
});
