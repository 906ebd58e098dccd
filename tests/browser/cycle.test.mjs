// A person's use of the service in a real headless Chromium: write, get the link, copy it, open
// it, confirm, read once, find it gone; and the home page's behaviour while sending and on failure.
// No page reports a policy violation at any step, and the success paths log no error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Stack, artifacts, assertClean } from './harness.mjs';

const stack = new Stack();
before(async () => { await stack.start(); });
after(async () => { await stack.stop(); });

const typed = 'if (a < b && c > "d") {\n  return \'x\' & 1;\n}\nlast line';

async function sendMessage(page, text) {
  await page.goto(stack.origin + '/');
  await page.fill('#textarea', text);
  await page.click('button[type=submit]');
  await page.waitForSelector('#url-container:not(.hide)', { timeout: 10000 });
  return page.inputValue('#url');
}

test('a message is sent, copied, confirmed, read once with numbered lines, then gone', async () => {
  const page = await stack.page();
  await page.goto(stack.origin + '/');
  await page.screenshot({ path: path.join(artifacts, 'home.png'), fullPage: true });

  const link = await sendMessage(page, typed);
  assert.match(link, new RegExp(`^${stack.origin}/r/[2-9A-HJ-NP-Za-km-z]{13,22}$`));
  assert.equal(await page.locator('#form-message').innerHTML(), '', 'the form is emptied');

  await page.click('#url');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await page.waitForSelector('.toast:has-text("URL copiée !")');
  await page.click('#url');
  await page.waitForFunction(() => document.querySelectorAll('.toast').length >= 2);
  await page.screenshot({ path: path.join(artifacts, 'link.png'), fullPage: true });

  await page.goto(link);
  await page.waitForSelector('text=Souhaitez-vous consulter le message ?');
  await page.screenshot({ path: path.join(artifacts, 'confirm.png'), fullPage: true });
  // Confirming twice would be a second read: the confirmation page itself reads nothing away.
  await page.reload();
  await page.click('a:has-text("OUI")');
  await page.waitForURL(/\/m\//);
  await page.waitForSelector('table.hljs-ln');
  const shown = await page.locator('td.hljs-ln-code').allInnerTexts();
  assert.deepEqual(shown.map((l) => l.replace(/\n$/, '')), typed.split('\n'));
  const numbers = await page.locator('td.hljs-ln-numbers').evaluateAll(
    (cells) => cells.map((c) => c.getAttribute('data-line-number')));
  assert.deepEqual(numbers, ['1', '2', '3', '4']);
  await page.screenshot({ path: path.join(artifacts, 'message.png'), fullPage: true });

  await page.reload();
  await page.waitForSelector('text=Message introuvable ou déjà consulté');
  assert.equal(await page.locator('pre code').count(), 0);
  await page.goto(link);
  await page.waitForSelector('text=Message introuvable ou déjà consulté');
  await page.screenshot({ path: path.join(artifacts, 'gone.png'), fullPage: true });
  assertClean(page);
  await page.context().close();
});

test('the fields are disabled while the request runs, the button is not', async () => {
  const page = await stack.page();
  await page.route('**/create', async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  });
  await page.goto(stack.origin + '/');
  await page.fill('#textarea', 'slow one');
  await page.click('button[type=submit]');
  assert.equal(await page.isDisabled('#textarea'), true);
  assert.equal(await page.isDisabled('select#expiration'), true);
  assert.equal(await page.isDisabled('button[type=submit]'), false);
  await page.waitForSelector('#url-container:not(.hide)', { timeout: 10000 });
  assertClean(page);
  await page.context().close();
});

test('a new submission aborts the running one and shows only the second link', async () => {
  const page = await stack.page();
  let calls = 0;
  await page.route('**/create', async (route) => {
    calls += 1;
    if (calls === 1) await new Promise((r) => setTimeout(r, 1500));
    await route.continue().catch(() => {});
  });
  await page.goto(stack.origin + '/');
  await page.fill('#textarea', 'twice');
  await page.click('button[type=submit]');
  await page.click('button[type=submit]');
  await page.waitForSelector('#url-container:not(.hide)', { timeout: 10000 });
  assert.ok(page.consoleErrors.some((e) => e.includes('The following error occurred: canceled')),
    page.consoleErrors.join('\n'));
  assertClean(page, { console: false });
  await page.context().close();
});

// The browser may bring the home page back as it was left (the back/forward cache) or load it
// anew and then put back what its fields held, at a moment of its choosing: either way the text
// area is empty once the page is shown again, and stays so.
test('a draft left for the about page is gone on coming back, with and without the cache',
  async () => {
    for (const backForwardCache of [false, true]) {
      const page = await stack.page({ backForwardCache });
      await page.addInitScript(() => {
        window.addEventListener('pageshow', (e) => { window.shownFromCache = e.persisted; });
      });
      await page.goto(stack.origin + '/');
      await page.locator('#textarea').pressSequentially('a draft, not sent');
      await page.evaluate(() => { delete window.shownFromCache; });  // a cached page keeps it
      await page.click('ul.hide-on-med-and-down a[href="/about"]');
      await page.waitForURL(stack.origin + '/about');
      // A page taken from the cache fires no load event: wait for its "pageshow" instead.
      await page.goBack({ waitUntil: 'commit' });
      await page.waitForFunction(() => window.shownFromCache !== undefined);
      assert.equal(await page.evaluate(() => window.shownFromCache), backForwardCache,
        'the page came back through the cache, or not, as asked');
      await page.waitForTimeout(300);  // time for a late restoration of the form, if any
      assert.equal(await page.inputValue('#textarea'), '', `cache ${backForwardCache}`);
      assertClean(page);
      await page.context().close();
    }
  });

test('what is typed before the page has finished loading stays', async () => {
  const page = await stack.page();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/public/img/logo.png', async (route) => { await held; await route.continue(); });
  await page.goto(stack.origin + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('input.select-dropdown');  // the set-up has run
  await page.locator('#textarea').pressSequentially('typed early');
  const loaded = page.waitForEvent('load');
  release();
  await loaded;
  assert.equal(await page.inputValue('#textarea'), 'typed early');
  assertClean(page);
  await page.context().close();
});

test('a failed request keeps the typed text and the fields enabled', async () => {
  const page = await stack.page();
  await stack.stopRedis();
  await page.goto(stack.origin + '/');
  await page.fill('#textarea', 'keep me');
  await page.click('button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('#textarea').disabled);
  await page.waitForFunction(() => true);
  assert.equal(await page.inputValue('#textarea'), 'keep me');
  assert.equal(await page.isVisible('#url-container'), false);
  assert.ok(page.consoleErrors.some((e) => e.includes('The following error occurred: error')),
    page.consoleErrors.join('\n'));
  assertClean(page, { console: false });
  await page.context().close();
});

test('the side menu opens at a narrow width', async () => {
  const page = await stack.page({ width: 400, height: 800 });
  await page.goto(stack.origin + '/about');
  await page.click('.sidenav-trigger');
  await page.waitForFunction(() => {
    const r = document.querySelector('#nav-mobile').getBoundingClientRect();
    return r.left >= 0 && r.right > 0;
  });
  await page.screenshot({ path: path.join(artifacts, 'sidenav.png') });
  assertClean(page);
  await page.context().close();
});
