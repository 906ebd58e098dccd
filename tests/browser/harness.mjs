// Starts a throwaway redis-server and the real service on free loopback ports, and a headless
// Chromium (Debian's) driven by Playwright. Everything started here is stopped by its own PID.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const artifacts = path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts');

const kLowestPort = 10000;  // below: the well-known and registered ports that some host may use
const kStartTries = 3;      // starts of a server whose port another process took meanwhile
const givenPorts = new Set();

// [local port, state, inode] of every socket in /proc/net/tcp and /proc/net/tcp6.
function sockets() {
  const all = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10) continue;
      all.push([parseInt(fields[1].split(':').pop(), 16), fields[3], fields[9]]);
    }
  }
  return all;
}

function bindable(port, host) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', (e) => resolve(host === '::' && e.code === 'EAFNOSUPPORT'));
    srv.listen({ port, host, ipv6Only: host === '::', exclusive: true }, () => srv.close(() => resolve(true)));
  });
}

// A port that no socket on this machine uses, drawn at random below the kernel's ephemeral range
// (so that no outgoing connection can be given it meanwhile): no socket in /proc/net/tcp or tcp6
// has it as its local port, in any state and on any address, and it binds on 0.0.0.0 and [::].
// Never the same port twice in one run. Another process may still take it before the server
// binds it: Stack.start() then starts that server again on another port.
export async function freePort() {
  let low = 32768;
  try { low = parseInt(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8'), 10) || low; } catch {}
  for (let attempt = 0; attempt < 1000; ++attempt) {
    const port = kLowestPort + Math.floor(Math.random() * (low - kLowestPort));
    if (givenPorts.has(port) || sockets().some(([p]) => p === port)) continue;
    if (await bindable(port, '0.0.0.0') && await bindable(port, '::')) {
      givenPorts.add(port);
      return port;
    }
  }
  throw new Error('no free port below the ephemeral range after 1000 draws');
}

// Whether process `pid` has a listening TCP socket on `port`, on any address: the server that
// answers there is the one started here, not one that held the port before.
function listensOn(pid, port) {
  const inodes = new Set(sockets().filter(([p, state]) => p === port && state === '0A')
    .map(([, , inode]) => `socket:[${inode}]`));
  if (inodes.size === 0) return false;
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try { return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch { return false; }
  });
}

// Until `child` listens on `port`. 'taken' when it ended because the port was in use (`log()`
// says so); throws when it ended otherwise or did not listen in time.
async function waitForPort(child, port, timeoutMs, log) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (listensOn(child.pid, port)) return 'listening';
    if (child.exitCode !== null || child.signalCode !== null) {
      if (/address already in use/i.test(log())) return 'taken';
      throw new Error(`process ${child.pid} ended before listening on port ${port}: ${log()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on port ${port} after ${timeoutMs} ms`);
}

// Runs start(port) on a free port until what it started listens there (other ports while the
// one drawn was taken meanwhile); [port, child].
async function startOnFreePort(start) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const [child, log] = start(port);
    let state;
    try {
      state = await waitForPort(child, port, 10000, log);
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
    if (state === 'listening') return [port, child];
    if (attempt === kStartTries) throw new Error(`port ${port} taken at each of ${kStartTries} starts`);
  }
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, 5000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// Fails when the page has reported a policy violation, or, with `console` (the success paths), an
// error on its console. The failure and abort paths log to the console by design.
export function assertClean(page, { console = true } = {}) {
  assert.deepEqual(page.violations, [], 'policy violations');
  if (console) assert.deepEqual(page.consoleErrors, [], 'console errors');
}

// Debian's Chromium, headless, with nothing that would reach beyond the loopback.
function launch(options = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ...options,
  });
}

export class Stack {
  // `env`: settings for the service beside the ports of its own and of its Redis, given when the
  // stack is made, when it starts, or both (those given at the start win).
  constructor({ env = {} } = {}) { this.env = env; }

  async start(env = {}) {
    env = { ...this.env, ...env };
    this.dir = mkdtempSync(path.join(tmpdir(), 'sablenote-browser-'));
    [this.redisPort, this.redis] = await startOnFreePort((port) => {
      let log = '';
      const redis = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1',
        '--save', '', '--appendonly', 'no', '--dir', this.dir], { stdio: ['ignore', 'pipe', 'ignore'] });
      redis.stdout.on('data', (d) => { log += d; });
      return [redis, () => log];
    });

    const exe = process.env.SABLENOTE_EXE ?? path.resolve('build/sablenote');
    [this.appPort, this.app] = await startOnFreePort((port) => {
      this.stderr = '';
      const app = spawn(exe, [], {
        cwd: this.dir,
        env: { PATH: process.env.PATH, APP_PORT: String(port),
               REDIS_HOST: '127.0.0.1', REDIS_PORT: String(this.redisPort), ...env },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      app.stderr.on('data', (d) => { this.stderr += d; });
      return [app, () => this.stderr];
    });
    this.origin = `http://127.0.0.1:${this.appPort}`;

    mkdirSync(artifacts, { recursive: true });
    this.browser = await launch();
    return this;
  }

  // A fresh page that records, across its navigations, every request it makes (`requests`), every
  // console error (`consoleErrors`) and every Content-Security-Policy violation that any of its
  // documents reports (`violations`: directive, blocked address, file and line). With
  // `backForwardCache`, the page runs in a second browser that keeps the pages it leaves in its
  // back/forward cache, as a person's browser does; Playwright turns that cache off by default.
  async page({ width = 1280, height = 800, backForwardCache = false } = {}) {
    if (backForwardCache && !this.cachingBrowser) {
      this.cachingBrowser = await launch({ ignoreDefaultArgs: ['--disable-back-forward-cache'] });
    }
    const browser = backForwardCache ? this.cachingBrowser : this.browser;
    const context = await browser.newContext({ viewport: { width, height } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.origin });
    const page = await context.newPage();
    page.consoleErrors = [];
    page.requests = [];
    page.violations = [];
    page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
    page.on('request', (r) => { page.requests.push(r.url()); });
    await page.exposeBinding('reportViolation', (_source, v) => { page.violations.push(v); });
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        window.reportViolation(`${e.effectiveDirective} ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber}`);
      });
    });
    return page;
  }

  // The path of the service's working directory file `name` (its key file, say).
  file(name) { return path.join(this.dir, name); }

  async stopRedis() { await stop(this.redis); this.redis = null; }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.cachingBrowser) await this.cachingBrowser.close();
    await stop(this.app);
    await stop(this.redis);
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

const axeSource = readFileSync(path.resolve('node_modules/axe-core/axe.min.js'), 'utf8');
const wcagTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// The serious and critical WCAG 2.1 A/AA violations that axe-core finds in the page as it is now,
// one line each: "<rule> (<impact>) at <selector>, ...". axe is evaluated from the test driver,
// not inserted as a script element, so the page's policy applies to the page's own scripts only.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate((tags) => window.axe.run(document, {
    runOnly: { type: 'tag', values: tags },
  }), wcagTags);
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
