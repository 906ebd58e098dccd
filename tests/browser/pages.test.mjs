// What the pages load, what they allow to run, and how they serve keyboard and assistive-technology
// users, in a real headless Chromium against the real service: every request stays on the
// service's own origin, the icon font draws glyphs, axe-core finds no serious or critical WCAG 2.1
// A/AA violation in any state, the form works from the keyboard alone, and markup stored by
// another writer of the database cannot run a script.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createCipheriv, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { Stack, assertClean, axeViolations } from './harness.mjs';

const stack = new Stack();
before(async () => { await stack.start(); });
after(async () => { await stack.stop(); });


// A message stored through the service; its identifier.
async function createMessage(text) {
  const response = await fetch(`${stack.origin}/create`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ textarea: text, expiration: '1h' }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).uid;
}

test('every page loads only from the service, and both icons draw as glyphs', async () => {
  const uid = await createMessage('one line');
  const page = await stack.page({ width: 400, height: 800 });
  for (const target of ['/', '/about', `/r/${uid}`, `/m/${uid}`, `/m/${uid}`, `/r/${uid}`]) {
    await page.goto(stack.origin + target);
    await page.evaluate(() => document.fonts.ready);
  }
  await page.goto(stack.origin + '/');
  const foreign = page.requests.filter((url) => !url.startsWith(stack.origin + '/'));
  assert.deepEqual(foreign, []);
  assert.ok(page.requests.includes(`${stack.origin}/public/fonts/material-icons.woff2`),
    page.requests.join('\n'));

  // document.fonts.check() is true even for a font that exists nowhere: ask for the face itself,
  // then compare each icon with its word set in the page's own text font at the same size.
  const glyphs = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Material Icons');
    const widths = [...document.querySelectorAll('i.material-icons')].map((icon) => {
      const word = document.createElement('span');
      word.textContent = icon.textContent;
      word.style.fontFamily = getComputedStyle(document.body).fontFamily;
      word.style.fontSize = getComputedStyle(icon).fontSize;
      document.body.append(word);
      const result = { text: icon.textContent, icon: icon.getBoundingClientRect().width,
                       word: word.getBoundingClientRect().width };
      word.remove();
      return result;
    });
    return { statuses: faces.map((f) => f.status), widths };
  });
  assert.ok(glyphs.statuses.includes('loaded'), JSON.stringify(glyphs));
  assert.deepEqual(glyphs.widths.map((w) => w.text).sort(), ['menu', 'send']);
  for (const w of glyphs.widths) {
    assert.ok(w.icon > 0 && w.icon < w.word, `${w.text}: icon ${w.icon}px, word ${w.word}px`);
  }
  assertClean(page);
  await page.context().close();
});

