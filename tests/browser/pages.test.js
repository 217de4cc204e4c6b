// The pages in headless Chromium: the server's browser page runs a whole test
// against orvalent-server on loopback, its result page shows what was stored,
// and every page passes an accessibility audit and a keyboard walk.
//   ORVALENT_SERVER_EXE  orvalent-server of the build under test
//   ORVALENT_CHROMIUM    the browser (default: chromium on PATH, else Debian's)
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const b = require('./browser.js');

const serverExe = process.env.ORVALENT_SERVER_EXE;
const skip = serverExe ? false : 'needs ORVALENT_SERVER_EXE';

let dir = null;
let chromium = null;
let server = null;
let desktop = null;
let runTab = null;  // the browser page after its test, with the stored result's link
let sent = null;    // the result the browser page stored, as it sent it

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalent-browser-'));
  // All settled before a failure is told, so the hook after stops whatever did start.
  const started = await Promise.allSettled([
    b.launchBrowser().then((x) => (chromium = x)),
    b.startServer(serverExe, dir).then((x) => (server = x)),
    b.serveDesktopPage().then((x) => (desktop = x)),
  ]);
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}, { timeout: 20000 });

after(async () => {
  const left = chromium ? await chromium.close() : [];
  if (server) await server.stop();
  if (desktop) await desktop.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(left, [], 'browser processes outlived the browser');
}, { timeout: 15000 });

// No serious or critical violation, in either colour scheme; the rest is told.
async function assertAccessible(t, page, what) {
  const grave = [];
  for (const scheme of ['light', 'dark']) {
    const violations = await b.audit(page, scheme);
    const serious = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    for (const v of violations.filter((x) => !serious.includes(x))) {
      t.diagnostic(`${what} (${scheme}): ${v.impact} ${v.id} at ${v.nodes.map((n) => n.target).join(', ')}`);
    }
    if (serious.length > 0) grave.push(`${what} (${scheme}):\n  ${b.describeViolations(serious)}`);
  }
  assert.ok(grave.length === 0, grave.join('\n'));
}

// Every control shown is named for a screen reader and reached by Tab.
async function assertKeyboardReachable(page, what) {
  await page.bringToFront();
  const list = await b.controls(page);
  assert.ok(list.length > 0, `${what} shows no control`);
  const unnamed = list.filter((c) => c.name === '').map((c) => c.what);
  assert.deepEqual(unnamed, [], `${what}: controls without an accessible name`);
  const order = await b.tabOrder(page, list.length + 10);
  const missed = list.filter((c) => !order.includes(c.key)).map((c) => c.what);
  assert.deepEqual(missed, [], `${what}: controls Tab does not reach`);
}

// A figure as a card shows it: within half a unit of its last shown digit.
function assertShows(text, value, what) {
  const shown = Number(text);
  assert.ok(Number.isFinite(shown), `${what} shows ${JSON.stringify(text)}`);
  const digits = (text.split('.')[1] || '').length;
  assert.ok(Math.abs(shown - value) <= 0.5 * 10 ** -digits + 1e-9, `${what} shows ${text} for ${value}`);
}

async function cardTexts(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.card')].map((c) => [c.id, {
    state: c.dataset.state,
    value: c.querySelector('.value > span').textContent,
    sub: c.querySelector('.sub').textContent,
  }])));
}

