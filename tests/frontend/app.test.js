'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadWebPage, reply, settle, axisLabels, seriesPaths, webHTML, read } = require('./harness');

// The network of a run. Each stream of a direction ('down', 'up') moves
// size(direction, ms) bytes at 50 ms past every 100 ms since that direction's
// first request (ms counts from there), half-way between the page's samples.
// A ping answer takes the next of pingDelays ms (1 ms when none is left):
// Infinity never answers, an Error is thrown as a failed request. A WebSocket
// opens connectMs after it is made (Infinity: never; 'refused': it is refused
// 5 ms in); each message comes back after the next of echoDelays ms (1 ms when
// none is left): Infinity never, 'drop' closes the socket 1 ms in instead.
function link({ size = () => 1000, pingDelays = [], connectMs = 1, echoDelays = [], routes = {} } = {}) {
  return (window) => {
    const origin = {};
    const later = (dir, fn) => {
      const now = window.performance.now();
      if (!(dir in origin)) origin[dir] = now;
      const at = origin[dir] + 50 + 100 * (Math.floor((now - origin[dir] - 50) / 100) + 1);
      return window.setTimeout(() => fn(size(dir, at - origin[dir])), at - now);
    };
    const pings = pingDelays.slice();
    const echoes = echoDelays.slice();
    return {
      routes: {
        '/api/info': () => reply(200, { version: '1.2.3', hostname: 'box', clientIp: '203.0.113.7' }),
        '/api/ping': () => {
          const ms = pings.length ? pings.shift() : 1;
          if (ms instanceof Error) throw ms;
          return new Promise((resolve) => {
            if (ms !== Infinity) window.setTimeout(() => resolve(reply(200, 'pong')), ms);
          });
        },
        '/api/download': (req) => reply(200, '', () => new Promise((resolve, reject) => {
          const id = later('down', (n) => resolve({ done: false, value: { length: n } }));
          req.signal.addEventListener('abort', () => {
            window.clearTimeout(id);
            reject(new window.DOMException('aborted', 'AbortError'));
          }, { once: true });
        })),
        '/api/results': () => reply(201, { id: 'AbCdEf1234' }),
        ...routes,
      },
      onSend(xhr) {
        let loaded = 0;
        const next = () => later('up', (n) => {
          if (xhr.done) return;
          loaded = Math.min(xhr.body.size, loaded + n);
          xhr.progress(loaded);
          if (loaded === xhr.body.size) xhr.finish(200);
          else next();
        });
        next();
      },
      onSocket(ws) {
        if (connectMs === 'refused') window.setTimeout(() => ws.drop(), 5);
        else if (connectMs !== Infinity) window.setTimeout(() => ws.accept(), connectMs);
        return (data) => {
          const ms = echoes.length ? echoes.shift() : 1;
          if (ms === 'drop') window.setTimeout(() => ws.drop(), 1);
          else if (ms !== Infinity) window.setTimeout(() => ws.reply(data), ms);
        };
      },
    };
  };
}

async function start(options = {}, duration, url) {
  const page = await loadWebPage({ network: link(options), url });
  if (duration !== undefined) page.$('duration').value = String(duration);
  page.click(page.$('start'));
  await settle();
  return page;
}

// Moves the clock a millisecond at a time until done() holds.
async function until(page, done) {
  for (let i = 0; !done(); i++) {
    if (i > 100000) throw new Error('never happened');
    await page.clock.elapse(1);
  }
}

function stored(page) {
  const saves = page.net.requests.filter((r) => r.path === '/api/results');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].method, 'POST');
  return JSON.parse(saves[0].body);
}

// Latency under load of probes that all took ms.
const loadedOf = (ms, samples) => ({ median: ms, p95: ms, jitter: 0, samples, timeouts: 0 });

const tenths = (from, to, step = 1) => {
  const out = [];
  for (let i = from; i <= to; i += step) out.push(i / 10);
  return out;
};