test('axe finds no serious or critical violation on any page or state, and they all still work',
  async () => {
    const found = {};
    const check = async (page, state) => { found[state] = await axeViolations(page); };
    const page = await stack.page();

    await page.goto(stack.origin + '/');
    await check(page, 'home, empty');

    // The lifetime list opens, and a click on a choice selects it.
    await page.click('input.select-dropdown');
    await page.waitForSelector('ul.select-dropdown.dropdown-content li >> visible=true');
    // The list fades in: its contrast is measured once it is fully opaque.
    await page.waitForFunction(() => [...document.querySelectorAll('ul.select-dropdown.dropdown-content')]
      .every((u) => getComputedStyle(u).display === 'none' || getComputedStyle(u).opacity === '1'));
    await check(page, 'home, lifetime list open');
    await page.click('ul.select-dropdown.dropdown-content li:has-text("8 Heures")');
    await page.waitForSelector('ul.select-dropdown.dropdown-content', { state: 'hidden' });
    assert.equal(await page.inputValue('select#expiration'), '8h');

    // The tooltip shows its text on hover.
    await page.hover('.tooltipped');
    await page.waitForSelector('.material-tooltip:has-text("Si le message n\'est pas consulté")',
      { state: 'visible' });
    // Contrast is measured once the fade-in is over, and the later states once it has faded out:
    // on a busy machine the animation outlasts the waits above.
    const tooltipOpacity = (value) => page.waitForFunction((v) =>
      [...document.querySelectorAll('.material-tooltip')].every(
        (t) => getComputedStyle(t).opacity === v || getComputedStyle(t).display === 'none'), value);
    await tooltipOpacity('1');
    await check(page, 'home, tooltip shown');
    await page.mouse.move(0, 0);
    await tooltipOpacity('0');

    await page.fill('#textarea', 'if (a < b) {\n  return "x";\n}');
    await page.click('button[type=submit]');
    await page.waitForSelector('#url-container:not(.hide)', { timeout: 10000 });
    await page.click('#url');
    await page.waitForSelector('.toast:has-text("URL copiée !")');
    await check(page, 'home, with its link');
    const link = await page.inputValue('#url');

    await page.goto(stack.origin + '/about');
    await check(page, 'about');
    await page.goto(link);
    await check(page, 'confirmation');
    await page.click('a:has-text("OUI")');
    await page.waitForSelector('table.hljs-ln');
    await check(page, 'message');
    await page.reload();
    await page.waitForSelector('text=Message introuvable ou déjà consulté');
    await check(page, 'message, not found');
    await page.goto(link);
    await page.waitForSelector('text=Message introuvable ou déjà consulté');
    await check(page, 'confirmation, not found');
    assertClean(page);
    await page.context().close();

    const narrow = await stack.page({ width: 400, height: 800 });
    await narrow.goto(stack.origin + '/');
    await narrow.click('.sidenav-trigger');
    await narrow.waitForFunction(() => document.querySelector('#nav-mobile').getBoundingClientRect().left >= 0);
    await check(narrow, 'side menu open');
    assertClean(narrow);
    await narrow.context().close();

    const failing = Object.entries(found).filter(([, v]) => v.length > 0);
    assert.deepEqual(failing, [], JSON.stringify(found, null, 1));
  });

test('without a login, the home page says so in the same layout, loads only from the service, and axe finds nothing',
  async () => {
    // Creating needs a user that a trusted proxy names; this browser comes straight, unnamed.
    const gated = await new Stack().start({ TRUSTED_PROXIES: '192.0.2.1/32',
                                            CREATOR_HEADER: 'X-Forwarded-User' });
    try {
      const page = await gated.page({ width: 400, height: 800 });
      const response = await page.goto(gated.origin + '/');
      assert.equal(response.status(), 401);
      await page.waitForSelector('h4:has-text("Connexion requise")');
      assert.equal(await page.locator('form').count(), 0);
      // The side menu still opens: the layout's own scripts run under the policy.
      await page.click('.sidenav-trigger');
      await page.waitForFunction(() => document.querySelector('#nav-mobile').getBoundingClientRect().left >= 0);
      assert.deepEqual(await axeViolations(page), []);
      const foreign = page.requests.filter((url) => !url.startsWith(gated.origin + '/'));
      assert.deepEqual(foreign, []);
      // Reading needs no login.
      assert.equal((await page.goto(gated.origin + '/about')).status(), 200);
      // The browser reports the 401 itself on the console; nothing else may be there.
      assertClean(page, { console: false });
      assert.deepEqual(page.consoleErrors.filter((e) => !e.includes('status of 401')), []);
      await page.context().close();
    } finally {
      await gated.stop();
    }
  });