test('a test run on the browser page is stored, and its result page shows the stored figures', {
  skip,
  timeout: 40000,
}, async () => {
  const { page, errors } = await b.openTab(chromium.browser);
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/results') sent = JSON.parse(req.postData());
  });
  await page.goto(server.url + '/');
  await page.waitForFunction(() => document.getElementById('meta').textContent !== '');

  // As a person would: the fewest streams, the shortest phases, Start.
  await page.select('#streams', '2');
  await page.click('#duration', { clickCount: 3 });
  await page.keyboard.type('1');
  await page.click('#start');
  await page.waitForFunction(() => !document.getElementById('saved').hidden ||
    ['Failed', 'Stopped'].includes(document.getElementById('phase').textContent), { timeout: 30000 });
  const end = await page.evaluate(() => ({
    phase: document.getElementById('phase').textContent,
    hint: document.getElementById('hint').textContent,
    link: document.getElementById('saved-link').getAttribute('href'),
  }));
  assert.equal(end.phase, 'Done', `the test ended with ${end.phase}: ${end.hint}`);
  const cards = await cardTexts(page);
  for (const id of ['c-ping', 'c-jitter', 'c-down', 'c-up']) assert.equal(cards[id].state, 'done', id);
  assert.ok(sent, 'the page stored no result');
  assert.equal(sent.streams, 2);
  assert.equal(sent.durationSec, 1);
  assert.match(end.link, /^\/r\/[A-Za-z0-9_-]+$/);
  runTab = page;

  // The result page the link names, in a tab of its own.
  const view = await b.openTab(chromium.browser);
  await view.page.goto(new URL(end.link, server.url).href);
  const record = await view.page.evaluate(() => JSON.parse(document.getElementById('chart').dataset.result));
  assert.equal(record.id, end.link.slice(3));
  assert.equal(record.client, 'web');
  assert.deepEqual(record.tests, ['ping', 'jitter', 'down', 'up']);
  assert.equal(record.server, server.url);
  for (const [key, fields] of [['ping', ['median', 'min', 'max', 'jitter', 'samples']], ['download', ['mbps', 'bytes']],
    ['upload', ['mbps', 'bytes']]]) {
    for (const f of fields) assert.equal(record[key][f], sent[key][f], `${key}.${f} stored`);
  }
  assert.ok(record.download.mbps > 0 && record.upload.mbps > 0 && record.ping.samples > 0);

  const shown = await cardTexts(view.page);
  assertShows(shown['c-ping'].value, record.ping.median, 'ping');
  assertShows(shown['c-jitter'].value, record.ping.jitter, 'jitter');
  assertShows(shown['c-down'].value, record.download.mbps, 'download');
  assertShows(shown['c-up'].value, record.upload.mbps, 'upload');
  assert.equal(shown['c-jitter'].sub, `${record.ping.samples} samples`);
  assert.equal(shown['c-udp'].state, 'skipped');
  const details = await view.page.$eval('.view-details', (el) => el.textContent);
  assert.equal(details, 'web client · HTTP · 2 streams · 1 s per phase · one after the other · tests: ping, jitter, down, up');
  // The stored download series was drawn: pixels of its colour on the chart.
  const drawn = await view.page.$eval('#chart', (c) => {
    const hex = getComputedStyle(document.documentElement).getPropertyValue('--down').trim();
    const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 200 && want.every((v, k) => Math.abs(px[i + k] - v) < 16)) n++;
    }
    return n;
  });
  assert.ok(drawn > 20, `the result page's chart has ${drawn} pixels of the download series`);
  assert.deepEqual(errors, [], 'the browser page');
  assert.deepEqual(view.errors, [], 'the result page');
  await view.page.close();
});

test('the browser page after its test passes the audit', { skip, timeout: 12000 }, async (t) => {
  if (!runTab) return t.skip('the test run above did not finish');
  await assertAccessible(t, runTab, 'browser page');
  await assertKeyboardReachable(runTab, 'browser page');
});

test('the result page passes the audit', { skip, timeout: 12000 }, async (t) => {
  if (!runTab) return t.skip('the test run above did not finish');
  const { page, errors } = await b.openTab(chromium.browser);
  const link = await runTab.$eval('#saved-link', (a) => a.href);
  await page.goto(link);
  await assertAccessible(t, page, 'result page');
  await assertKeyboardReachable(page, 'result page');
  assert.deepEqual(errors, []);
  await page.close();
});

// The program's side of the desktop page: settings, a small history, a
// proposed server and a saved result, as the shell's bridge would give them.
function fakeBridge(answers) {
  const handlers = {};
  window.orvalent = {
    call: (method) => Promise.resolve(Object.prototype.hasOwnProperty.call(answers, method) ? answers[method] : null),
    on: (name, fn) => (handlers[name] = handlers[name] || []).push(fn),
    ready: () => {},
    emit: (name, payload) => (handlers[name] || []).forEach((fn) => fn(payload)),
  };
}

const desktopAnswers = {
  Info: { version: '0.4.1-dev', defaultServer: 'http://localhost:8080', platform: 'linux' },
  Settings: {
    server: 'http://localhost:8080', ping: true, jitter: true, down: true, up: true, udp: true, proto: 'http',
    streams: 8, duration: 10, unlimited: false, mode: 'sequential', udpRate: 50, udpSize: 200, udpTarget: '',
  },
  ProposedServer: 'https://speed.example:8443',
  Running: null,
  History: [
    {
      id: 'AbCdEf1234', created: '2025-03-01T10:20:30Z', client: 'linux', tests: ['ping', 'jitter', 'down', 'up', 'udp'],
      proto: 'http', streams: 8, durationSec: 10, mode: 'sequential',
      ping: { median: 12.34, min: 10, max: 15, jitter: 1.23, samples: 25 },
      download: { mbps: 94.56, bytes: 118200000, seconds: 10, latency: { median: 47.12, p95: 60, jitter: 3, samples: 98 } },
      upload: { mbps: 21.5, bytes: 26875000, seconds: 10 },
      udp: { lossPct: 0.5 },
      server: 'http://localhost:8080', url: 'http://localhost:8080/r/AbCdEf1234',
    },
    {
      id: 'ZyXwVu9876', created: '2025-03-02T08:00:00Z', client: 'linux', tests: ['ping', 'jitter'],
      proto: 'ws', streams: 4, durationSec: 60, mode: 'sequential',
      ping: { median: 5.1, min: 4, max: 6, jitter: 0.8, samples: 600, seconds: 60 },
      server: 'http://localhost:8080', url: 'http://localhost:8080/r/ZyXwVu9876',
    },
  ],
};

