// Revealing only to the reader, in a real headless Chromium: with the "OUI" that posts, a click
// shows the text once with its highlighting and line numbers; with a passphrase, a reader in a
// fresh browser context gets the question, a wrong answer's count, then the text once. axe finds
// no serious or critical WCAG 2.1 A/AA violation in these states, and no page reports a policy
// violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Stack, artifacts, assertClean, axeViolations } from './harness.mjs';

// As assertClean, but for a page that answered a wrong passphrase: the browser logs the 403 or
// 410 status as a failed load, by design; any other console error still fails.
function assertCleanBut403And410(page) {
  assertClean(page, { console: false });
  assert.deepEqual(page.consoleErrors.filter(
    (e) => !/status of 4(03|10) \((Forbidden|Gone)\)/.test(e)), [], 'console errors');
}

const stack = new Stack({ env: { REVEAL_METHOD: 'post', PASSPHRASES: 'optional' } });
before(async () => { await stack.start(); });
after(async () => { await stack.stop(); });

const typed = 'if (a < b && c > "d") {\n  return \'x\' & 1;\n}\nlast line';

// Sends `text` (and `passphrase`, when given) from the home page; the link.
async function sendMessage(page, text, passphrase) {
  await page.goto(stack.origin + '/');
  await page.fill('#textarea', text);
  if (passphrase !== undefined) await page.fill('#passphrase', passphrase);
  await page.click('button[type=submit]');
  await page.waitForSelector('#url-container:not(.hide)', { timeout: 10000 });
  return page.inputValue('#url');
}

async function shownLines(page) {
  await page.waitForSelector('table.hljs-ln');
  const shown = await page.locator('td.hljs-ln-code').allInnerTexts();
  return shown.map((l) => l.replace(/\n$/, ''));
}

test('the OUI that posts shows the text once, highlighted with numbered lines', async () => {
  const found = {};
  const page = await stack.page();
  const link = await sendMessage(page, typed);
  await page.goto(link);
  await page.waitForSelector('text=Souhaitez-vous consulter le message ?');
  found['question, posting OUI'] = await axeViolations(page);
  await page.screenshot({ path: path.join(artifacts, 'confirm-post.png'), fullPage: true });
  // The link of old leads to the question, and takes nothing.
  await page.goto(link.replace('/r/', '/m/'));
  await page.waitForSelector('text=Souhaitez-vous consulter le message ?');
  await page.click('button:has-text("OUI")');
  await page.waitForURL(/\/m\//);
  assert.deepEqual(await shownLines(page), typed.split('\n'));
  const numbers = await page.locator('td.hljs-ln-numbers').evaluateAll(
    (cells) => cells.map((c) => c.getAttribute('data-line-number')));
  assert.deepEqual(numbers, ['1', '2', '3', '4']);
  await page.goto(link);
  await page.waitForSelector('text=Message introuvable ou déjà consulté');
  assertClean(page);
  await page.context().close();
  assert.deepEqual(Object.entries(found).filter(([, v]) => v.length > 0), [],
    JSON.stringify(found, null, 1));
});

test('a passphrase: a fresh reader answers wrong, then right, and reads once', async () => {
  const found = {};
  const sender = await stack.page();
  await sender.goto(stack.origin + '/');
  found['home, passphrase field'] = await axeViolations(sender);
  const link = await sendMessage(sender, typed, 'deux canaux valent mieux');
  assert.equal(await sender.locator('#form-message').innerHTML(), '', 'the form is emptied');
  assertClean(sender);
  await sender.context().close();

  const reader = await stack.page();  // a context of its own: nothing shared with the sender
  await reader.goto(link);
  await reader.waitForSelector('label[for=passphrase]:has-text("Phrase secrète")');
  found['question, passphrase'] = await axeViolations(reader);
  await reader.screenshot({ path: path.join(artifacts, 'confirm-passphrase.png'), fullPage: true });
  await reader.fill('#passphrase', 'un seul canal');
  await reader.click('button:has-text("OUI")');
  await reader.waitForSelector('text=Phrase secrète incorrecte. Essais restants : 4');
  assert.equal(await reader.locator('pre code').count(), 0);
  found['question, wrong answer'] = await axeViolations(reader);
  await reader.screenshot({ path: path.join(artifacts, 'confirm-wrong.png'), fullPage: true });
  await reader.fill('#passphrase', 'deux canaux valent mieux');
  await reader.click('button:has-text("OUI")');
  assert.deepEqual(await shownLines(reader), typed.split('\n'));
  await reader.goto(link);
  await reader.waitForSelector('text=Message introuvable ou déjà consulté');
  assertCleanBut403And410(reader);
  await reader.context().close();

  // Too many wrong answers: the message is destroyed.
  const other = await stack.page();
  const doomed = await sendMessage(other, 'doomed', 'right one');
  await other.goto(doomed);
  for (let i = 0; i < 5; ++i) {
    await other.fill('#passphrase', `wrong ${i}`);
    await Promise.all([other.waitForNavigation(), other.click('button:has-text("OUI")')]);
  }
  await other.waitForSelector('text=Trop d\'essais : le message a été détruit.');
  found['destroyed'] = await axeViolations(other);
  assertCleanBut403And410(other);
  await other.context().close();
  assert.deepEqual(Object.entries(found).filter(([, v]) => v.length > 0), [],
    JSON.stringify(found, null, 1));
});
