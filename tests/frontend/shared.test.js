'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { read } = require('./harness');

function load() {
  const dom = new JSDOM('<div class="card" data-state="idle"><div class="value"><span>–</span></div>' +
    '<div class="sub">old</div></div><span id="phase"></span><div id="bar"></div>', { runScripts: 'outside-only' });
  dom.window.eval(read('web/static/shared.js'));
  return { window: dom.window, shared: dom.window.orvalentShared };
}

test('number formats', () => {
  const { shared } = load();
  const cases = [
    // value, Mbps, then ms and % (the same digits)
    [0, '0.00', '0.00'],
    [9.994, '9.99', '9.99'],
    [10, '10.0', '10.0'],
    [99.94, '99.9', '99.9'],
    [123.5, '124', '123.5'],
    ['12.5', '12.5', '12.5'],
    [undefined, '0.00', '0.00'],
    ['<b>', '0.00', '0.00'],
  ];
  for (const [v, mbps, ms] of cases) {
    assert.deepEqual([shared.fmtMbps(v), shared.fmtMs(v), shared.fmtPct(v)], [mbps, ms, ms], `value ${v}`);
  }
  const elapsed = [[0, '0 s'], [59.9, '59 s'], [65, '1 min 5 s'], [3600, '1 h 0 min'], [3661, '1 h 1 min'], [null, '0 s']];
  for (const [s, want] of elapsed) assert.equal(shared.fmtElapsed(s), want, `elapsed ${s}`);
  const rounded = [[0.125, 0.13], [-0.125, -0.13], [0.005, 0.01], [2.004, 2], [7, 7]];
  for (const [v, want] of rounded) assert.equal(shared.round2(v), want, `round2(${v})`);
});

test('ping statistics', () => {
  const { shared } = load();
  const descending = Array.from({ length: 100 }, (_, i) => 100 - i);
  const cases = [
    // samples in measured order, then median, p95, p99, min, max, jitter
    [[], [0, 0, 0, 0, 0, 0]],
    [[7.456], [7.46, 7.46, 7.46, 7.46, 7.46, 0]],
    [[10, 20], [20, 20, 20, 10, 20, 10]],  // the upper middle
    [[3, 1, 2], [2, 3, 3, 1, 3, 1.5]],  // jitter in measured order, not sorted
    [descending, [51, 96, 100, 1, 100, 1]],  // percentiles at floor(q * n)
  ];
  for (const [samples, [median, p95, p99, min, max, jitter]] of cases) {
    assert.deepEqual({ ...shared.pingStats(samples) }, { median, p95, p99, min, max, jitter, samples: samples.length },
      JSON.stringify(samples));
  }
  const samples = [3, 1, 2];
  shared.pingStats(samples);
  assert.deepEqual(samples, [3, 1, 2], 'the samples keep their order');
});

test('cards and the phase line take text only', () => {
  const { window, shared } = load();
  const $ = (s) => window.document.querySelector(s);
  const card = $('.card');
  const hostile = '<img src=x onerror="window.pwned=1">';
  shared.setCard(card, hostile, undefined, 'active');
  assert.deepEqual([$('.value > span').textContent, $('.sub').textContent, card.dataset.state], [hostile, 'old', 'active']);
  shared.setCard(card, undefined, '', undefined);
  assert.deepEqual([$('.value > span').textContent, $('.sub').textContent, card.dataset.state], [hostile, '', 'active']);
  assert.equal(card.querySelectorAll('img').length, 0);

  const bars = [[0.254, '25%'], [2 / 3, '67%'], [-1, '0%'], [1.7, '100%'], [undefined, '0%']];
  for (const [progress, width] of bars) {
    shared.setPhase($('#phase'), $('#bar'), hostile, progress);
    assert.equal($('#phase').textContent, hostile);
    assert.equal($('#bar').style.width, width, `progress ${progress}`);
  }
  assert.equal(window.pwned, undefined);
});

test('latency under load texts', () => {
  const { shared } = load();
  const figures = (median, samples, timeouts) => ({ median, p95: median, jitter: 1, samples, timeouts });
  const cases = [
    // latency, options, text
    [figures(47, 98, 0), { idle: 5 }, 'latency under load 47.0 ms · +42.0'],
    [figures(47, 98, 3), { idle: 5, brief: true }, '47.0 ms'],
    [figures(9, 98, 0), { idle: 9.5 }, 'latency under load 9.00 ms · \u22120.50'],
    [figures(5.004, 98, 0), { idle: 5 }, 'latency under load 5.00 ms · +0.00'],
    [figures(120.4, 98, 2), {}, 'latency under load 120.4 ms'],
    [figures(150, 2, 0), { idle: 1, fmt: shared.fmtMbps }, 'latency under load 150 ms · +149'],
    // Nothing answered: time-outs, never "0 ms"; zeros may be left out of the JSON.
    [{ timeouts: 20 }, { idle: 5 }, 'latency under load: 20 time-outs'],
    [figures(0, 0, 1), {}, 'latency under load: 1 time-out'],
    [{ timeouts: 20 }, { brief: true }, '20 time-outs'],
    [{}, { idle: 5 }, ''],
    [undefined, { idle: 5 }, ''],
    ['<b>', {}, ''],
    [{ median: '<b>', samples: '<b>', timeouts: '<b>' }, {}, ''],
  ];
  for (const [latency, options, text] of cases) {
    assert.equal(shared.loadedText(latency, options), text, JSON.stringify([latency, options]));
  }
});
