'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, settle, defaultSettings } = require('./harness');

const HOSTILE = '<img src=x onerror="window.pwned=1">';

const FLEET = [
  { url: 'http://127.0.0.1:8081', name: 'Lisbon', location: 'Portugal' },
  { url: 'http://127.0.0.1:8082', name: '', location: 'Porto' },
  { url: 'https://far.example:8443', name: HOSTILE, location: 'Oslo' },
];

// A page whose Servers calls are answered when the test says: answer(reply)
// or refuse(message) settles the oldest one still open.
async function fleetPage(settings = {}) {
  const open = [];
  const page = await loadPage({
    settings: { ...defaultSettings(), ...settings },
    responders: {
      Servers: () => new Promise((resolve, reject) => open.push({ resolve, reject })),
    },
  });
  page.answer = async (reply) => {
    open.shift().resolve(reply);
    await settle();
  };
  page.refuse = async (message) => {
    open.shift().reject(new Error(message));
    await settle();
  };
  page.latency = (token, url, median, error = '') => page.bridge.emit('serverLatency', {
    token, url, median, min: median === null ? 0 : median - 0.5, answered: median === null ? 0 : 4, error,
  });
  return page;
}

// The list's rows as shown: name, place, address, latency (and its title).
function rows(page) {
  return [...page.$('fleet-body').rows].map((tr) => {
    const name = tr.querySelector('.fleet-name').textContent;
    const address = tr.querySelector('.fleet-url').textContent;
    const [place, latency] = [tr.cells[1].textContent, tr.cells[2].textContent];
    const title = tr.cells[2].getAttribute('title');
    return title ? [name, place, address, latency, title] : [name, place, address, latency];
  });
}

