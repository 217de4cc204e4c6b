'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, seriesPaths } = require('./harness');

const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;

// A stored result hours ago, with the figures given.
function result(id, hoursAgo, { down = 90, up = 20, ping = 12, loadedDown = 40, note } = {}) {
  const item = {
    id, created: new Date(Date.now() - hoursAgo * HOUR).toISOString(), tests: ['ping', 'jitter', 'down', 'up'],
    proto: 'http', streams: 8, ping: { median: ping, jitter: 1, samples: 20 },
    download: { mbps: down, latency: { median: loadedDown, samples: 50 } }, upload: { mbps: up },
    url: 'https://s.example/r/' + id,
  };
  if (note !== undefined) item.note = note;
  return item;
}

// The history a server keeps: the answer honours the call's since.
function store(items) {
  return (query = {}) => items.filter((it) => !query.since || Date.parse(it.created) >= Date.parse(query.since));
}

// The download panel's line: the first series the trend strokes.
function downloadLine(page) {
  return seriesPaths(page.trendCtx)[0].points;
}

function hover(page, x) {
  page.$('trend').dispatchEvent(new page.window.MouseEvent('mousemove', { clientX: x, bubbles: true }));
}

const history = [
  result('Old0000001', 20 * 24, { down: 50, note: 'before the new router' }),
  result('Week000001', 3 * 24, { down: 70 }),
  result('Day0000001', 5, { down: 95, note: 'kitchen' }),
  result('Day0000002', 1, { down: 99 }),
];

test('the trend draws each figure of the history at the results\' times, with a text alternative', async () => {
  const page = await loadPage({ trendWidth: 600, responders: { History: store(history) } });
  const paths = seriesPaths(page.trendCtx);
  // Download, upload, ping, then latency under load (download only here).
  assert.deepEqual(paths.map((p) => p.points.length), [4, 4, 4, 4]);
  const xs = downloadLine(page).map(([x]) => x);
  assert.ok(xs.every((x, i) => i === 0 || x > xs[i - 1]), 'oldest first, left to right');
  const ys = downloadLine(page).map(([, y]) => y);
  assert.ok(ys[3] < ys[2] && ys[2] < ys[1] && ys[1] < ys[0], 'a higher rate is drawn higher');
  const label = page.$('trend').getAttribute('aria-label');
  assert.match(label, /^Trend, all: 4 results from .+ to .+; download in 4, upload in 4, ping in 4\.$/);
  assert.equal(page.$('trend').getAttribute('role'), 'img');
  assert.deepEqual(page.bridge.callsOf('History')[0].args, [{ limit: 5000 }]);
});

test('the selection asks for its range and shows it in both the list and the trend', async () => {
  const page = await loadPage({ trendWidth: 600, responders: { History: store(history) } });
  const cases = [['day', 2, DAY, 'last day'], ['week', 3, 7 * DAY, 'last week'], ['month', 4, 30 * DAY, 'last month'],
    ['all', 4, 0, 'all']];
  for (const [value, count, span, words] of cases) {
    page.change('range', value);
    await settle();
    const query = page.bridge.callsOf('History').at(-1).args[0];
    assert.equal(query.limit, 5000);
    if (span === 0) {
      assert.equal(query.since, undefined);
    } else {
      assert.ok(Math.abs(Date.now() - span - Date.parse(query.since)) < 5000, value);
    }
    assert.equal(page.$('history-body').rows.length, count, value);
    assert.equal(downloadLine(page).length, count, value);
    assert.match(page.$('trend').getAttribute('aria-label'), new RegExp('^Trend, ' + words + ': ' + count + ' results'));
  }
  // An empty range keeps the panel, and the selection, in view.
  page.responders.History = () => [];
  page.change('range', 'day');
  await settle();
  assert.equal(page.$('history').hidden, false);
  assert.equal(page.$('history-empty').hidden, false);
  assert.equal(page.$('history-body').rows.length, 0);
  assert.match(page.$('trend').getAttribute('aria-label'), /^Trend, last day: 0 results\.$/);
});

test('the tooltip names the result nearest the pointer, note included, as text only', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const items = [result('A000000001', 30), result('B000000002', 20, { note: hostile }), result('C000000003', 10)];
  const page = await loadPage({ trendWidth: 600, responders: { History: store(items) } });
  const { $, window } = page;
  const xs = downloadLine(page).map(([x]) => x);
  const localDate = (t) => window.eval(`new Date(${JSON.stringify(t)}).toLocaleString()`);

  for (const [x, i] of [[xs[1] - 5, 1], [xs[0] + 3, 0], [(xs[1] + xs[2]) / 2 + 1, 2], [0, 0], [10000, 2]]) {
    hover(page, x);
    assert.equal($('trend-tip').hidden, false);
    const lines = [...$('trend-tip').children].map((el) => el.textContent);
    assert.equal(lines[0], localDate(items[i].created), `x ${x}`);
  }
  hover(page, xs[1]);
  assert.deepEqual([...$('trend-tip').children].map((el) => el.textContent),
    [localDate(items[1].created), '↓ 90.0 Mbps · ↑ 20.0 Mbps · ping 12.0 ms', 'under load ↓ 40.0 ms', hostile]);
  assert.equal($('trend-cursor').style.left, xs[1] + 'px');
  assert.equal(page.document.querySelectorAll('img').length, 0);
  assert.equal(window.pwned, undefined);

  // The keyboard walks the results; leaving hides the tooltip.
  const key = (k) => $('trend').dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true }));
  key('End');
  assert.equal($('trend-tip').firstChild.textContent, localDate(items[2].created));
  key('ArrowLeft');
  assert.equal($('trend-tip').firstChild.textContent, localDate(items[1].created));
  $('trend').dispatchEvent(new window.MouseEvent('mouseleave'));
  assert.equal($('trend-tip').hidden, true);
  assert.equal($('trend-cursor').hidden, true);
});

