// orvalent-desktop.exe under Wine with the stand-in web-view runtime: its
// real page runs in jsdom on the driver's side, served by the program and
// speaking to it through web messages. Needs a display (xvfb-run) and a Wine
// prefix of the run's own, and:
//   ORVALENT_DESKTOP_EXE  the desktop program (Windows)
//   ORVALENT_STANDIN_DLL  the stand-in WebView2Loader.dll
//   ORVALENT_SERVER_EXE   orvalent-server (Linux), the other end of a test
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { withApp } = require('./standin/driver.js');
const { startServer } = require('./standin/test_server.js');

const exe = process.env.ORVALENT_DESKTOP_EXE;
const standin = process.env.ORVALENT_STANDIN_DLL;
const missing = ['ORVALENT_DESKTOP_EXE', 'ORVALENT_STANDIN_DLL', 'ORVALENT_SERVER_EXE'].filter((n) => !process.env[n]);
const skip = missing.length > 0 ? 'needs ' + missing.join(', ') : false;

const root = path.resolve(__dirname, '..', '..');

// The page's security policy, as the shell's header spells it: its string literals joined.
function pagePolicy() {
  const header = fs.readFileSync(path.join(root, 'apps/desktop/shell/run_shell.hpp'), 'utf8');
  const decl = header.match(/pagePolicy\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/);
  assert.ok(decl, 'no pagePolicy in run_shell.hpp');
  return [...decl[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

const contentTypes = { html: /^text\/html\b/, css: /^text\/css\b/, js: /^(text|application)\/javascript\b/ };

function header(res, name) {
  const key = Object.keys(res.headers).find((k) => k.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : res.headers[key];
}

test('a test from the window reaches the server, shows its figures and lists the saved result', {
  skip,
  timeout: 300000,
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalent-window-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const server = await startServer(dir);
  t.after(() => server.stop());

  await withApp({ exe, standin }, async (app) => {
    const page = await app.page({ timeout: 90000 });
    // As a person would: once the page shows the program's settings, which fill the form.
    await app.waitFor(() => page.text('meta') !== '', 30000, 'the page to show the program');
    assert.deepEqual(page.errors, []);

    page.change('server', server.url);
    for (const id of ['t-ping', 't-jitter', 't-down', 't-up', 't-udp']) page.change(id, true);
    page.change('unlimited', false);
    page.change('duration', 1);
    page.change('streams', 2);
    page.change('proto', 'http');
    page.change('mode', 'sequential');
    page.click('start');

    const [done] = await app.waitFor(() => app.events('done').length > 0 && app.events('done'), 120000,
      'the test to end');
    assert.equal(done.error, undefined, `the test failed: ${done.error}`);
    assert.ok(typeof done.url === 'string' && done.url.startsWith(server.url + '/r/'), `not saved: ${JSON.stringify(done)}`);
    for (const key of ['phase', 'ping', 'throughput', 'transferDone', 'udp', 'udpDone']) {
      assert.ok(app.events(key).length > 0, `no ${key} event`);
    }
    const kinds = new Set(app.events('throughput').map((e) => e.kind));
    assert.deepEqual([...kinds].sort(), ['down', 'up']);

    // The page took the events in: the phase line, every card, the saved link, the history.
    await app.waitFor(() => page.text('phase') === 'Done' && page.$$('#history-body tr').length > 0, 30000,
      'the page to show the end and its history');
    const value = (kind) => page.text(`#c-${kind} .value > span`);
    for (const kind of ['ping', 'jitter', 'down', 'up', 'udp']) {
      assert.equal(page.$(`c-${kind}`).dataset.state, 'done', `${kind} card`);
      assert.match(value(kind), /^\d/, `${kind} card shows ${value(kind)}`);
    }
    assert.equal(page.$('saved').hidden, false);
    assert.equal(page.text('saved-link'), done.url);
    const rows = page.$$('#history-body tr');
    assert.equal(rows.length, 1, 'the server holds this one result');
    const cells = [...rows[0].cells].map((c) => c.textContent);
    assert.ok(cells[3].startsWith(value('down') + ' Mbps'), `history download ${cells[3]}`);
    assert.ok(cells[4].startsWith(value('up') + ' Mbps'), `history upload ${cells[4]}`);

    const stored = await fetch(done.url);
    assert.equal(stored.status, 200, `the server answers ${done.url} with ${stored.status}`);

    // Every file of the page was served by the program, with the page's policy.
    const policy = pagePolicy();
    const files = app.responses.filter((r) => r.doc === page.doc);
    assert.ok(files.length >= 3, `only ${files.map((r) => r.url)}`);
    for (const ext of Object.keys(contentTypes)) {
      assert.ok(files.some((r) => r.url.endsWith('.' + ext)), `no .${ext} file served`);
    }
    for (const r of files) {
      assert.equal(r.status, 200, r.url);
      assert.equal(header(r, 'Content-Security-Policy'), policy, r.url);
      const ext = path.extname(new URL(r.url).pathname).slice(1);
      assert.match(header(r, 'Content-Type') || '', contentTypes[ext || 'html'], r.url);
    }
    assert.deepEqual(page.errors, []);

    await app.command({ op: 'window', action: 'close' });
    const { code } = await app.waitExit(30000);
    assert.equal(code, 0, `the program ended with ${code}:\n${app.stderr}`);
  });
});
