'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadChart, axisLabels, seriesPaths } = require('./harness');

const tokens = ':root { --muted: #6b7280; --grid: #eceef1; --down: #0ea5a4; --up: #8b5cf6; --ping: #ea580c; }';

test('nice maximum', () => {
  const { createChart } = loadChart();
  const cases = [
    [1, 1], [1.5, 2], [2, 2], [2.1, 2.5], [3, 5], [5.01, 10],
    [73, 100], [101, 200], [240, 250], [500, 500], [999, 1000], [1000, 1000], [1001, 2000],
  ];
  for (const [v, want] of cases) assert.equal(createChart.niceMax(v), want, `niceMax(${v})`);
});

test('time labels', () => {
  const { createChart } = loadChart();
  const cases = [
    [0, '0 s'], [2.5, '2.5 s'], [7, '7 s'], [9.96, '10 s'], [45, '45 s'], [59.4, '59 s'],
    [60, '1 min'], [90, '1.5 min'], [900, '15 min'], [3599, '60 min'],
    [3600, '1 h'], [5400, '1.5 h'], [86400, '24 h'],
  ];
  for (const [t, want] of cases) assert.equal(createChart.timeLabel(t), want, `timeLabel(${t})`);
});

test('an empty chart after a reset to 10 s shows the fixed axes', () => {
  const { chart, ctx } = loadChart({ width: 300, height: 220, css: tokens });
  chart.reset(10, 'Mbps');
  const labels = axisLabels(ctx);
  assert.deepEqual(labels.values, ['0', '0.25', '0.5', '0.75', '1 Mbps']);
  assert.deepEqual(labels.times, ['0 s', '2.5 s', '5 s', '7.5 s', '10 s']);

  const times = labels.calls.filter((c) => c.textBaseline === 'top');
  assert.deepEqual(times.map((c) => c.textAlign), ['left', 'center', 'center', 'center', 'right']);
  assert.deepEqual(times.map((c) => c.args[1]), [48, 108, 168, 228, 288]);
  assert.ok(times.every((c) => c.args[2] === 204));
  const values = labels.calls.filter((c) => c.textBaseline === 'middle');
  assert.ok(values.every((c) => c.textAlign === 'right' && c.args[1] === 40));
  assert.deepEqual(values.map((c) => c.args[2]), [198, 150.5, 103, 55.5, 8]);
  assert.ok(labels.calls.every((c) => c.fillStyle === '#6b7280' && c.font === '11px system-ui, sans-serif'));
  assert.deepEqual(seriesPaths(ctx), []);
});

test('a growing time axis spans one second until points arrive, then follows them', () => {
  const { chart, ctx } = loadChart({ css: tokens });
  chart.reset();
  assert.equal(axisLabels(ctx).times.at(-1), '1 s');
  assert.equal(axisLabels(ctx).values.at(-1), '1 Mbps');
  chart.push('down', 30, 5);
  assert.equal(axisLabels(ctx).times.at(-1), '30 s');
});

test('points set the value maximum and widen a fixed time axis', () => {
  const { chart, ctx } = loadChart({ width: 300, height: 220, css: tokens });
  chart.reset(10, 'Mbps');
  chart.push('down', 5, 50);
  chart.push('down', 7.5, 25);
  let paths = seriesPaths(ctx);
  assert.equal(paths.length, 1);
  assert.deepEqual(paths[0], { color: '#0ea5a4', width: 2, join: 'round', points: [[168, 8], [228, 103]] });
  assert.equal(axisLabels(ctx).values.at(-1), '50 Mbps');

  chart.push('up', 20, 73);
  paths = seriesPaths(ctx);
  assert.deepEqual(paths.map((p) => p.color), ['#0ea5a4', '#8b5cf6']);
  assert.deepEqual(axisLabels(ctx).values, ['0', '25', '50', '75', '100 Mbps']);
  assert.equal(axisLabels(ctx).times.at(-1), '20 s');

  chart.push('up', 20, 999);
  const top = axisLabels(ctx).calls.filter((c) => c.textBaseline === 'middle').at(-1);
  assert.equal(top.args[0], '1000 Mbps');
  assert.ok(top.textAlign === 'left' && top.args[1] === 0, 'a label wider than the margin is not cut off');

  chart.reset(10, 'ms');
  assert.deepEqual(seriesPaths(ctx), []);
  chart.push('ping', 1, 12.3);
  assert.equal(seriesPaths(ctx)[0].width, 1.5);
  assert.equal(seriesPaths(ctx)[0].color, '#ea580c');
  assert.equal(axisLabels(ctx).values.at(-1), '20 ms');
});

test('load replaces every series at once', () => {
  const { chart, ctx } = loadChart({ css: tokens });
  chart.push('down', 1, 1);
  chart.load({ up: [[0, 10], [2, 240]], ping: [{ x: 1, y: 3 }] }, 0, 'ms');
  const paths = seriesPaths(ctx);
  assert.deepEqual(paths.map((p) => [p.color, p.points.length]), [['#8b5cf6', 2], ['#ea580c', 1]]);
  assert.equal(axisLabels(ctx).values.at(-1), '250 ms');
  assert.equal(axisLabels(ctx).times.at(-1), '2 s');
});

test('the canvas follows its displayed size times the device pixel ratio', () => {
  const { window, canvas, ctx, size } = loadChart({ width: 300.4, height: 220, ratio: 2 });
  assert.equal(canvas.width, 601);
  assert.equal(canvas.height, 440);
  assert.deepEqual(ctx.log.find((c) => c.op === 'setTransform').args, [2, 0, 0, 2, 0, 0]);

  size.width = 500;
  window.devicePixelRatio = 1.5;
  window.dispatchEvent(new window.Event('resize'));
  assert.equal(canvas.width, 750);
  assert.equal(canvas.height, 330);
  assert.deepEqual(ctx.log.filter((c) => c.op === 'setTransform').at(-1).args, [1.5, 0, 0, 1.5, 0, 0]);
});

test('a change of colour scheme redraws in the new colours and keeps the points', () => {
  const { window, chart, ctx, media } = loadChart({ css: tokens });
  chart.reset(10);
  chart.push('down', 1, 5);
  chart.push('down', 2, 6);
  const before = seriesPaths(ctx)[0];

  const dark = media.filter((m) => m.query.includes('prefers-color-scheme: dark') && m.type === 'change');
  assert.equal(dark.length, 1);
  window.document.getElementById('tokens').textContent = tokens.replace('#0ea5a4', '#2dd4bf');
  dark[0].fn({ matches: true });

  const after = seriesPaths(ctx)[0];
  assert.equal(after.color, '#2dd4bf');
  assert.deepEqual(after.points, before.points);
});