// The computed look that marks focus: outline, shadow, underline and text colour.
function focusLook(locator) {
  return locator.evaluate((el) => {
    const s = getComputedStyle(el);
    const outline = s.outlineStyle === 'none' || parseFloat(s.outlineWidth) === 0
      ? 'none' : `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
    return { outline, shadow: s.boxShadow, underline: s.borderBottomColor, color: s.color };
  });
}

// Presses Tab until `locator` has the focus (at most `limit` times), then waits until its look
// differs from `unfocused`, the look it had without focus.
async function tabTo(page, locator, unfocused, limit = 20) {
  for (let i = 0; i < limit; ++i) {
    if (await locator.evaluate((el) => el === document.activeElement)) break;
    await page.keyboard.press('Tab');
  }
  assert.ok(await locator.evaluate((el) => el === document.activeElement),
    `focus is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}`);
  await assertFocusShows(page, locator, unfocused);
}

async function assertFocusShows(page, locator, unfocused) {
  const deadline = Date.now() + 2000;  // the fields' underline has a short transition
  let look = await focusLook(locator);
  while (JSON.stringify(look) === JSON.stringify(unfocused) && Date.now() < deadline) {
    await page.waitForTimeout(50);
    look = await focusLook(locator);
  }
  assert.notDeepEqual(look, unfocused, 'the focus shows');
}

test('the keyboard alone writes, picks a lifetime without sending, sends, reaches the link, confirms',
  async () => {
    const page = await stack.page();
    let creations = 0;
    page.on('request', (r) => { if (r.url().endsWith('/create')) creations += 1; });
    await page.goto(stack.origin + '/');

    const textarea = page.locator('#textarea');
    const lifetime = page.locator('input.select-dropdown');
    const send = page.locator('button[type=submit]');
    const [textareaLook, lifetimeLook, sendLook] =
      await Promise.all([focusLook(textarea), focusLook(lifetime), focusLook(send)]);

    await tabTo(page, textarea, textareaLook);
    await page.keyboard.type('typed with the keyboard');

    await tabTo(page, lifetime, lifetimeLook);
    // The list takes the focus at the end of its opening animation: a quick second Enter still
    // reaches the field, where it must not send the form.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    const list = page.locator('ul.select-dropdown.dropdown-content');
    await list.locator('li').first().waitFor({ state: 'visible' });
    const focusedItem = page.locator('ul.select-dropdown.dropdown-content li:focus > span');
    await focusedItem.waitFor();
    assert.equal(creations, 0, 'Enter on the lifetime field does not send the form');
    assert.equal(await focusedItem.innerText(), '3 Jours', 'the list opens on the chosen lifetime');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedItem.innerText(), '7 Jours');
    const itemLook = await focusLook(focusedItem);
    assert.notEqual(itemLook.outline, 'none', 'the focused choice shows');
    await page.keyboard.press('Enter');
    await list.locator('li').first().waitFor({ state: 'hidden' });
    assert.equal(await page.inputValue('select#expiration'), '168h');
    await page.waitForTimeout(300);  // time for a submission, if any, to start
    assert.equal(creations, 0, 'choosing a lifetime does not send the form');
    assert.equal(await page.isVisible('#url-container'), false);

    await tabTo(page, send, sendLook);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#url-container:not(.hide)', { timeout: 10000 });
    assert.equal(creations, 1);

    const url = page.locator('#url');
    await page.evaluate(() => document.activeElement.blur());
    await tabTo(page, url, await focusLook(url));
    const link = await url.inputValue();
    assert.match(link, /\/r\//);

    await page.goto(link);
    const no = page.locator('a:has-text("NON")');
    const yes = page.locator('a:has-text("OUI")');
    const [noLook, yesLook] = await Promise.all([focusLook(no), focusLook(yes)]);
    await tabTo(page, no, noLook);
    await tabTo(page, yes, yesLook);
    await page.keyboard.press('Enter');
    await page.waitForSelector('code.hljs:has-text("typed with the keyboard")');
    assertClean(page);
    await page.context().close();
  });

// Seals `text` as the service does: hex of nonce (12) | ciphertext | tag (16), AES-256-GCM under
// the key text of the service's key file.
function seal(text) {
  const key = Buffer.from(readFileSync(stack.file('.encrypt-key'), 'utf8').trim(), 'hex');
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('hex');
}

test('markup stored raw by another writer of the database shows without running a script', async () => {
  const uid = 'Raw2345markup6789';
  const markup = '<script>window.ranScript = true;</script>' +
    '<img src="/missing.png" onerror="window.ranHandler = true">' +
    '<svg><script>window.ranSvgScript = true;</script></svg>';
  execFileSync('redis-cli', ['-h', '127.0.0.1', '-p', String(stack.redisPort),
                             'set', uid, seal(markup), 'ex', '600']);
  const page = await stack.page();
  await page.goto(`${stack.origin}/m/${uid}`);
  await page.waitForLoadState('load');
  await page.waitForTimeout(300);  // the image's failed load and its handler, if any
  const ran = await page.evaluate(() => [window.ranScript, window.ranHandler, window.ranSvgScript]);
  assert.deepEqual(ran, [undefined, undefined, undefined]);
  assert.ok(page.violations.some((v) => v.startsWith('script-src-elem inline')), page.violations);
  assert.ok(page.violations.some((v) => v.startsWith('script-src-attr inline')), page.violations);
  // The page's own scripts ran: the highlighter took the text.
  await page.waitForSelector('code.hljs');
  await page.context().close();
});