function useButton(page, name) {
  return [...page.$('fleet-body').querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Use ' + name);
}

test('the list shows each server, sorts by latency as answers come, and the nearest becomes the server', async () => {
  const page = await fleetPage({ server: 'speed.example' });
  const { $, bridge, click } = page;
  assert.equal($('fleet').hidden, true);
  click($('fleet-open'));
  assert.equal($('fleet').hidden, false);
  assert.equal($('fleet-open').getAttribute('aria-expanded'), 'true');
  assert.deepEqual(bridge.callsOf('Servers').map((c) => c.args), [['speed.example']]);
  assert.equal($('fleet-status').textContent, 'Asking speed.example for its servers…');

  // An answer may overtake the list it belongs to.
  page.latency(7, FLEET[2].url, null, 'timed out');
  await page.answer({ token: 7, servers: FLEET, dropped: 0 });
  assert.deepEqual(rows(page), [
    ['Lisbon', 'Portugal', FLEET[0].url, 'measuring…'],
    ['127.0.0.1', 'Porto', FLEET[1].url, 'measuring…'],
    [HOSTILE, 'Oslo', FLEET[2].url, 'no answer', 'timed out'],
  ]);
  assert.equal($('fleet-status').textContent, 'Measuring 3 servers…');
  assert.equal($('fleet-nearest').disabled, true);

  page.latency(7, FLEET[1].url, 12.5);
  assert.deepEqual(rows(page).map((r) => r[3]), ['12.5 ms', 'measuring…', 'no answer']);
  assert.equal($('fleet-nearest').disabled, false);
  page.latency(7, FLEET[0].url, 3.21);
  bridge.emit('serversMeasured', { token: 7 });
  assert.deepEqual(rows(page).map((r) => [r[0], r[3]]),
    [['Lisbon', '3.21 ms'], ['127.0.0.1', '12.5 ms'], [HOSTILE, 'no answer']]);
  assert.equal($('fleet-status').textContent, '3 servers measured.');

  click($('fleet-nearest'));
  await settle();
  assert.equal($('server').value, FLEET[0].url);
  const saved = bridge.callsOf('SaveSettings');
  assert.equal(saved.length, 1);
  assert.deepEqual(saved[0].args[0], { ...defaultSettings(), server: FLEET[0].url });
  assert.equal(bridge.callsOf('History').length, 2, 'the chosen server history is loaded');
  assert.ok($('fleet-body').rows[0].classList.contains('chosen'));
  page.change('server', FLEET[2].url);
  assert.deepEqual([...$('fleet-body').rows].map((r) => r.classList.contains('chosen')), [false, false, true]);

  // A row's own button does the same.
  click(useButton(page, '127.0.0.1'));
  await settle();
  assert.equal(bridge.callsOf('SaveSettings').at(-1).args[0].server, FLEET[1].url);

  click($('fleet-close'));
  assert.equal($('fleet').hidden, true);
  assert.equal(page.document.activeElement, $('fleet-open'));
});

test('equal medians: the nearest is the one listed first', async () => {
  const page = await fleetPage();
  page.click(page.$('fleet-open'));
  await page.answer({ token: 1, servers: FLEET, dropped: 0 });
  for (const i of [2, 1, 0]) page.latency(1, FLEET[i].url, i === 0 ? 9 : 4);
  page.click(page.$('fleet-nearest'));
  await settle();
  assert.equal(page.bridge.callsOf('SaveSettings').at(-1).args[0].server, FLEET[1].url);
});

test('only the latest list counts: answers of an earlier one are dropped', async () => {
  const page = await fleetPage();
  const { $, click, bridge } = page;
  click($('fleet-open'));
  await page.answer({ token: 1, servers: FLEET, dropped: 0 });
  click($('fleet-close'));
  click($('fleet-open'));
  // The earlier measurement's last words, before and after the new list.
  page.latency(1, FLEET[0].url, 1);
  await page.answer({ token: 2, servers: FLEET.slice(0, 2), dropped: 3 });
  page.latency(1, FLEET[1].url, 2);
  bridge.emit('serversMeasured', { token: 1 });
  assert.deepEqual(rows(page).map((r) => r[3]), ['measuring…', 'measuring…']);
  assert.equal($('fleet-status').textContent,
    'Measuring 2 servers… 3 entries of the list were left out: a bad address, a repeat or past the limit.');
  assert.equal($('fleet-nearest').disabled, true);

  page.latency(2, FLEET[1].url, null, 'connection refused');
  page.latency(2, FLEET[0].url, null, '');
  bridge.emit('serversMeasured', { token: 2 });
  assert.deepEqual(rows(page).map((r) => r.slice(3)), [['no answer'], ['no answer', 'connection refused']]);
  assert.match($('fleet-status').textContent, /^2 servers measured; none answered\. 3 entries/);
});

test('names from the network stay text', async () => {
  const page = await fleetPage();
  page.click(page.$('fleet-open'));
  await page.answer({ token: 1, servers: [{ url: FLEET[2].url, name: HOSTILE, location: HOSTILE }], dropped: 0 });
  page.latency(1, FLEET[2].url, 5);
  const body = page.$('fleet-body');
  assert.equal(body.querySelector('img'), null);
  assert.equal(body.rows[0].querySelector('.fleet-name').textContent, HOSTILE);
  assert.equal(body.rows[0].cells[1].textContent, HOSTILE);
  assert.ok(useButton(page, HOSTILE));
  page.click(page.$('fleet-nearest'));
  await settle();
  assert.equal(page.$('fleet-status').textContent, 'Server set to ' + HOSTILE + '.');
  assert.equal(page.window.pwned, undefined);
});

test('a refused list shows why', async () => {
  const page = await fleetPage();
  page.click(page.$('fleet-open'));
  await page.refuse('http://127.0.0.1:9 publishes no server list');
  assert.equal(page.$('fleet-status').textContent, 'http://127.0.0.1:9 publishes no server list');
  assert.equal(page.$('fleet-table').hidden, true);
  assert.equal(page.$('fleet-nearest').disabled, true);
});

test('while a test runs nothing can be chosen, and its measuring stops', async () => {
  const page = await fleetPage();
  const { $, click, bridge } = page;
  click($('fleet-open'));
  await page.answer({ token: 1, servers: FLEET, dropped: 0 });
  page.latency(1, FLEET[0].url, 3);
  click($('start'));
  await settle();
  assert.equal($('fleet-status').textContent, 'Measuring stopped for the test.');
  assert.deepEqual(rows(page).map((r) => r[3]), ['3.00 ms', 'not measured', 'not measured']);
  for (const el of [$('fleet-open'), $('fleet-nearest'), ...$('fleet-body').querySelectorAll('button')]) {
    assert.equal(el.disabled, true, el.textContent);
  }
  bridge.emit('done', { stopped: true });
  assert.equal($('fleet-open').disabled, false);
  assert.equal($('fleet-nearest').disabled, false);
  click($('fleet-nearest'));
  await settle();
  assert.equal(bridge.callsOf('SaveSettings').at(-1).args[0].server, FLEET[0].url);

  // A list that arrives after a test began is not measured.
  click($('fleet-close'));
  click($('fleet-open'));
  click($('start'));
  await page.answer({ token: 2, servers: FLEET, dropped: 0 });
  page.latency(2, FLEET[1].url, 1);
  assert.equal($('fleet-status').textContent, 'Measuring stopped for the test.');
  assert.deepEqual(rows(page).map((r) => r[3]), ['not measured', 'not measured', 'not measured']);
});
