// Browser test of several servers behind nginx (run by scripts/scale-test): a reader searches
// through nginx, the instance holding the reader's session stops, and the next search, answered
// with the ended-session text, goes on with a fresh session of a live instance and shows the
// same results with no reload; a reload afterwards searches on a live instance as well.
// Usage: node scale-failover.test.js <nginx URL of the page> TAG=PID...
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { chromium } = require('playwright-core');

const [pageUrl, ...instanceArgs] = process.argv.slice(2);
const instances = new Map(instanceArgs.map((a) => a.split('=')).map(([tag, pid]) => [tag, Number(pid)]));
if (!pageUrl || instances.size === 0) {
  console.error('usage: node scale-failover.test.js <page URL> TAG=PID...');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const endedText = 'Your search session has ended. Reload the page to search again.';

// Running, as opposed to gone or ended and waiting for its parent (scale-test) to reap it.
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

async function stopInstance(pid) {
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 400 && running(pid); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(!running(pid), `instance ${pid} stopped`);
}

async function nodeCookie(context) {
  const cookie = (await context.cookies()).find((c) => c.name === 'DorvNode');
  return cookie ? cookie.value : '';
}

// Types a search and waits until the page shows an answer; returns the bodies of the search
// answers in order (the last is the one shown) and the text the page shows.
async function search(page, text) {
  const responses = [];
  const onResponse = (r) => {
    if (r.request().method() === 'POST' && (r.request().postData() || '').includes('OPER=SEARCHBOOK')) responses.push(r);
  };
  page.on('response', onResponse);
  const box = page.locator('input[name="SEARCHSTRING"]');
  await box.fill(text);
  await box.press('Enter');
  await page.waitForFunction(() => !document.getElementById('answer').hasAttribute('aria-busy') &&
                                   document.getElementById('answer').textContent.trim() !== '');
  page.off('response', onResponse);
  const bodies = [];
  for (const response of responses) {
    assert.equal(response.status(), 200, `the search for "${text}" answers 200`);
    bodies.push(await response.text());
  }
  return { bodies, body: bodies[bodies.length - 1], shown: (await page.locator('#answer').innerText()).trim() };
}

async function main() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    assert.equal((await page.goto(pageUrl, { waitUntil: 'load' })).status(), 200);
    const first = await nodeCookie(context);
    assert.ok(instances.has(first), `the page's cookie names an instance (${first})`);
    const before = await search(page, 'debian');
    assert.match(before.body, /^<ul/i, 'the search answers with a list');
    const links = await page.locator('#answer li a').count();
    assert.ok(links > 0, 'the page shows result links');
    console.log(`instance ${first}: "debian" shows ${links} results`);

    await page.evaluate(() => { window.notReloaded = true; });
    await stopInstance(instances.get(first));
    const after = await search(page, 'debian');
    assert.equal(after.bodies.length, 2, 'the search is sent once more');
    assert.equal(after.bodies[0], endedText, 'a search of the stopped instance gets the ended-session text');
    assert.equal(after.body, before.body, 'the search again, on a fresh session, answers as the old one did');
    assert.equal(await page.locator('#answer li a').count(), links, 'the page shows the results');
    assert.ok(!after.shown.includes(endedText), 'the ended-session text is not shown');
    assert.ok(await page.evaluate(() => window.notReloaded === true), 'without a reload');
    const moved = await nodeCookie(context);
    assert.ok(instances.has(moved) && moved !== first, `the fresh session is on a live instance (${moved})`);
    console.log(`instance ${first} stopped: the page goes on on instance ${moved} with ${links} results`);

    assert.equal((await page.reload({ waitUntil: 'load' })).status(), 200, 'the reloaded page answers 200');
    const second = await nodeCookie(context);
    assert.ok(instances.has(second) && second !== first, `the new page is on a live instance (${second})`);
    const again = await search(page, 'debian');
    assert.equal(again.body, before.body, 'the new session answers as the old one did');
    assert.equal(await page.locator('#answer li a').count(), links);
    console.log(`reloaded on instance ${second}: "debian" shows ${links} results again`);

    assert.deepEqual(pageErrors, [], 'no script errors on the page');
  } catch (e) {
    failed = true;
    console.error('FAILED:', e.message);
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error('FAILED:', e.message);
  process.exit(1);
});