test('the page loads its files in order and has no inline script', () => {
  const refs = [...webHTML.matchAll(/<(?:link|script)\b[^>]*(?:href|src)="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(refs, ['/style.css', '/chart.js', '/shared.js', '/measuring.js', '/app.js']);
  assert.doesNotMatch(webHTML, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(webHTML, /\son[a-z]+\s*=/i);
});

test('start-up shows the server, its desktop link and its details as text', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const cases = [
    [{ version: '1.2.3', hostname: hostile, clientIp: '203.0.113.7', udpPort: 5201 }, 'Server v1.2.3',
      ' · host ' + hostile + ' · your address 203.0.113.7 · packet-loss test on UDP port 5201 in the desktop app'],
    [{ version: '1.2.3', hostname: 'box', clientIp: '::1' }, 'Server v1.2.3', ' · host box · your address ::1'],
    [null, '', ''],  // the server does not answer
  ];
  for (const [info, meta, details] of cases) {
    const routes = { '/api/info': info ? () => reply(200, info) : undefined };
    const page = await loadWebPage({ network: link({ routes }) });
    const { $, window } = page;
    assert.equal($('server-address').textContent, 'http://speed.example:8080');
    assert.equal($('server-address').getAttribute('href'), 'http://speed.example:8080/');
    assert.equal($('open-app').getAttribute('href'), 'orvalent://open?server=http%3A%2F%2Fspeed.example%3A8080');
    assert.equal($('meta').textContent, meta);
    assert.equal($('server-info').textContent, details);
    assert.equal(window.document.querySelectorAll('main img').length, 0);
    assert.equal(window.pwned, undefined);
    assert.equal($('phase').textContent, 'Ready');
  }
});

test('the desktop link escapes every reserved mark', async () => {
  const { window } = await loadWebPage({ network: link() });
  const cases = [
    ['https://speed.example', 'orvalent://open?server=https%3A%2F%2Fspeed.example'],
    ["http://h.example/it's (1)*!", 'orvalent://open?server=http%3A%2F%2Fh.example%2Fit%27s%20%281%29%2A%21'],
    ['http://[::1]:8080', 'orvalent://open?server=http%3A%2F%2F%5B%3A%3A1%5D%3A8080'],
  ];
  for (const [server, want] of cases) assert.equal(window.orvalentPage.openInAppLink(server), want);
});

test('a test: ping figures, samples every 100 ms, the warm-up left out, the result stored', async () => {
  // Slow for the first 1.6 s (a fifth of 8 s), then 10 Mbps a stream down and 5 up.
  const size = (dir, ms) => (ms < 1600 ? 1000 : 125000) / (dir === 'up' ? 2 : 1);
  const pingDelays = [95, ...Array(10).fill([8, 125]).flat()];
  const page = await start({ size, pingDelays });
  const { $, card, clock } = page;
  assert.equal($('start').textContent, 'Stop');

  // The ping phase takes 95 ms, then 20 probes of 8 or 125 ms, each followed by 30 ms.
  await clock.elapse(2025);
  assert.deepEqual(card('ping'), { value: '125', sub: 'min 8.00 · max 125 ms', state: 'done' });
  assert.deepEqual(card('jitter'), { value: '117', sub: '20 samples', state: 'done' });

  await clock.elapse(3000);
  assert.equal($('phase').textContent, 'Download');
  assert.equal($('bar').style.width, '38%');
  assert.deepEqual(card('down'), { value: '40.0', sub: '', state: 'active' });
  // Probes after the ping phase answer in 1 ms: below the idle median of 125.
  assert.equal(page.loaded('down'), 'latency under load 1.00 ms · \u2212124');
  assert.equal(page.loaded('up'), null);
  assert.equal(seriesPaths(page.ctx)[0].points.length, 30);
  assert.equal(axisLabels(page.ctx).times.at(-1), '8 s');

  await clock.elapse(20000);
  assert.deepEqual(card('down'), { value: '40.0', sub: '32 MB in 8.0 s', state: 'done' });
  assert.deepEqual(card('up'), { value: '20.0', sub: '16 MB in 8.0 s', state: 'done' });
  assert.equal(page.loaded('up'), 'latency under load 1.00 ms · \u2212124');
  assert.equal($('phase').textContent, 'Done');
  assert.equal($('bar').style.width, '100%');
  assert.equal($('start').textContent, 'Start');
  assert.equal($('saved').hidden, false);
  assert.equal($('saved-link').textContent, 'http://speed.example:8080/r/AbCdEf1234');
  assert.equal($('saved-link').getAttribute('href'), '/r/AbCdEf1234');
  assert.equal($('hint').textContent, '');

  const result = stored(page);
  const { series: down, ...download } = result.download;
  const { series: up, ...upload } = result.upload;
  assert.deepEqual({ ...result, download, upload }, {
    client: 'web', tests: ['ping', 'jitter', 'down', 'up'], proto: 'http', port: 8080, streams: 4,
    durationSec: 8, mode: 'sequential',
    ping: { median: 125, min: 8, max: 125, jitter: 117, samples: 20, p95: 125, p99: 125 },
    // Over 1.6 s to 8 s only: with the warm-up counted it would be less. The
    // probes, one a slot from 1.6 s, add nothing to the bytes.
    download: { mbps: 40, bytes: 16 * 4000 + 64 * 500000, seconds: 8, latency: loadedOf(1, 64) },
    upload: { mbps: 20, bytes: 16 * 2000 + 64 * 250000, seconds: 8, latency: loadedOf(1, 64) },
  });
  assert.deepEqual(down.map((p) => p[0]), tenths(1, 80));
  assert.deepEqual(up.map((p) => p[0]), tenths(1, 80));
  // The live rate is over the last ten samples: 1.7 s holds one fast delivery.
  assert.deepEqual([down[0], down[15], down[16], down[79]], [[0.1, 0.32], [1.6, 0.32], [1.7, 4.29], [8, 40]]);
  assert.deepEqual(up[79], [8, 20]);

  page.click($('start'));
  assert.deepEqual([page.loaded('down'), page.loaded('up')], [null, null], 'a new test starts without them');
});

test('a long phase: the warm-up stops at 3 s and the series keeps every second point', async () => {
  const size = (dir, ms) => (dir === 'up' ? 100 : ms < 3000 ? 1000 : ms < 6000 ? 250000 : 125000);
  const page = await start({ size }, 31);
  await page.clock.elapse(70000);
  const { series, latency, ...download } = stored(page).download;
  // 3 s to 31 s: 30 deliveries of 1 MB, then 250 of 0.5 MB.
  assert.deepEqual(download, { mbps: 44.29, bytes: 30 * 4000 + 155e6, seconds: 31 });
  assert.deepEqual(latency, loadedOf(1, 280), 'probes from the end of the warm-up at 3 s');
  assert.deepEqual(page.card('down'), { value: '44.3', sub: '155 MB in 31.0 s', state: 'done' });
  assert.deepEqual(series.map((p) => p[0]), tenths(1, 309, 2), '310 samples, thinned; the last is off the stride');
  assert.deepEqual(series.at(-1), [30.9, 40]);
});

test('a sample that falls due while the page is busy is taken late and the missed tick is dropped', async () => {
  const page = await start({}, 1);
  await until(page, () => page.card('down').state === 'active');
  await page.clock.elapse(100);
  page.clock.advance(250);  // the 200 and 300 ms ticks fall due, but the page gets to them at 350 ms
  await settle();
  await page.clock.elapse(5000);
  const times = stored(page).download.series.map((p) => p[0]);
  assert.deepEqual(times, [0.1, 0.35, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1]);
});

test('latency under load: one WebSocket echo at a time on the 100 ms grid from the end of the warm-up', async () => {
  // In a 5 s download (warm-up 1 s): an echo later than the 2 s limit, and one
  // still out when the phase ends.
  const echoDelays = [30, 150, 2500, 100, 20, ...Array(12).fill(10), 500];
  const page = await start({ echoDelays }, 5);
  const { clock, net } = page;
  await until(page, () => page.card('down').state === 'active');
  const t0 = net.requests.find((r) => r.path === '/api/download').at;
  const at = (ms) => clock.elapse(t0 + ms - clock.now());
  const phaseTimes = (list) => list.map((x) => x.at - t0);
  assert.deepEqual(phaseTimes(net.sockets), [0], 'opened as the phase starts');

  const live = [
    // phase time, latency line
    [999, null],  // the warm-up
    [1030, 'latency under load 30.0 ms · +29.0'],
    [1250, 'latency under load 150 ms · +149'],
    [3299, 'latency under load 150 ms · +149'],
    [3300, 'latency under load 150 ms · +149'],  // the time-out shows in the record only
    [3620, 'latency under load 100 ms · +99.0'],
  ];
  for (const [ms, line] of live) {
    await at(ms);
    assert.equal(page.loaded('down'), line, `at ${ms} ms`);
  }

  await at(5000);
  await until(page, () => page.card('up').state === 'active');
  const [late, next, up] = net.sockets;
  // The late echo's socket is closed at its limit and a new one carries the rest.
  assert.deepEqual([late.closedAt - t0, ...phaseTimes([next])], [3300, 3300]);
  assert.deepEqual(phaseTimes(late.sent), [1000, 1100, 1300]);
  assert.deepEqual(phaseTimes(next.sent), [3400, 3600, ...Array.from({ length: 13 }, (_, i) => 3700 + 100 * i)]);
  assert.ok([...late.sent, ...next.sent].every((m) => m.data === 'p'));
  assert.equal(next.closedAt - t0, 5000, 'closed as the phase ends, its last echo still out');
  assert.equal(up.closedAt, null);
  assert.equal(page.loaded('down'), 'latency under load 10.0 ms · +9.00');

  await clock.elapse(10000);
  const result = stored(page);
  // Samples 30, 150, 100, 20 and twelve of 10: the last in flight counts neither way.
  assert.deepEqual(result.download.latency, { median: 10, p95: 150, jitter: 17.33, samples: 16, timeouts: 1 });
  assert.deepEqual(result.upload.latency, loadedOf(1, 40));
  assert.equal(page.loaded('up'), 'latency under load 1.00 ms · +0.00');
  assert.deepEqual(net.sockets.map((ws) => ws.readyState), [3, 3, 3]);
  assert.deepEqual(net.requests.filter((r) => r.path === '/api/ping' && r.at >= t0), [], 'no HTTP probes under load');
});

test('latency under load with a slow, silent or failing socket', async () => {
  const cases = [
    // seconds, server, stored latency, line, sockets made
    // Open 50 ms after the first probe was due (at 200 ms): set-up is not timed.
    [1, { connectMs: 250 }, loadedOf(1, 8), 'latency under load 1.00 ms · +0.00', 2],
    [5, { echoDelays: Array(100).fill(Infinity) }, { median: 0, p95: 0, jitter: 0, samples: 0, timeouts: 1 },
      'latency under load: 1 time-out', 4],
    [5, { connectMs: Infinity }, { median: 0, p95: 0, jitter: 0, samples: 0, timeouts: 1 },
      'latency under load: 1 time-out', 4],
    [1, { connectMs: 'refused' }, { median: 0, p95: 0, jitter: 0, samples: 0, timeouts: 8 },
      'latency under load: 8 time-outs', 18],
    [1, { echoDelays: Array(100).fill('drop') }, { median: 0, p95: 0, jitter: 0, samples: 0, timeouts: 8 },
      'latency under load: 8 time-outs', 16],
    [1, { echoDelays: Array(100).fill(Infinity) }, undefined, null, 2],  // the only probe is still out at the end
  ];
  for (const [seconds, server, latency, line, made] of cases) {
    const page = await start(server, seconds);
    await page.clock.elapse(3 * seconds * 1000);
    const result = stored(page);
    const name = `${seconds} s ${JSON.stringify(server).slice(0, 40)}`;
    assert.deepEqual([result.download.latency, result.upload.latency], [latency, latency], name);
    assert.equal('latency' in result.download, latency !== undefined);
    assert.deepEqual([page.loaded('down'), page.loaded('up')], [line, line]);
    assert.equal(page.net.sockets.length, made, name);
    assert.ok(page.net.sockets.every((ws) => ws.readyState === 3), 'none left open');
    assert.equal(page.$('phase').textContent, 'Done');
  }
});

test('the echo socket is on the page\'s own host, wss on an https page', async () => {
  const cases = [
    // page, socket
    ['http://speed.example:8080/', 'ws://speed.example:8080/ws?mode=echo'],
    ['https://speed.example/', 'wss://speed.example/ws?mode=echo'],
    ['https://[2001:db8::1]:8443/', 'wss://[2001:db8::1]:8443/ws?mode=echo'],
  ];
  for (const [url, want] of cases) {
    const page = await start({}, 1, url);
    await page.clock.elapse(5000);
    assert.deepEqual(page.net.sockets.map((ws) => ws.url), [want, want], url);
  }
});

test('Stop ends the test at once and stores nothing', async () => {
  const size = (_, ms) => (ms < 1600 ? 1000 : 125000);
  const page = await start({ size }, 8);
  const { $, clock, net } = page;
  await until(page, () => page.card('down').state === 'active');
  await clock.elapse(1800);
  page.click($('start'));
  await settle();
  // 0.2 s after the warm-up is too short a span: the figure covers the whole phase.
  assert.deepEqual(page.card('down'), { value: '4.73', sub: '1 MB in 1.8 s', state: 'done' });
  assert.equal($('phase').textContent, 'Stopped');
  assert.equal($('bar').style.width, '0%');
  assert.equal($('start').textContent, 'Start');
  assert.ok(!$('start').classList.contains('running'));
  assert.ok(net.requests.filter((r) => r.path === '/api/download').every((r) => r.signal.aborted));
  assert.deepEqual(net.sockets.map((ws) => ws.closedAt), [clock.now()], 'the probes\' socket closed at once');
  await clock.elapse(20000);
  assert.equal(net.xhrs.length, 0, 'no upload started');
  assert.equal(net.requests.filter((r) => r.path === '/api/results').length, 0);
  assert.equal($('saved').hidden, true);
});

test('failures are shown as text and leave the page ready for another test', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const cases = [
    [{ '/api/results': () => reply(503, '') }, 'server: 503 Service Unavailable'],
    [{ '/api/results': () => reply(400, hostile + '\n') }, 'server: ' + hostile],
    [{ '/api/ping': undefined }, 'Failed to fetch'],
  ];
  for (const [routes, message] of cases) {
    const page = await start({ routes }, 1);
    const { $, window, net } = page;
    await page.clock.elapse(5000);
    assert.equal($('hint').textContent, message);
    assert.equal($('hint').children.length, 0);
    assert.equal(window.pwned, undefined);
    assert.equal($('phase').textContent, 'Failed');
    assert.equal($('bar').style.width, '0%');
    assert.equal($('saved').hidden, true);
    assert.equal($('start').textContent, 'Start');

    const pings = () => net.requests.filter((r) => r.path === '/api/ping').length;
    const before = pings();
    page.click($('start'));
    assert.equal($('hint').textContent, '');
    await settle();
    assert.ok(pings() > before, 'a new test started');
  }
});

// The scripts of the server's stored-result page, as the server writes it.
const resultScripts = [...read('apps/server/pages.cpp').matchAll(/<script src=\\"(\/[\w.]+)\\"><\/script>/g)]
  .map((m) => m[1]);

function resultPage(data) {
  const attr = data.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
  return '<!doctype html><html><head></head><body class="viewing"><main>' +
    `<section class="panel chart-panel"><canvas id="chart" data-result="${attr}"></canvas></section>` +
    '<section class="panel"><a id="open-app" href="orvalent://open?server=x">Open in the desktop app</a></section>' +
    '</main>' + resultScripts.map((src) => `<script src="${src}"></script>`).join('') + '</body></html>';
}

test('a stored result page draws its series and asks the server nothing', async () => {
  assert.deepEqual(resultScripts, ['/chart.js', '/shared.js', '/measuring.js', '/app.js']);
  const cases = [
    // data-result, series drawn (points each), unit; null: the chart is hidden
    [{ ping: { median: 5, series: [[0.5, 5]] }, download: { series: [[0.1, 5], [0.2, 6]] }, upload: { series: [[0.1, 1]] } },
      [2, 1], 'Mbps'],
    [{ ping: { median: 5, series: [[0.5, 12], [1, 13], [1.5, 11]] } }, [3], 'ms'],
    [{ download: { mbps: 5 } }, null],
    ['{not json', null],
  ];
  for (const [data, points, unit] of cases) {
    const page = await loadWebPage({
      html: resultPage(typeof data === 'string' ? data : JSON.stringify(data)),
      url: 'http://speed.example:8080/r/AbCdEf1234',
      network: link(),
    });
    const { $, net } = page;
    assert.equal($('chart').closest('section').hidden, points === null);
    if (points !== null) {
      assert.deepEqual(seriesPaths(page.ctx).map((p) => p.points.length), points);
      assert.match(axisLabels(page.ctx).values.at(-1), new RegExp(' ' + unit + '$'));
    }
    assert.equal($('open-app').getAttribute('href'), 'orvalent://open?server=x');
    assert.deepEqual(net.requests, []);
  }
});