test('the desktop page, with settings and a history, passes the audit', { skip, timeout: 20000 }, async (t) => {
  const { page, errors } = await b.openTab(chromium.browser);
  await page.evaluateOnNewDocument(fakeBridge, desktopAnswers);
  await page.goto(desktop.url);
  await page.waitForFunction(() => document.querySelectorAll('#history-body tr').length === 2 &&
    !document.getElementById('proposal').hidden);
  // A test from Start to its saved result, as the program reports one; the
  // page is audited as it runs too, with Stop and the settings locked.
  await page.click('#start');
  await page.evaluate(() => window.orvalent.emit('ping', { stats: { median: 12.3, min: 10, max: 15, jitter: 1.2, samples: 5 } }));
  await page.waitForFunction(() => document.getElementById('c-ping').dataset.state === 'active');
  await assertAccessible(t, page, 'desktop page, running');
  await page.evaluate((url) => {
    const emit = window.orvalent.emit;
    emit('ping', { final: true, stats: { median: 12.3, min: 10, max: 15, jitter: 1.2, samples: 20 } });
    emit('transferDone', { kind: 'down', result: { mbps: 94.5, seconds: 10, latency: { median: 40, samples: 90 } } });
    emit('transferDone', { kind: 'up', result: { mbps: 21.5, seconds: 10 } });
    emit('udpDone', { lossPct: 0.5, upLossPct: 0.2, downLossPct: 0.3, rttMedian: 12, jitter: 1 });
    emit('done', { url });
  }, desktopAnswers.History[0].url);
  await page.waitForFunction(() => !document.getElementById('saved').hidden &&
    [...document.querySelectorAll('.card')].every((c) => c.dataset.state === 'done'));
  await assertAccessible(t, page, 'desktop page');
  await assertKeyboardReachable(page, 'desktop page');
  assert.deepEqual(errors, []);
  await page.close();
});

// A fleet of three: one answered, one without an answer, one still measuring.
const fleetAnswer = {
  token: 1,
  dropped: 1,
  servers: [
    { url: 'https://lisbon.speed.example', name: 'Lisbon', location: 'Portugal' },
    { url: 'https://a-test-point-with-a-long-name.speed.example:8443', name: '', location: 'Oslo, Norway' },
    { url: 'http://192.0.2.7:8080', name: 'Branch office behind the second router', location: '' },
  ],
};

test('the desktop page with its server list open passes the audit, wide and narrow', { skip, timeout: 30000 }, async (t) => {
  const { page, errors } = await b.openTab(chromium.browser);
  await page.evaluateOnNewDocument(fakeBridge, { ...desktopAnswers, ProposedServer: null, Servers: fleetAnswer });
  await page.goto(desktop.url);
  await page.waitForFunction(() => document.querySelectorAll('#history-body tr').length === 2);
  await page.click('#fleet-open');
  await page.waitForFunction(() => document.querySelectorAll('#fleet-body tr').length === 3);
  await page.evaluate((servers) => {
    const emit = window.orvalent.emit;
    emit('serverLatency', { token: 1, url: servers[1].url, median: 21.37, min: 20.9, answered: 4, error: '' });
    emit('serverLatency', { token: 1, url: servers[2].url, median: null, min: 0, answered: 0, error: 'timed out' });
  }, fleetAnswer.servers);
  await page.waitForFunction(() => !document.getElementById('fleet-nearest').disabled);
  await assertAccessible(t, page, 'desktop page, server list');
  await assertKeyboardReachable(page, 'desktop page, server list');

  // The window at its least width wraps the list rather than widening it.
  await page.setViewport({ width: 480, height: 800 });
  const overflow = await page.$eval('#fleet', (el) => el.scrollWidth - el.clientWidth);
  assert.ok(overflow <= 0, `the list is ${overflow} px wider than its window`);
  await assertAccessible(t, page, 'desktop page, server list, narrow');
  assert.deepEqual(errors, []);
  await page.close();
});
