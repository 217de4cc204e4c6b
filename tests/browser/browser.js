// Headless Chromium for the page tests: the browser, orvalent-server on
// loopback, the desktop page's files on loopback, the accessibility audit and
// the keyboard walk. Every wait has a limit; nothing is left running.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const root = path.resolve(__dirname, '..', '..');

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ORVALENT_CHROMIUM, else the first chromium on PATH, else Debian's.
function chromiumPath() {
  if (process.env.ORVALENT_CHROMIUM) return process.env.ORVALENT_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return '/usr/bin/chromium';
}

// Processes whose command line names the profile folder: the browser and its helpers.
function processesUsing(profile) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(profile)) found.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A headless browser on a profile of its own. close() ends it and every
// process it started, and reports any that it had to kill.
async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalent-chromium-'));
  const args = ['--no-first-run', '--no-default-browser-check', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--metrics-recording-only', '--mute-audio'];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: chromiumPath(),
      headless: true,
      pipe: true,
      userDataDir: profile,
      args,
      timeout: 30000,
      protocolTimeout: 30000,
      defaultViewport: { width: 1024, height: 800 },
    });
  } catch (err) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  const close = async () => {
    let timer;
    await Promise.race([browser.close().catch(() => {}), new Promise((resolve) => (timer = setTimeout(resolve, 5000)))]);
    clearTimeout(timer);
    // The helpers end a moment after the browser: they get five seconds.
    let left = processesUsing(profile);
    for (let waited = 0; left.length > 0 && waited < 5000; waited += 100) {
      await delay(100);
      left = processesUsing(profile);
    }
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    fs.rmSync(profile, { recursive: true, force: true });
    return left;
  };
  return { browser, profile, close };
}

// A new tab that keeps the page's uncaught errors and console errors.
async function openTab(browser) {
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  page.setDefaultNavigationTimeout(15000);
  const errors = [];
  page.on('pageerror', (err) => errors.push('uncaught: ' + err.message));
  page.on('console', (msg) => {
    // The browser asks for a favicon of its own accord; the pages name none.
    if (msg.type() === 'error' && !/\/favicon\.ico$/.test(msg.location().url || '')) {
      errors.push('console: ' + msg.text());
    }
  });
  return { page, errors };
}

// orvalent-server on 127.0.0.1 with a port of the system's choosing, no
// UDP service and a database in dir; resolves once it says where it listens.
async function startServer(exe, dir) {
  const child = spawn(exe, ['--listen', '127.0.0.1:0', '--udp-port', '0', '--db', path.join(dir, 'results.db')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let log = '';
  const url = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 15000);
    const heard = (chunk) => {
      log += chunk;
      const m = log.match(/ listening on (\S+) /);
      if (m) {
        clearTimeout(timer);
        resolve('http://' + m[1]);
      }
    };
    child.stdout.on('data', heard);
    child.stderr.on('data', heard);
    exited.then(() => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    const end = await exited;
    clearTimeout(timer);
    return end;
  };
  if (!url) {
    await stop();
    throw new Error('orvalent-server did not start:\n' + log);
  }
  return { url, stop, log: () => log };
}

const contentTypes = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript' };

// The desktop page's files as the program serves them: its own folder over
// the shared one. Resolves with the address and a stop function.
async function serveDesktopPage() {
  const files = new Map();
  for (const dir of ['web/static', 'apps/desktop/frontend']) {
    for (const name of fs.readdirSync(path.join(root, dir))) files.set('/' + name, path.join(root, dir, name));
  }
  files.set('/', files.get('/index.html'));
  const server = http.createServer((req, res) => {
    const file = files.get(new URL(req.url, 'http://page').pathname);
    if (!file || req.method !== 'GET') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// axe-core's violations on the page as it is, in the colour scheme given.
// Evaluated through the debugger, so the page's own security policy stays as served.
async function audit(page, scheme) {
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  await page.evaluate(axeSource);
  // Colours are read as they end, not halfway through a transition.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), why: (n.failureSummary || '').replace(/\s+/g, ' ') })),
    }));
  });
  await page.emulateMediaFeatures([]);
  return violations;
}

function describeViolations(list) {
  return list.map((v) => `${v.impact} ${v.id} (${v.help}):\n    ` +
    v.nodes.map((n) => `${n.target}: ${n.why}`).join('\n    ')).join('\n  ');
}

// Every control a person could use now (shown and enabled), each marked with
// data-audit-key, and what the browser's accessibility tree names it.
async function controls(page) {
  const keys = await page.evaluate(() => {
    const selector = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])';
    const list = [];
    for (const el of document.querySelectorAll(selector)) {
      if (el.disabled || el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      el.dataset.auditKey = String(list.length);
      list.push(el.id ? '#' + el.id : el.tagName.toLowerCase() + ' "' + el.textContent.trim() + '"');
    }
    return list;
  });
  const out = [];
  for (let i = 0; i < keys.length; i++) {
    const handle = await page.$(`[data-audit-key="${i}"]`);
    const node = await page.accessibility.snapshot({ root: handle, interestingOnly: false });
    await handle.dispose();
    out.push({ key: String(i), what: keys[i], role: node ? node.role : '', name: node ? String(node.name || '').trim() : '' });
  }
  return out;
}

// The controls' keys in the order Tab reaches them, once round the page from
// where the focus was, or until limit presses were made.
async function tabOrder(page, limit) {
  await page.evaluate(() => {
    if (document.activeElement) document.activeElement.blur();
    window.scrollTo(0, 0);
  });
  const order = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const key = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || !el.dataset) return null;
      // Something focusable that is no control gets a key of its own.
      if (!el.dataset.auditKey) el.dataset.auditKey = 'other ' + el.tagName.toLowerCase() + ' ' + Math.random();
      return el.dataset.auditKey;
    });
    if (key !== null && order.includes(key)) break;
    if (key !== null) order.push(key);
  }
  return order;
}

module.exports = {
  root, chromiumPath, launchBrowser, openTab, startServer, serveDesktopPage, audit, describeViolations, controls,
  tabOrder, processesUsing,
};
