// The shells' bridge script on both message channels, with fakes of what
// WebKit and WebView2 put into the page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const bridgeJS = fs.readFileSync(path.join(__dirname, '..', '..', 'apps/desktop/shell/bridge/bridge.js'), 'utf8');

// Loads the script into a fresh window with one channel; sent holds what it posted, parsed.
function load(kind) {
  const sent = [];
  const listeners = [];
  const channel = { postMessage: (text) => sent.push(JSON.parse(text)) };
  const window = { console: { error() {} }, JSON, Promise, Map, Error, Number, String, Object };
  if (kind === 'webkit') window.webkit = { messageHandlers: { orvalent: channel } };
  if (kind === 'webview2') {
    window.chrome = {
      webview: {
        postMessage: channel.postMessage,
        addEventListener: (name, fn) => name === 'message' && listeners.push(fn),
      },
    };
  }
  window.window = window;
  vm.runInNewContext(bridgeJS, window);
  // How each shell hands a reply or an event to the page.
  const deliver = (k, key, data) => {
    if (kind === 'webkit') window.__orvalentDeliver(k, key, data);
    else for (const fn of listeners) fn({ data: JSON.stringify({ kind: k, key, data }) });
  };
  const raw = (data) => listeners.forEach((fn) => fn({ data }));
  return { window, sent, deliver, raw };
}

for (const kind of ['webkit', 'webview2']) {
  test(`${kind}: calls resolve and reject by id, events reach every handler, ready is said once`, async () => {
    const { window, sent, deliver } = load(kind);
    const api = window.orvalent;
    const a = api.call('Info');
    const b = api.call('Start', { server: 'x' });
    assert.deepEqual(sent, [
      { id: 1, method: 'Info', args: [] },
      { id: 2, method: 'Start', args: [{ server: 'x' }] },
    ]);
    const seen = [];
    api.on('phase', (v) => seen.push(['one', v]));
    api.on('phase', (v) => seen.push(['two', v]));
    api.on('phase', 'not a function');
    deliver('reject', '2', JSON.stringify('a test is already running'));
    deliver('resolve', '1', JSON.stringify({ version: '1' }));
    deliver('resolve', '1', JSON.stringify('again'));  // answered already: ignored
    deliver('event', 'phase', JSON.stringify({ name: 'ping' }));
    assert.deepEqual(await a, { version: '1' });
    await assert.rejects(b, (err) => err instanceof Error && err.message === 'a test is already running');
    assert.deepEqual(seen, [['one', { name: 'ping' }], ['two', { name: 'ping' }]]);
    api.ready();
    api.ready();
    assert.deepEqual(sent.slice(2), [{ ready: true }]);
  });
}

test('webview2: messages that are not the shell\'s shape are dropped, and the rest still work', async () => {
  const { window, raw, deliver } = load('webview2');
  const seen = [];
  window.orvalent.on('warn', (v) => seen.push(v));
  raw({ kind: 'event', key: 'warn', data: '"an object, not text"' });
  raw('not json');
  raw('null');
  raw(JSON.stringify({ kind: 'event', key: 'warn', data: 'not json' }));
  deliver('event', 'warn', JSON.stringify('kept'));
  assert.deepEqual(seen, ['kept']);
});

test('without a channel the script leaves the page alone', () => {
  const { window } = load('none');
  assert.equal(window.orvalent, undefined);
});
