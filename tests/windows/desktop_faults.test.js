// The window's faults on purpose, through the stand-in web-view runtime:
// closing it while the view is made, failed creations, a bridge that comes
// late, the page's and the browser's process dying during a test, reload keys,
// minimising, moving, focus, the first size and what the page is served.
// Needs what desktop_window.test.js needs, and ORVALENT_DIALOG_PROBE (the
// message box probe, desktop_dialog_probe.exe).
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { withApp } = require('./standin/driver.js');
const { startServer } = require('./standin/test_server.js');

const exe = process.env.ORVALENT_DESKTOP_EXE;
const standin = process.env.ORVALENT_STANDIN_DLL;
const probe = process.env.ORVALENT_DIALOG_PROBE;
const missing = ['ORVALENT_DESKTOP_EXE', 'ORVALENT_STANDIN_DLL', 'ORVALENT_SERVER_EXE', 'ORVALENT_DIALOG_PROBE']
  .filter((n) => !process.env[n]);
const skip = missing.length > 0 ? 'needs ' + missing.join(', ') : false;

// HRESULTs as the protocol carries them: signed 32-bit.
const hresult = (u) => u | 0;
const E_FAIL = hresult(0x80004005);
const INVALID_STATE = hresult(0x8007139f);  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

// Runs wine with args and resolves with { code, out }, killed after ms.
function wine(args, ms) {
  return new Promise((resolve) => {
    const child = spawn('wine', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

// A message box titled Orvalent within seconds: its text, answered with OK.
async function messageBox(seconds) {
  const r = await wine([probe, 'Orvalent', String(seconds), 'press'], (seconds + 30) * 1000);
  return r.code === 0 ? r.out : null;
}

test('closing the window while the view is made is no failure: no box, exit 0', { skip, timeout: 120000 }, async () => {
  await withApp({ exe, standin, setup: { controllerDelayMs: 20000 } }, async (app) => {
    await app.waitFor(() => app.called('Environment.CreateCoreWebView2Controller').length > 0, 60000,
      'the controller to be asked for');
    await app.command({ op: 'window', action: 'close' });
    const { code } = await app.waitExit(30000);
    assert.equal(code, 0, app.stderr);
    assert.doesNotMatch(app.stderr, /creating the web view/);
  });
});

test('a creation that fails for a passing reason is tried again', { skip, timeout: 120000 }, async () => {
  await withApp({ exe, standin, setup: { environmentResults: [E_FAIL], controllerResults: [E_FAIL] } }, async (app) => {
    const page = await app.page({ timeout: 90000 });
    assert.deepEqual(page.errors, []);
    assert.equal(app.called('Loader.CreateCoreWebView2EnvironmentWithOptions').length, 3);
    assert.equal(app.called('Environment.CreateCoreWebView2Controller').length, 2);
  });
});

test('a user data folder in use with other options is told once, not retried, and ends with 1', { skip, timeout: 120000 },
  async () => {
    await withApp({ exe, standin, setup: { environmentResults: [INVALID_STATE] } }, async (app) => {
      const box = await messageBox(60);
      assert.ok(box && /starting WebView2/.test(box), `the message box reads: ${box}`);
      const { code } = await app.waitExit(30000);
      assert.equal(code, 1);
      assert.equal(app.called('Loader.CreateCoreWebView2EnvironmentWithOptions').length, 1);
    });
  });

test('the page starts only once its bridge is in place, however late that is', { skip, timeout: 120000 }, async () => {
  await withApp({ exe, standin, setup: { scriptDelayMs: 1500 } }, async (app) => {
    const page = await app.page({ timeout: 90000 });
    assert.equal(page.doc, 1, 'the first document already had its bridge');
    assert.deepEqual(page.errors, []);
  });
});

test('the window as a person handles it: first size, focus, minimise, move, reload keys, what is served',
  { skip, timeout: 180000 }, async () => {
    await withApp({ exe, standin }, async (app) => {
      const page = await app.page({ timeout: 90000 });
      const state = await app.command({ op: 'state' });
      assert.deepEqual(state.bounds, [0, 0, 1040, 900], 'the page area at 96 dots per inch');
      assert.ok(app.called('Controller.MoveFocus').length >= 1, 'the page never got the keyboard');
      assert.deepEqual(app.called('Settings.put_AreBrowserAcceleratorKeysEnabled'), [[false]]);

      for (const key of [{ key: 'F5' }, { key: 'R', ctrl: true }]) {
        const ack = await app.command({ op: 'key', ...key });
        assert.equal(ack.reloaded, false, JSON.stringify(key));
      }

      await app.command({ op: 'window', action: 'minimize' });
      await app.waitFor(() => app.called('Controller.put_IsVisible').at(-1)?.[0] === false, 10000, 'the view hidden');
      const focused = app.called('Controller.MoveFocus').length;
      await app.command({ op: 'window', action: 'restore' });
      await app.command({ op: 'window', action: 'activate' });
      await app.waitFor(() => app.called('Controller.put_IsVisible').at(-1)?.[0] === true, 10000, 'the view shown');
      await app.waitFor(() => app.called('Controller.MoveFocus').length > focused, 10000, 'focus on activation');

      const moved = app.called('Controller.NotifyParentWindowPositionChanged').length;
      await app.command({ op: 'window', action: 'move' });
      await app.waitFor(() => app.called('Controller.NotifyParentWindowPositionChanged').length > moved, 10000,
        'the move told to the view');

      // A later launch with a link brings the window forward with the keyboard on the page.
      const before = app.called('Controller.MoveFocus').length;
      const later = await wine([path.join(app.dir, path.basename(exe)), 'orvalent://open?server=https%3A%2F%2Fother.example'],
        60000);
      assert.equal(later.code, 0, later.out);
      await app.waitFor(() => app.events('proposal').length > 0, 10000, 'the proposal');
      await app.waitFor(() => app.called('Controller.MoveFocus').length > before, 10000, 'focus after the launch');

      const post = await app.fetch(page, page.url, 'POST');
      assert.deepEqual([post.status, post.reason], [405, 'Method Not Allowed']);
      const missingFile = await app.fetch(page, new URL('/nothing.js', page.url).href);
      assert.deepEqual([missingFile.status, missingFile.reason], [404, 'Not Found']);
    });
  });

// A latency monitor without end against the server: the run goes on until Stop.
async function startEndlessTest(app, page, server) {
  page.change('server', server.url);
  for (const id of ['t-ping', 't-jitter']) page.change(id, true);
  for (const id of ['t-down', 't-up', 't-udp']) page.change(id, false);
  page.change('unlimited', true);
  page.click('start');
  await app.waitFor(() => app.events('ping').length > 2, 60000, 'live pings');
}

// The page after a crash comes back showing the run with Stop; Stop ends it and the result is saved.
async function stopFromNewPage(app, old) {
  const page = await app.page({ after: old, timeout: 90000 });
  await app.waitFor(() => page.text('start') === 'Stop', 20000, 'the new page to show the run');
  const pings = app.events('ping').length;
  await app.waitFor(() => app.events('ping').length > pings, 20000, 'live events to reach the new page');
  page.click('start');
  const [done] = await app.waitFor(() => app.events('done').length > 0 && app.events('done'), 60000, 'the run to end');
  assert.ok(done.url, `not saved: ${JSON.stringify(done)}`);
  await app.waitFor(() => page.text('start') === 'Start' && page.text('saved-link') === done.url, 20000,
    'the new page to show the end');
  assert.deepEqual(page.errors, []);
}

for (const kind of ['renderExited', 'browserExited']) {
  test(`during a test the ${kind === 'renderExited' ? "page's" : "browser's"} process dies: the page comes back with the run`,
    { skip, timeout: 240000 }, async (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalent-faults-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const server = await startServer(dir);
      t.after(() => server.stop());
      await withApp({ exe, standin }, async (app) => {
        const page = await app.page({ timeout: 90000 });
        await startEndlessTest(app, page, server);
        await app.command({ op: 'processFailed', kind });
        if (kind === 'browserExited') {
          await app.waitFor(() => app.called('Loader.CreateCoreWebView2EnvironmentWithOptions').length === 2, 30000,
            'the view made again');
        } else {
          await app.waitFor(() => app.called('WebView.Reload').length === 1, 30000, 'the page loaded again');
        }
        await stopFromNewPage(app, page);
        await app.command({ op: 'window', action: 'close' });
        assert.equal((await app.waitExit(30000)).code, 0, app.stderr);
      });
    });
}

test('a page process that keeps dying is given up with a word, not reloaded for ever', { skip, timeout: 180000 },
  async () => {
    await withApp({ exe, standin }, async (app) => {
      let page = await app.page({ timeout: 90000 });
      for (let i = 0; i < 3; i++) {
        await app.command({ op: 'processFailed', kind: 'renderExited' });
        page = await app.page({ after: page, timeout: 60000 });
      }
      await app.command({ op: 'processFailed', kind: 'renderExited' });
      const box = await messageBox(60);
      assert.ok(box && /stopped working/.test(box), `the message box reads: ${box}`);
      assert.equal((await app.waitExit(30000)).code, 1);
      assert.equal(app.called('WebView.Reload').length, 3);
    });
  });
