'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, defaultSettings, axisLabels, seriesPaths, pageHTML } = require('./harness');

const EVENTS = ['phase', 'ping', 'connecting', 'throughput', 'transferDone', 'udp', 'udpDone', 'warn', 'proposal', 'server',
  'serverLatency', 'serversMeasured', 'done'];

function settingsWith(changes) {
  return { ...defaultSettings(), ...changes };
}

// A page with a test started from the given settings.
async function running(changes = {}, options = {}) {
  const page = await loadPage({ settings: settingsWith(changes), ...options });
  page.click(page.$('start'));
  await settle();
  return page;
}

test('the page loads its files in order and has no inline script', () => {
  const refs = [...pageHTML.matchAll(/<(?:link|script)\b[^>]*(?:href|src)="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(refs, ['/style.css', '/desktop.css', '/chart.js', '/shared.js', '/trend.js', '/desktop.js']);
  assert.doesNotMatch(pageHTML, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(pageHTML, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(pageHTML, /\sstyle\s*=/i);
});

test('start-up registers every handler, then says ready, then fills the form', async () => {
  const page = await loadPage({ settings: settingsWith({ server: 'https://speed.example', streams: 3, udp: false, duration: 0 }) });
  const { bridge, $ } = page;
  const firstCall = bridge.order.findIndex((o) => o.startsWith('call:'));
  const readyAt = bridge.order.indexOf('ready');
  assert.deepEqual(bridge.order.slice(0, readyAt).sort(), EVENTS.map((e) => 'on:' + e).sort());
  assert.ok(readyAt < firstCall);
  assert.equal(bridge.readyCount, 1);
  assert.deepEqual(bridge.calls.slice(0, 2).map((c) => c.method).sort(), ['Info', 'Settings']);

  assert.equal($('meta').textContent, 'Linux client · v0.4.1-dev');
  assert.equal($('server').placeholder, 'http://localhost:8080');
  assert.equal($('server').value, 'https://speed.example');
  assert.equal($('t-ping').checked, true);
  assert.equal($('t-udp').checked, false);
  assert.equal($('udp-options').hidden, true);
  assert.equal($('streams').value, '3');
  assert.equal($('streams').options[$('streams').options.length - 1].textContent, '3');
  assert.equal($('duration').value, '10');
  assert.equal(bridge.callsOf('History').length, 1);
});

test('the meta line names the platform from Info', async () => {
  const cases = [['windows', 'Windows client · v1.2'], ['linux', 'Linux client · v1.2'], [undefined, 'Windows client · v1.2']];
  for (const [platform, want] of cases) {
    const page = await loadPage({ responders: { Info: () => ({ version: '1.2', defaultServer: 'http://x', platform }) } });
    assert.equal(page.$('meta').textContent, want);
  }
});

test('hints follow the form', async () => {
  const page = await loadPage();
  const { $, change } = page;
  const cases = [
    [{ ping: true, jitter: true, down: false, up: false, udp: false, unlimited: true },
      'Latency monitor: pings continuously until you press Stop.', { duration: true, mode: true, udp: true }],
    [{ ping: false, jitter: true, down: false, up: false, udp: false, unlimited: false },
      'Latency monitor: pings continuously for the whole duration.', { duration: false, mode: true, udp: true }],
    [{ ping: true, jitter: false, down: true, up: true, udp: false, unlimited: true },
      'Unlimited: each test runs until you press Next or Stop.', { duration: true, mode: false, udp: true }],
    [{ ping: false, jitter: false, down: false, up: true, udp: true, unlimited: false },
      '', { duration: false, mode: true, udp: false }],
  ];
  for (const [form, text, off] of cases) {
    for (const [key, id] of Object.entries({ ping: 't-ping', jitter: 't-jitter', down: 't-down', up: 't-up', udp: 't-udp', unlimited: 'unlimited' })) {
      change(id, form[key]);
    }
    assert.equal($('hint').textContent, text);
    assert.equal($('duration').disabled, off.duration);
    assert.equal($('mode').disabled, off.mode);
    assert.equal($('udp-options').hidden, off.udp);
  }
});

test('the duration box is cleaned when it changes', async () => {
  const page = await loadPage();
  const cases = [['0', '10'], ['', '10'], ['-5', '1'], ['100000', '86400'], ['2.5', '3'], ['30', '30']];
  for (const [typed, shown] of cases) {
    page.change('duration', typed);
    assert.equal(page.$('duration').value, shown, `typed ${JSON.stringify(typed)}`);
  }
  page.clock.advance(300);
  await settle();
  assert.equal(page.bridge.callsOf('SaveSettings').at(-1).args[0].duration, 30);
});

test('start reads the form, resets the page and calls Start', async () => {
  const page = await loadPage({ settings: settingsWith({ server: '  https://s.example ', jitter: false, udpTarget: ' h:1 ', udp: false, duration: 20 }) });
  const { $, bridge, card, ctx } = page;
  page.click($('start'));
  assert.deepEqual(bridge.callsOf('Start').map((c) => c.args), [[{
    server: 'https://s.example', proto: 'http', streams: 8, duration: 20, mode: 'sequential',
    udpRate: 50, udpSize: 200, udpTarget: 'h:1',
    ping: true, jitter: false, down: true, up: true, udp: false, unlimited: false,
  }]]);
  assert.equal($('start').textContent, 'Stop');
  assert.ok($('start').classList.contains('running'));
  for (const el of document_controls(page)) assert.equal(el.disabled, true, el.id);
  assert.equal($('saved').hidden, true);
  assert.deepEqual(card('ping'), { value: '–', sub: '', state: 'idle' });
  assert.deepEqual(card('jitter'), { value: '–', sub: '', state: 'skipped' });
  assert.equal(card('udp').state, 'skipped');
  assert.equal($('phase').textContent, 'Connecting…');
  assert.equal($('bar').style.width, '0%');
  assert.deepEqual(axisLabels(ctx).times.at(-1), '20 s');
  assert.deepEqual(axisLabels(ctx).values.at(-1), '1 Mbps');

  // While running, Start means Stop and Next means Next; neither changes the page.
  page.click($('start'));
  page.click($('next'));
  await settle();
  assert.deepEqual(bridge.calls.slice(-2).map((c) => c.method), ['Stop', 'Next']);
  assert.equal(bridge.callsOf('Start').length, 1);
  assert.equal($('start').textContent, 'Stop');
});

test('a page loaded during a test shows that run, and its Stop and events work', async () => {
  const running = settingsWith({ server: 'https://run.example', jitter: false, udp: false, unlimited: true });
  const page = await loadPage({ settings: settingsWith({ server: 'https://saved.example' }), responders: { Running: () => running } });
  const { $, bridge, card } = page;
  await settle();
  assert.equal($('server').value, 'https://run.example');
  assert.equal($('start').textContent, 'Stop');
  for (const el of document_controls(page)) assert.equal(el.disabled, true, el.id);
  assert.equal(card('jitter').state, 'skipped');
  assert.equal($('phase').textContent, 'Running…');
  bridge.emit('throughput', { kind: 'down', mbps: 93.5, elapsed: 4 });
  assert.equal(card('down').state, 'active');
  page.click($('start'));
  await settle();
  assert.equal(bridge.callsOf('Stop').length, 1);
  assert.equal(bridge.callsOf('Start').length, 0);
  bridge.emit('done', { url: 'https://run.example/r/abc' });
  assert.equal($('start').textContent, 'Start');

  // Idle: the page stays as it was loaded.
  const idle = await loadPage({ responders: { Running: () => null } });
  assert.equal(idle.$('start').textContent, 'Start');
  assert.notEqual(idle.$('phase').textContent, 'Running…');
});

function document_controls(page) {
  return [...page.document.querySelectorAll('.settings fieldset, .settings select, .settings input')];
}

test('a monitor run resets the chart to ms, growing when unlimited', async () => {
  const page = await running({ down: false, up: false, udp: false, unlimited: true });
  assert.equal(axisLabels(page.ctx).values.at(-1), '1 ms');
  assert.equal(axisLabels(page.ctx).times.at(-1), '1 s');
});

test('a refused Start shows its message and leaves the page idle', async () => {
  const page = await running({ unlimited: true }, {
    responders: { Start: () => { throw new Error('a test is already running'); } },
  });
  const { $ } = page;
  assert.equal($('phase').textContent, 'a test is already running');
  assert.equal($('bar').style.width, '0%');
  assert.equal($('start').textContent, 'Start');
  assert.ok(!$('start').classList.contains('running'));
  assert.equal($('server').disabled, false);
  assert.equal($('duration').disabled, true, 'hints apply again: unlimited');
  page.bridge.emit('phase', { name: 'Download', elapsed: 1, progress: 0.5 });
  assert.equal($('phase').textContent, 'a test is already running', 'idle pages ignore phases');
});

test('phase events: line, bar and the Next button', async () => {
  const cases = [
    // settings, phase, line, bar, Next shown
    [{ unlimited: false }, ['Download', 2, 0.254], 'Download', '25%', false],
    [{ unlimited: true }, ['Download', 59.9, -1], 'Download · 59 s', '0%', true],
    [{ unlimited: true }, ['Upload', 65, -1], 'Upload · 1 min 5 s', '0%', true],
    [{ unlimited: true }, ['Packet loss', 3661, -1], 'Packet loss · 1 h 1 min', '0%', false],
    [{ unlimited: true, udp: false }, ['Upload', 1, -1], 'Upload · 1 s', '0%', false],
    [{ unlimited: true, mode: 'simultaneous' }, ['Download + Upload', 1, -1], 'Download + Upload · 1 s', '0%', true],
    [{ unlimited: true, mode: 'simultaneous' }, ['Download', 1, -1], 'Download · 1 s', '0%', false],
    [{ unlimited: true, down: false, up: false, udp: false }, ['Ping', 10, -1], 'Ping · 10 s', '0%', false],
  ];
  for (const [changes, [name, elapsed, progress], line, bar, next] of cases) {
    const page = await running(changes);
    page.bridge.emit('phase', { name, elapsed, progress });
    assert.equal(page.$('phase').textContent, line);
    assert.equal(page.$('bar').style.width, bar);
    assert.equal(page.$('next').hidden, !next, `${name} ${JSON.stringify(changes)}`);
  }
});

test('ping events of a run with other tests', async () => {
  const page = await running();
  const { bridge, card } = page;
  bridge.emit('ping', { stats: { median: 12.345, min: 9.5, max: 20.04, jitter: 1.234, samples: 1 }, final: false });
  assert.deepEqual(card('ping'), { value: '12.3', sub: 'min 9.50 · max 20.0', state: 'active' });
  assert.deepEqual(card('jitter'), { value: '–', sub: '', state: 'idle' }, 'one sample gives no jitter');
  bridge.emit('ping', { stats: { median: 12, min: 9.5, max: 20, jitter: 1.234, samples: 25 }, final: true });
  assert.equal(card('ping').state, 'done');
  assert.deepEqual(card('jitter'), { value: '1.23', sub: '25 samples', state: 'done' });
  assert.deepEqual(seriesPaths(page.ctx), [], 'a fixed ping test draws nothing');
});

test('latency monitor cards and chart', async () => {
  const stats = { median: 20, min: 15, max: 30, p95: 28, jitter: 2, samples: 10, seconds: 65, now: 21, elapsed: 65.2, timeouts: 1 };
  let page = await running({ down: false, up: false, udp: false });
  page.bridge.emit('ping', { stats, final: false });
  assert.deepEqual(page.card('ping'), { value: '20.0', sub: 'now 21.0 · min 15.0 · p95 28.0 · max 30.0', state: 'active' });
  assert.deepEqual(page.card('jitter'), { value: '2.00', sub: '10 samples · 1 min 5 s · 1 timeout', state: 'active' });
  const path = seriesPaths(page.ctx)[0];
  assert.equal(path.points.length, 1);
  assert.equal(path.width, 1.5);
  assert.equal(axisLabels(page.ctx).values.at(-1), '25 ms');

  page.bridge.emit('ping', { stats: { ...stats, now: undefined, elapsed: 66, timeouts: 0 }, final: true });
  assert.deepEqual(page.card('ping'), { value: '20.0', sub: 'min 15.0 · p95 28.0 · max 30.0', state: 'done' });
  assert.deepEqual(page.card('jitter'), { value: '2.00', sub: '10 samples · 1 min 5 s', state: 'done' });
  assert.equal(seriesPaths(page.ctx)[0].points.length, 1, 'the final report adds no point');

  page = await running({ jitter: false, down: false, up: false, udp: false });
  page.bridge.emit('ping', { stats: { median: 5, min: 4, max: 6, jitter: 1, samples: 3, timeouts: 3 }, final: false });
  assert.deepEqual(page.card('ping').sub, 'now 0.00 · min 4.00 · p95 0.00 · max 6.00 · 3 timeouts');
  assert.equal(page.card('jitter').state, 'skipped');
});

test('transfer events: connecting, live rate and result', async () => {
  let page = await running({ proto: 'ws', streams: 4 });
  const { bridge, card } = page;
  bridge.emit('connecting', { kind: 'down', n: 2, total: 4 });
  assert.deepEqual(card('down'), { value: '0', sub: 'connecting 2/4', state: 'active' });

  for (const [mbps, shown] of [[0, '0.00'], [9.994, '9.99'], [10, '10.0'], [99.94, '99.9'], [123.5, '124']]) {
    bridge.emit('throughput', { kind: 'up', mbps, elapsed: 3.7 });
    assert.deepEqual(card('up'), { value: shown, sub: '', state: 'active' });
  }
  const path = seriesPaths(page.ctx);
  assert.equal(path.length, 1);
  assert.equal(path[0].points.length, 5);

  bridge.emit('transferDone', { kind: 'down', result: { mbps: 94.56, bytes: 118200000, seconds: 10.04 } });
  assert.deepEqual(card('down'), { value: '94.6', sub: '4 × WebSocket · 10.0 s', state: 'done' });

  page = await running({ unlimited: true });
  page.bridge.emit('throughput', { kind: 'down', mbps: 5, elapsed: 61.9 });
  assert.equal(page.card('down').sub, '61 s');
  page.bridge.emit('transferDone', { kind: 'down', result: { mbps: 5, seconds: 62 } });
  assert.equal(page.card('down').sub, '8 × HTTP · 62.0 s');
});

test('latency under load on the transfer cards, live and final', async () => {
  const idle = { median: 5, min: 4, max: 9, jitter: 1, samples: 25 };
  const loaded = { median: 47, p95: 60, jitter: 3, samples: 98, timeouts: 0 };
  const cases = [
    // settings, ping events, latency of the events, line shown
    [{}, [idle], loaded, 'latency under load 47.0 ms · +42.0'],
    [{ ping: false }, [idle], loaded, 'latency under load 47.0 ms · +42.0'],  // the jitter test pings too
    [{ ping: false, jitter: false }, [], loaded, 'latency under load 47.0 ms'],
    [{}, [{ ...idle, samples: 0 }], loaded, 'latency under load 47.0 ms'],  // no idle figure: no rise
    [{}, [idle], { timeouts: 12 }, 'latency under load: 12 time-outs'],
    [{}, [idle], undefined, null],  // an engine without the probes, or an old result
  ];
  for (const [changes, pings, latency, line] of cases) {
    for (const kind of ['down', 'up']) {
      const page = await running(changes);
      const { bridge, card } = page;
      const other = kind === 'down' ? 'up' : 'down';
      for (const stats of pings) bridge.emit('ping', { stats, final: true });
      bridge.emit('throughput', { kind, mbps: 90, elapsed: 1 });  // the warm-up
      assert.equal(page.loaded(kind), null);
      bridge.emit('throughput', { kind, mbps: 94.5, elapsed: 3.1, latency });
      assert.deepEqual(card(kind), { value: '94.5', sub: '', state: 'active' });
      assert.equal(page.loaded(kind), line, `live ${kind} ${JSON.stringify([changes, latency])}`);
      bridge.emit('transferDone', { kind, result: { mbps: 94.56, seconds: 10, latency } });
      assert.deepEqual(card(kind), { value: '94.6', sub: '8 × HTTP · 10.0 s', state: 'done' });
      assert.equal(page.loaded(kind), line, `final ${kind}`);
      assert.equal(page.loaded(other), null);
    }
  }
});

test('latency under load follows the events and starts afresh with each test', async () => {
  const page = await running();
  const { bridge, $, change, click } = page;
  bridge.emit('ping', { stats: { median: 10, min: 9, max: 11, jitter: 1, samples: 25 }, final: true });
  const steps = [
    // event, payload, download line
    ['throughput', { kind: 'down', mbps: 50, elapsed: 2.1, latency: { median: 30, samples: 3 } },
      'latency under load 30.0 ms · +20.0'],
    ['throughput', { kind: 'down', mbps: 50, elapsed: 2.2, latency: { median: 35, samples: 4, timeouts: 1 } },
      'latency under load 35.0 ms · +25.0'],
    ['throughput', { kind: 'down', mbps: 50, elapsed: 2.3 }, 'latency under load 35.0 ms · +25.0'],
    ['throughput', { kind: 'down', mbps: 50, elapsed: 2.4, latency: { timeouts: 5 } },
      'latency under load: 5 time-outs'],
    ['transferDone', { kind: 'down', result: { mbps: 50, seconds: 10, latency: { median: 41.26, samples: 98 } } },
      'latency under load 41.3 ms · +31.3'],
    ['transferDone', { kind: 'down', result: { mbps: 50, seconds: 10 } }, null],
  ];
  for (const [event, payload, line] of steps) {
    bridge.emit(event, payload);
    assert.equal(page.loaded('down'), line, JSON.stringify(payload));
  }
  bridge.emit('done', { stopped: true });

  // A new test clears the line, and without a ping has no idle figure to add to.
  change('t-ping', false);
  change('t-jitter', false);
  click($('start'));
  await settle();
  assert.equal(page.loaded('down'), null);
  bridge.emit('throughput', { kind: 'down', mbps: 50, elapsed: 2.1, latency: { median: 30, samples: 3 } });
  assert.equal(page.loaded('down'), 'latency under load 30.0 ms');
});

test('packet-loss events', async () => {
  const page = await running();
  const { bridge, card } = page;
  bridge.emit('udp', { elapsed: 1.5, sent: 75, received: 74, lossPct: 1.333, rtt: 12.04, jitter: 0.5 });
  assert.deepEqual(card('udp'), { value: '1.33', sub: '75 sent · rtt 12.0 ms · jitter 0.50 ms', state: 'active' });

  const record = {
    sent: 500, received: 480, lossPct: 4, upLossPct: 3, downLossPct: 1.0, outOfOrder: 0, duplicates: 0,
    rttMedian: 11.5, rttMin: 10, rttMax: 30, jitter: 0.42, rate: 50, size: 200, seconds: 10,
  };
  bridge.emit('udpDone', record);
  assert.deepEqual(card('udp'), {
    value: '4.00', sub: 'up 3.00% · down 1.00% · rtt 11.5 ms · jitter 0.42 ms', state: 'done',
  });
  bridge.emit('udpDone', { ...record, lossPct: 12.5, upLossPct: -1, downLossPct: -1 });
  assert.deepEqual(card('udp'), { value: '12.5', sub: 'rtt 11.5 ms · jitter 0.42 ms', state: 'done' });
  // -1: the server would not count the test, so there is no figure.
  bridge.emit('udpDone', { ...record, lossPct: -1, upLossPct: -1, downLossPct: -1 });
  assert.deepEqual(card('udp'), { value: '–', sub: 'not measured', state: 'done' });
});

test('warn and server events', async () => {
  const page = await loadPage();
  const { bridge, $ } = page;
  bridge.emit('warn', 'this server does not offer the packet-loss test');
  assert.equal($('hint').textContent, 'this server does not offer the packet-loss test');
  bridge.emit('server', 'https://other.example');
  await settle();
  assert.equal($('server').value, 'https://other.example');
  assert.equal($('hint').textContent, 'Server set to https://other.example from the web page. Press Start when ready.');
  assert.equal(bridge.callsOf('History').length, 2);
});

test('a proposed server waits for the person: use or keep', async () => {
  let proposed = 'https://link.example';
  const page = await loadPage({
    settings: settingsWith({ server: 'https://mine.example' }),
    responders: {
      // A link on the first command line is known before the page loads.
      ProposedServer: () => proposed,
      UseProposedServer: () => {
        page.bridge.emit('server', proposed);
        return proposed;
      },
    },
  });
  const { bridge, $, click } = page;
  await settle();
  assert.equal($('proposal').hidden, false);
  assert.equal($('proposal-msg').textContent, 'Open with https://link.example?');
  assert.equal($('proposal-use').textContent, 'Use this server');
  assert.equal($('proposal-keep').textContent, 'Keep current');
  // Nothing changed while the question is open.
  assert.equal($('server').value, 'https://mine.example');
  assert.equal(bridge.callsOf('SaveSettings').length, 0);

  click($('proposal-keep'));
  await settle();
  assert.equal($('proposal').hidden, true);
  assert.equal(bridge.callsOf('KeepCurrentServer').length, 1);
  assert.equal($('server').value, 'https://mine.example');
  assert.equal(bridge.callsOf('History').length, 1);

  // A later link asks again; this time the person takes it.
  proposed = 'https://later.example';
  bridge.emit('proposal', proposed);
  assert.equal($('proposal-msg').textContent, 'Open with https://later.example?');
  click($('proposal-use'));
  await settle();
  assert.equal($('proposal').hidden, true);
  assert.equal($('server').value, 'https://later.example');
  assert.equal(bridge.callsOf('History').length, 2);
});

test('a proposal during a test waits for its end and never stops it', async () => {
  const page = await running({}, { responders: { ProposedServer: () => null } });
  const { bridge, $, click } = page;
  assert.equal($('proposal').hidden, true);  // nothing proposed at start
  bridge.emit('proposal', 'https://link.example');
  assert.equal($('proposal').hidden, false);
  assert.equal($('proposal-use').disabled, true);
  assert.equal($('proposal-keep').disabled, false);
  assert.equal(bridge.callsOf('Stop').length, 0);
  assert.equal($('start').textContent, 'Stop');
  bridge.emit('done', { stopped: true });
  assert.equal($('proposal-use').disabled, false);
  assert.equal($('proposal').hidden, false);

  // Should the program still refuse, its reason is shown and the question stays.
  page.responders.UseProposedServer = () => { throw new Error('Finish the current test before switching to https://link.example'); };
  click($('proposal-use'));
  await settle();
  assert.equal($('hint').textContent, 'Finish the current test before switching to https://link.example');
  assert.equal($('proposal').hidden, false);
});

test('done in its four forms', async () => {
  const cases = [
    // payload, phase line, bar, state of a card never reached, saved panel, reloads history
    [{ error: 'download: connection reset' }, 'Error: download: connection reset', '0%', 'idle', null],
    [{ stopped: true }, 'Stopped', '0%', 'idle', null],
    [{ url: 'https://s.example/r/AbCdEf1234' }, 'Done', '100%', 'skipped',
      { msg: 'Result saved:', link: 'https://s.example/r/AbCdEf1234', linkShown: true }],
    [{ saveError: 'store: 503 Service Unavailable' }, 'Done', '100%', 'skipped',
      { msg: 'Could not save the result: store: 503 Service Unavailable', link: '', linkShown: false }],
  ];
  for (const [payload, line, bar, unreached, saved] of cases) {
    const page = await running({ unlimited: true });
    const { bridge, $, card } = page;
    bridge.emit('phase', { name: 'Download', elapsed: 1, progress: -1 });
    bridge.emit('throughput', { kind: 'down', mbps: 50, elapsed: 1 });
    bridge.emit('ping', { stats: { median: 10, min: 9, max: 11, jitter: 1, samples: 25 }, final: true });
    const historyCalls = bridge.callsOf('History').length;
    bridge.emit('done', payload);
    await settle();

    assert.equal($('phase').textContent, line);
    assert.equal($('bar').style.width, bar);
    assert.equal($('start').textContent, 'Start');
    assert.equal($('next').hidden, true);
    assert.equal($('server').disabled, false);
    assert.deepEqual(card('down'), { value: '50.0', sub: '1 s', state: 'idle' }, 'active becomes idle');
    assert.equal(card('ping').state, 'done');
    assert.equal(card('up').state, unreached);
    assert.equal($('saved').hidden, saved === null);
    assert.equal(bridge.callsOf('History').length, historyCalls + (saved ? 1 : 0));
    if (saved) {
      assert.equal($('saved-msg').textContent, saved.msg);
      assert.equal($('saved-link').textContent, saved.link);
      assert.equal($('saved-link').hidden, !saved.linkShown);
      assert.equal($('copy').hidden, !saved.linkShown);
    }
    // Idle again: phases are ignored and Start starts a new test.
    bridge.emit('phase', { name: 'Upload', elapsed: 1, progress: 0.5 });
    assert.equal($('phase').textContent, line);
    page.click($('start'));
    assert.equal(bridge.callsOf('Start').length, 2);
  }
});

test('the saved link opens in the browser and the copy button reports', async () => {
  let copyFails = false;
  const page = await running({}, {
    responders: { CopyText: () => { if (copyFails) throw new Error('no clipboard'); } },
  });
  const { bridge, $, clock } = page;
  const url = 'https://s.example/r/AbCdEf1234';
  bridge.emit('done', { url });
  await settle();

  const ev = page.click($('saved-link'));
  assert.ok(ev.defaultPrevented);
  assert.deepEqual(bridge.callsOf('OpenURL').map((c) => c.args), [[url]]);

  for (const [fails, label] of [[false, 'Copied'], [true, 'Copy failed']]) {
    copyFails = fails;
    page.click($('copy'));
    await settle();
    assert.deepEqual(bridge.callsOf('CopyText').at(-1).args, [url]);
    assert.equal($('copy').textContent, label);
    clock.advance(1499);
    assert.equal($('copy').textContent, label);
    clock.advance(1);
    assert.equal($('copy').textContent, 'Copy link');
  }
});

test('history rows, set as text only', async () => {
  const hostile = '<img src=x onerror="window.pwned=1"><script>window.pwned=1</script>';
  const items = [
    {
      id: 'AbCdEf1234', created: '2025-03-01T10:20:30Z', client: 'windows', tests: ['ping', 'jitter', 'down', 'udp'],
      proto: 'http', port: 443, streams: 8, durationSec: 10, mode: 'sequential',
      ping: { median: 12.34, min: 10, max: 15, jitter: 1.234, samples: 25 },
      download: { mbps: 94.56, bytes: 1, seconds: 10, latency: { median: 47.12, p95: 60, jitter: 3, samples: 98 } },
      udp: { lossPct: 0.5 },
      server: 'https://s.example', url: 'https://s.example/r/AbCdEf1234',
    },
    {
      id: 'ZZZZZZZZZZ', created: '2025-03-02T08:00:00+01:00', tests: ['jitter'], proto: 'ws', streams: 8,
      mode: 'simultaneous', ping: { median: 5, min: 4, max: 6, jitter: 12.34, samples: 100, seconds: 65 },
      upload: { mbps: 5.5, latency: { timeouts: 12 } }, url: 'https://s.example/r/ZZZZZZZZZZ',
      udp: { lossPct: -1, upLossPct: -1, downLossPct: -1 },  // not measured: shown as no figure
    },
    {
      id: hostile, created: hostile, tests: [hostile, 'ping'], proto: hostile, streams: hostile, mode: hostile,
      ping: { median: hostile, seconds: hostile },
      download: { mbps: hostile, latency: { median: hostile, samples: hostile } },
      upload: { mbps: 1, latency: { median: hostile, samples: 1 } }, url: 'javascript:window.pwned=1',
    },
  ];
  const page = await loadPage({ responders: { History: () => items } });
  const { $, window, bridge } = page;
  const rows = [...$('history-body').rows].map((r) => [...r.cells].map((c) => c.textContent));
  const localDate = (t) => window.eval(`new Date(${JSON.stringify(t)}).toLocaleString()`);
  assert.deepEqual(rows, [
    [localDate(items[0].created), '12.3 ms', '1.23 ms', '94.6 Mbps · 47.1 ms', '–', '0.50 %', 'HTTP · 8×', 'Add note',
      'View'],
    [localDate(items[1].created), '–', '12.3 ms', '–', '5.50 Mbps · 12 time-outs', '–',
      'WebSocket · monitor 1 min 5 s · both', 'Add note', 'View'],
    [hostile, '0.00 ms', '–', '0.00 Mbps', '1.00 Mbps · 0.00 ms', '–', 'HTTP · 0×', 'Add note', 'View'],
  ]);
  const beside = [...$('history-body').querySelectorAll('td .loaded')];
  assert.deepEqual(beside.map((el) => el.textContent), [' · 47.1 ms', ' · 12 time-outs', ' · 0.00 ms']);
  assert.ok(beside.every((el) => el.title === 'Latency under load'));
  assert.equal($('history').hidden, false);
  assert.equal($('history-body').querySelectorAll('img, script').length, 0);
  assert.equal(window.pwned, undefined);

  const links = $('history-body').querySelectorAll('a');
  assert.ok([...links].every((a) => a.getAttribute('href') === '#'));
  for (const [i, link] of [...links].entries()) {
    assert.ok(page.click(link).defaultPrevented);
    assert.deepEqual(bridge.callsOf('OpenURL').at(-1).args, [items[i].url]);
  }
  assert.equal(window.pwned, undefined);
});

test('history is hidden when empty or unavailable', async () => {
  const answers = [[], null, () => { throw new Error('cannot reach https://x: refused'); }];
  for (const answer of answers) {
    const page = await loadPage({ responders: { History: typeof answer === 'function' ? answer : () => answer } });
    assert.equal(page.$('history').hidden, true);
    assert.equal(page.$('history-body').rows.length, 0);
  }
});

test('a late history answer from an earlier request is dropped', async () => {
  const pending = [];
  const page = await loadPage({
    responders: { History: () => new Promise((resolve) => pending.push(resolve)) },
  });
  const row = { created: '2025-01-01T00:00:00Z', tests: [], proto: 'http', streams: 1, url: 'https://n/r/1' };
  page.bridge.emit('server', 'https://new.example');
  pending[1]([row]);
  await settle();
  pending[0]([row, row, row]);
  await settle();
  assert.equal(page.$('history-body').rows.length, 1);
});

test('clearing the history asks first', async () => {
  for (const [answer, clearFails] of [[false, false], [true, false], [true, true]]) {
    const page = await loadPage({
      confirm: answer,
      responders: { ClearHistory: () => { if (clearFails) throw new Error('refused'); } },
    });
    const before = page.bridge.callsOf('History').length;
    page.click(page.$('clear-history'));
    await settle();
    assert.deepEqual(page.window.confirmAnswers, ['Clear the history on this computer? Shared links keep working.']);
    assert.equal(page.bridge.callsOf('ClearHistory').length, answer ? 1 : 0);
    assert.equal(page.bridge.callsOf('History').length, before + (answer ? 1 : 0));
    if (answer) {
      const methods = page.bridge.calls.map((c) => c.method);
      assert.ok(methods.lastIndexOf('ClearHistory') < methods.lastIndexOf('History'));
    }
  }
});

test('form changes are saved 300 ms after the last one', async () => {
  const page = await loadPage();
  const { bridge, clock, change, $ } = page;
  change('t-udp', false);
  assert.equal($('udp-options').hidden, true, 'hints apply at once');
  clock.advance(200);
  change('streams', '16');
  clock.advance(299);
  change('proto', 'ws');
  clock.advance(299);
  assert.equal(bridge.callsOf('SaveSettings').length, 0);
  $('udpTarget').value = 'late:1';
  clock.advance(1);
  await settle();
  const saves = bridge.callsOf('SaveSettings');
  assert.equal(saves.length, 1);
  assert.deepEqual(
    (({ udp, streams, proto, udpTarget }) => ({ udp, streams, proto, udpTarget }))(saves[0].args[0]),
    { udp: false, streams: 16, proto: 'ws', udpTarget: 'late:1' },
    'the form is read when the save fires');
  clock.advance(1000);
  assert.equal(bridge.callsOf('SaveSettings').length, 1);
});

test('a server change is saved at once and reloads that server history', async () => {
  let saveFails = false;
  const page = await loadPage({
    responders: { SaveSettings: () => { if (saveFails) throw new Error('disk full'); } },
  });
  const { bridge, clock, change } = page;
  change('t-down', false);
  change('server', ' https://other.example ');
  assert.equal(bridge.callsOf('SaveSettings').length, 1);
  assert.equal(bridge.callsOf('SaveSettings')[0].args[0].server, 'https://other.example');
  assert.equal(bridge.callsOf('SaveSettings')[0].args[0].down, false);
  await settle();
  assert.equal(bridge.callsOf('History').length, 2);
  clock.advance(1000);
  assert.equal(bridge.callsOf('SaveSettings').length, 1, 'the pending delayed save was dropped');

  saveFails = true;
  change('server', 'https://third.example');
  await settle();
  assert.equal(bridge.callsOf('SaveSettings').length, 2);
  assert.equal(bridge.callsOf('History').length, 2, 'no reload after a failed save');
});
