// Browser test: the search protocol under attack from a page of another origin, and the main
// page under its own policy. A hostile server on another loopback address (another site) takes
// a fresh session identifier from the DorvBook page as any client can, then serves pages that
// post the search form, or navigate to a search address, with markup as the search text; one of
// them makes the filter fail with a message that repeats the text. No dialog may open, no
// marker the markup would set may appear and no element of it may exist, also when the page's
// own origin sends the same request. The real page still searches, highlights, opens PDFs (a
// name with a quote too) and reports no policy violation, while markup put into it later runs
// no script.
// Usage: node hostile-origin.test.js <dorvbook-server> <installation folder>
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer: startServerAt, stopServer } = require('./server');

const [serverPath, siteFolder] = process.argv.slice(2);
if (!serverPath || !siteFolder) {
  console.error('usage: node hostile-origin.test.js <dorvbook-server> <installation folder>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const HOSTILE_HOST = '127.0.0.2';
const CROSS_SITE_ANSWER = 'Search requests from other sites are refused.';
// A book page of our own whose PDF name holds a quote.
const QUOTED_PAGE = "zz-o'hara";
const QUOTED_WORD = 'quixoticquokka';

// A copy of the installation with one more page, so that the sample book stays as it is.
function makeSite() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-hostile-'));
  fs.cpSync(siteFolder, dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'files/book/txt', `${QUOTED_PAGE}.txt`),
                   `The ${QUOTED_WORD} page, whose name holds a quote.\n`);
  const pdfs = path.join(dir, 'files/book/pdf');
  fs.copyFileSync(path.join(pdfs, fs.readdirSync(pdfs).find((n) => n.endsWith('.pdf'))),
                  path.join(pdfs, `${QUOTED_PAGE}.pdf`));
  return dir;
}

function startServer(site) {
  return startServerAt(serverPath, site);
}

// A fresh session identifier, read from the page as any client can.
function freshSession(dorvUrl) {
  return new Promise((resolve, reject) => {
    http.get(dorvUrl, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        const m = body.match(/var WebSessionID = "([^"]+)"/);
        if (m) resolve(m[1]); else reject(new Error('no session identifier in the page'));
      });
    }).on('error', reject);
  });
}