test('notes show in the history as text and can be changed or removed', async () => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  let refuse = null;
  const items = [result('N000000001', 2, { note: hostile }), result('N000000002', 1)];
  const page = await loadPage({
    responders: {
      History: store(items),
      SetNote: () => { if (refuse) throw new Error(refuse); },
    },
  });
  const { $, bridge, click, window } = page;
  const noteCell = (row) => $('history-body').rows[row].querySelector('td.note');
  assert.equal(noteCell(0).querySelector('.note-text').textContent, hostile);
  assert.equal(noteCell(1).querySelector('.note-text').textContent, '');
  assert.equal($('history-body').querySelectorAll('img').length, 0);

  // Changing: the box starts with the note; Save sends it trimmed, then the list is read again.
  click(noteCell(0).querySelector('.note-edit'));
  const box = noteCell(0).querySelector('input');
  assert.equal(box.value, hostile);
  assert.equal(box.maxLength, 200);
  box.value = '  new router  ';
  const before = bridge.callsOf('History').length;
  click([...noteCell(0).querySelectorAll('button')].find((b) => b.textContent === 'Save'));
  await settle();
  assert.deepEqual(bridge.callsOf('SetNote').at(-1).args, ['N000000001', 'new router']);
  assert.equal(bridge.callsOf('History').length, before + 1);

  // Removing, and a refusal shown beside the box.
  refuse = 'only the device that stored a result may change its note';
  click(noteCell(0).querySelector('.note-edit'));
  click([...noteCell(0).querySelectorAll('button')].find((b) => b.textContent === 'Remove'));
  await settle();
  assert.deepEqual(bridge.callsOf('SetNote').at(-1).args, ['N000000001', '']);
  assert.equal(noteCell(0).querySelector('[role="alert"]').textContent, refuse);
  assert.equal(noteCell(0).querySelector('input').disabled, false);

  // Cancel leaves the note as it was; a result without one offers no Remove.
  click([...noteCell(0).querySelectorAll('button')].find((b) => b.textContent === 'Cancel'));
  assert.equal(noteCell(0).querySelector('.note-text').textContent, hostile);
  click(noteCell(1).querySelector('.note-edit'));
  assert.deepEqual([...noteCell(1).querySelectorAll('button')].map((b) => b.textContent), ['Save', 'Cancel']);
  assert.equal(window.pwned, undefined);
});

test('a run carries the typed note, and the note is never saved as a setting', async () => {
  const page = await loadPage();
  const { $, bridge, change, clock, click } = page;
  assert.equal($('note').maxLength, 200);
  change('note', '  café by the station ');
  change('streams', '4');
  clock.advance(300);
  await settle();
  assert.equal(bridge.callsOf('SaveSettings').length, 1);
  assert.equal('note' in bridge.callsOf('SaveSettings')[0].args[0], false);
  click($('start'));
  assert.equal(bridge.callsOf('Start')[0].args[0].note, 'café by the station');
});

test('export saves the shown range in the chosen format and reports the outcome', async () => {
  let answer = () => '/home/me/orvalent-history.json';
  const page = await loadPage({
    responders: { History: store(history), ExportHistory: (...args) => answer(...args) },
  });
  const { $, bridge, change, click } = page;
  change('range', 'week');
  await settle();
  const shown = bridge.callsOf('History').at(-1).args[0];
  $('export-format').value = 'json';
  click($('export'));
  await settle();
  assert.deepEqual(bridge.callsOf('ExportHistory').at(-1).args, ['json', shown]);
  assert.equal($('export-status').textContent, 'Saved to /home/me/orvalent-history.json');

  const cases = [
    ['csv', () => null, ''],  // cancelled: nothing to say
    ['csv', () => { throw new Error('could not save /x.csv: Permission denied'); },
      'Export failed: could not save /x.csv: Permission denied'],
  ];
  for (const [format, reply, status] of cases) {
    answer = reply;
    $('export-format').value = format;
    click($('export'));
    assert.equal($('export').disabled, true);
    await settle();
    assert.equal(bridge.callsOf('ExportHistory').at(-1).args[0], format);
    assert.equal($('export-status').textContent, status);
    assert.equal($('export').disabled, false);
  }
});

test('a few thousand results are drawn in one frame without a node per point', async () => {
  const many = [];
  for (let i = 0; i < 3000; i++) many.push(result('M' + String(i).padStart(9, '0'), i / 4, { down: 50 + (i % 40) }));
  const page = await loadPage({ trendWidth: 800, responders: { History: () => many } });
  const trendNodes = page.document.querySelector('.trend').querySelectorAll('*').length;
  assert.equal(downloadLine(page).length, 3000);
  assert.equal(trendNodes, 3);  // the canvas, the cursor and the tooltip
  const frames = page.trendCtx.log.filter((c) => c.op === 'clearRect').length;
  hover(page, 400);
  assert.equal(page.$('trend-tip').hidden, false);
  assert.equal(page.document.querySelector('.trend').querySelectorAll('*').length - trendNodes,
    page.$('trend-tip').children.length, 'only the tooltip\'s lines are added');
  assert.equal(page.trendCtx.log.filter((c) => c.op === 'clearRect').length, frames, 'pointing redraws nothing');
});
