// Starts a throwaway redis-server and the real service on free loopback ports, and a headless
// Chromium (Debian's) driven by Playwright. Everything started here is stopped by its own PID.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const artifacts = path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on port ${port} after ${timeoutMs} ms`);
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
  // `env`: settings for the service beside the Redis ones.
  constructor({ env = {} } = {}) { this.env = env; }

  async start() {
    this.dir = mkdtempSync(path.join(tmpdir(), 'sablenote-browser-'));
    this.redisPort = await freePort();
    this.redis = spawn('redis-server', ['--port', String(this.redisPort), '--bind', '127.0.0.1',
      '--save', '', '--appendonly', 'no', '--dir', this.dir], { stdio: 'ignore' });
    await waitForPort(this.redisPort, 10000);

    this.appPort = await freePort();
    const exe = process.env.SABLENOTE_EXE ?? path.resolve('build/sablenote');
    this.stderr = '';
    this.app = spawn(exe, [], {
      cwd: this.dir,
      env: { PATH: process.env.PATH, APP_PORT: String(this.appPort),
             REDIS_HOST: '127.0.0.1', REDIS_PORT: String(this.redisPort), ...this.env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.app.stderr.on('data', (d) => { this.stderr += d; });
    await waitForPort(this.appPort, 10000);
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