// The hostile site. /post?text=T posts the search form with T (JSON) to DorvBook; /get?query=Q
// navigates to DorvBook's address with the raw query Q (SID stands for the fresh session);
// /marker is what the markup would load once it became elements.
function startHostile(dorvUrl) {
  const hits = [];
  const server = http.createServer(async (req, res) => {
    const u = new URL(req.url, `http://${HOSTILE_HOST}`);
    hits.push(u.pathname);
    if (u.pathname === '/marker') { res.writeHead(204); res.end(); return; }
    let sid;
    try {
      sid = await freshSession(dorvUrl);
    } catch (e) {
      res.writeHead(500); res.end(String(e)); return;
    }
    let script;
    if (u.pathname === '/post') {
      script = `var f = document.getElementById('f');
        f.elements.IW_SessionID.value = ${JSON.stringify(sid)};
        f.elements.SEARCHSTRING.value = ${u.searchParams.get('text')};
        f.submit();`;
    } else {
      script = `location.href = ${JSON.stringify(dorvUrl + '?' + u.searchParams.get('query').replace('SID', sid))};`;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><head><title>hostile</title></head><body>
      <form id="f" method="post" action="${dorvUrl}">
        <input type="hidden" name="OPER" value="SEARCHBOOK">
        <input type="hidden" name="IW_SessionID"><input type="hidden" name="SEARCHSTRING">
      </form><script>${script}</script></body></html>`);
  });
  return new Promise((resolve) => {
    server.listen(0, HOSTILE_HOST, () => resolve({ server, origin: `http://${HOSTILE_HOST}:${server.address().port}`, hits }));
  });
}

// What the markup in a search text would do if it ran: a dialog, a title, a marker load.
function payload(hostileOrigin, withNul) {
  return `<img src=x onerror=alert(1)><svg onload=document.title=7><img src=${hostileOrigin}/marker>` +
         (withNul ? '\0' : '');
}

// Checks that the document the browser shows is the answer as plain text, with nothing of the
// markup alive in it.
async function expectInertAnswer(page, response, what, status, bodyCheck) {
  assert.equal(response.status(), status, `${what}: status`);
  assert.match(response.headers()['content-type'], /^text\/(plain|html)/, `${what}: type`);
  assert.equal(response.headers()['x-content-type-options'], 'nosniff', `${what}: nosniff`);
  assert.equal(response.headers()['content-security-policy'], "default-src 'none'; sandbox", `${what}: policy`);
  await page.waitForTimeout(300);  // time for an error handler to fire, if one could
  const shown = await page.evaluate(() => ({
    type: document.contentType,
    title: document.title,
    elements: document.querySelectorAll('img, svg, script').length,
    text: document.body ? document.body.innerText : '',
  }));
  assert.notEqual(shown.title, '7', `${what}: no markup ran`);
  assert.equal(shown.elements, 0, `${what}: the markup made no elements`);
  bodyCheck(shown);
}

async function attacks(browser, dorvUrl, hostile) {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  const answerOf = () => page.waitForResponse((r) => r.url().startsWith(dorvUrl) && r.request().isNavigationRequest());

  const cases = [
    { what: 'cross-site form post, filter error repeating the markup', path: `/post?text=${encodeURIComponent(JSON.stringify(payload(hostile.origin, true)))}`, status: 403 },
    { what: 'cross-site form post, markup only', path: `/post?text=${encodeURIComponent(JSON.stringify(payload(hostile.origin, false)))}`, status: 403 },
    { what: 'cross-site search address', path: `/get?query=${encodeURIComponent('OPER=SEARCHBOOK&IW_SessionID=SID&SEARCHSTRING=' + encodeURIComponent(payload(hostile.origin, true)))}`, status: 403 },
    // A malformed escape fails before the operation is known: the error page, without its dialog.
    { what: 'cross-site search address with a malformed escape', path: `/get?query=${encodeURIComponent('OPER=SEARCHBOOK&IW_SessionID=SID&SEARCHSTRING=%zz')}`, status: 500 },
  ];
  for (const c of cases) {
    const answered = answerOf();
    await page.goto(hostile.origin + c.path);
    const response = await answered;
    const sent = (await response.request().allHeaders())['sec-fetch-site'];
    assert.equal(sent, 'cross-site', `${c.what}: the browser marks the request cross-site`);
    await page.waitForURL((u) => u.href.startsWith(dorvUrl));
    await expectInertAnswer(page, response, c.what, c.status, (shown) => {
      if (c.status === 403) {
        assert.equal(shown.type, 'text/plain', `${c.what}: shown as text`);
        assert.equal(shown.text.trim(), CROSS_SITE_ANSWER, `${c.what}: the refusal`);
      } else {
        assert.match(shown.text, /Invalid escape sequence/, `${c.what}: the error is shown`);
      }
    });
    console.log(`${c.what}: ${response.status()}, no dialog`);
  }

  // The same request sent by the page's own origin is searched; its answer, the filter error
  // that repeats the markup, is shown as text.
  await page.goto(dorvUrl);
  for (const withNul of [true, false]) {
    const answered = answerOf();
    await page.evaluate((text) => {
      const f = document.createElement('form');
      f.method = 'post';
      f.action = WebAppURL;
      for (const [name, value] of [['OPER', 'SEARCHBOOK'], ['IW_SessionID', WebSessionID], ['SEARCHSTRING', text]]) {
        const input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = value;
        f.appendChild(input);
      }
      document.body.appendChild(f);
      f.submit();
    }, payload(hostile.origin, withNul));
    const response = await answered;
    assert.equal((await response.request().allHeaders())['sec-fetch-site'], 'same-origin');
    await page.waitForLoadState('load');
    const what = `same-origin form post${withNul ? ', filter error' : ''}`;
    await expectInertAnswer(page, response, what, 200, (shown) => {
      assert.equal(shown.type, 'text/plain', `${what}: shown as text`);
      if (withNul) {
        assert.match(shown.text, /^Dorv Engine Error # /, `${what}: the filter error`);
        assert.ok(shown.text.includes('<img src=x onerror=alert(1)>'), `${what}: the markup shows as text`);
      } else {
        assert.equal(shown.text.trim(), 'KO', `${what}: no page holds the markup's words`);
      }
    });
    console.log(`${what}: ${JSON.stringify((await response.text()).slice(0, 70))} shown as text`);
    await page.goto(dorvUrl);
  }

  assert.deepEqual(dialogs, [], 'no dialog opened');
  assert.ok(!hostile.hits.includes('/marker'), 'the markup never loaded its marker');
  await page.close();
}

// The real page: searching, highlighting and opening PDFs under its policy, with no violation
// of it; then markup put into the page runs nothing.
async function realPage(browser, dorvUrl) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sample}`);
    });
  });
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const response = await page.goto(dorvUrl, { waitUntil: 'load' });
  const policy = response.headers()['content-security-policy'];
  assert.match(policy, /script-src 'nonce-[A-Z2-7]{26}'/, `the page has its own policy: ${policy}`);
  assert.ok(!/unsafe-inline|unsafe-eval/.test(policy), 'the policy allows no inline code');

  const box = page.locator('#searchstring');
  const typed = page.waitForResponse((r) => r.request().method() === 'POST' && /SEARCHSTRING=fonts(&|$)/.test(r.request().postData() || ''));
  await box.pressSequentially('fonts', { delay: 40 });
  const answer = await typed;
  assert.equal(answer.headers()['content-type'], 'text/html; charset=windows-1252');
  assert.equal(answer.headers()['content-security-policy'], "default-src 'none'; sandbox");
  await page.waitForSelector('#answer li a');
  const results = await page.locator('#answer li').count();
  const marked = await page.$$eval('#answer li mark', (ms) => ms.map((m) => m.textContent.toLowerCase()));
  assert.ok(results > 0 && marked.length > 0 && marked.every((m) => m === 'fonts'), `typed search: ${results} results, marks ${marked}`);
  assert.equal(await page.locator('#answer [style], #answer [onclick]').count(), 0, 'the list is shown without inline style or code');
  console.log(`typed "fonts": ${results} results, ${marked.length} marks`);

  // A click opens the PDF in a new page, which shows it in the PDF viewer.
  const expectPdf = async (open, name, what) => {
    const popupOpened = page.waitForEvent('popup');
    await open();
    const popup = await popupOpened;
    const pdf = await popup.waitForResponse((r) => /\.pdf$/i.test(new URL(r.url()).pathname));
    assert.equal(decodeURIComponent(path.basename(new URL(pdf.url()).pathname)), name, `${what}: the PDF of the result`);
    assert.equal(pdf.status(), 200, `${what}: the PDF answers 200`);
    // The browser's PDF viewer takes the document over: its frame appears in the new page.
    const viewer = () => popup.frames().some((f) => f.url().startsWith('chrome-extension://'));
    for (let waited = 0; !viewer() && waited < 10000; waited += 100) await popup.waitForTimeout(100);
    assert.ok(viewer(), `${what}: the PDF viewer shows the PDF`);
    await popup.close();
  };
  const first = page.locator('#answer li a').first();
  const firstName = (await first.getAttribute('data-onclick')).match(/^OpenPdfByFileName\('([^'\\]+)'\);$/)[1];
  await expectPdf(() => first.click(), firstName, 'a click');
  await first.focus();
  await expectPdf(() => page.keyboard.press('Enter'), firstName, 'Enter');

  // A PDF name with a quote travels escaped in the link's handler text and opens as it is.
  const quoted = page.waitForResponse((r) => r.request().method() === 'POST' && r.request().postData().includes(QUOTED_WORD));
  await box.fill(QUOTED_WORD);
  await box.press('Enter');
  await quoted;
  await page.waitForFunction(() => document.querySelectorAll('#answer li').length === 1);
  await expectPdf(() => page.locator('#answer li a').click(), `${QUOTED_PAGE}.pdf`, 'a name with a quote');

  assert.deepEqual(await page.evaluate(() => window.__violations), [], 'the page keeps to its own policy');
  assert.deepEqual(pageErrors, [], 'no script errors');

  // Markup that reaches the page later runs nothing: neither an inline handler nor a script
  // element without the nonce.
  await page.evaluate(() => {
    const holder = document.createElement('div');
    holder.innerHTML = '<img src="data:," onload="document.title=7" onerror="document.title=7">';
    document.body.appendChild(holder);
    const s = document.createElement('script');
    s.textContent = 'document.title = 8;';
    document.head.appendChild(s);
  });
  await page.waitForFunction(() => window.__violations.length >= 2);
  assert.ok(!['7', '8'].includes(await page.title()), 'markup put into the page ran no script');
  const blocked = await page.evaluate(() => window.__violations);
  assert.ok(blocked.every((v) => /^(script-src-elem|script-src-attr|img-src) /.test(v)), `blocked: ${blocked}`);
  assert.deepEqual(dialogs, []);
  console.log(`markup put into the page: ${blocked.length} violations reported, nothing ran`);
  await page.close();
}

async function main() {
  const site = makeSite();
  const { server, url, stderr } = await startServer(site);
  const hostile = await startHostile(url);
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  let failed = false;
  try {
    await attacks(browser, url, hostile);
    await realPage(browser, url);
  } catch (e) {
    failed = true;
    console.error('FAILED:', e.stack || e.message);
  } finally {
    await browser.close();
    hostile.server.close();
    const code = await stopServer(server);
    if (code !== 0) {
      failed = true;
      console.error(`server stopped with ${code}: ${stderr()}`);
    }
    fs.rmSync(site, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error('FAILED:', e.message);
  process.exit(1);
});
