// Controller of the desktop window's page.
//
// The web-view shell injects window.orvalent before any page script runs:
//   orvalent.call(method, ...args)  -> Promise of the method's JSON result; it
//                                      rejects with an Error whose message is the
//                                      method's error text.
//   orvalent.on(event, handler)     -> handler(payload) for each event, in order.
//   orvalent.ready()                -> called once, after every handler is
//                                      registered; events sent before it are
//                                      queued by the shell and delivered then.
// Everything from the program or the server reaches the DOM as text only
// (textContent, input values): a server's history must never become markup.
(function () {
  'use strict';

  const bridge = window.orvalent;
  const $ = (id) => document.getElementById(id);

  function call(method, ...args) {
    try {
      return Promise.resolve(bridge.call(method, ...args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function errorText(err) {
    return err && err.message !== undefined ? String(err.message) : String(err);
  }

  // ---- formats ----

  const shared = window.orvalentShared;
  const { num, fmtMbps, fmtMs, fmtPct, fmtElapsed, setCard, setLoaded, loadedText } = shared;

  function protoName(p) {
    return p === 'ws' ? 'WebSocket' : 'HTTP';
  }

  function monitorsLatency(s) {
    return Boolean((s.ping || s.jitter) && !s.down && !s.up && !s.udp);
  }

  function platformName(platform) {
    const names = { linux: 'Linux', windows: 'Windows', darwin: 'macOS' };
    if (typeof platform !== 'string' || platform === '') return 'Windows';
    return Object.prototype.hasOwnProperty.call(names, platform) ? names[platform] : platform;
  }

  // ---- elements and state ----

  const settingsPanel = document.querySelector('.settings');
  const serverBox = $('server');
  const noteBox = $('note');
  const durationBox = $('duration');
  const udpTargetBox = $('udpTarget');
  const startButton = $('start');
  const nextButton = $('next');
  const hint = $('hint');
  const phase = $('phase');
  const bar = $('bar');
  const saved = $('saved');
  const savedMsg = $('saved-msg');
  const savedLink = $('saved-link');
  const copyButton = $('copy');
  const proposal = $('proposal');
  const proposalMsg = $('proposal-msg');
  const proposalUse = $('proposal-use');
  const proposalKeep = $('proposal-keep');
  const historyPanel = $('history');
  const historyBody = $('history-body');
  const historyEmpty = $('history-empty');
  const rangeSelect = $('range');
  const exportButton = $('export');
  const exportStatus = $('export-status');
  const trendCanvas = $('trend');
  const fleetPanel = $('fleet');
  const fleetOpen = $('fleet-open');
  const fleetNearest = $('fleet-nearest');
  const fleetStatus = $('fleet-status');
  const fleetTable = $('fleet-table');
  const fleetBody = $('fleet-body');

  const cards = {
    ping: $('c-ping'),
    jitter: $('c-jitter'),
    down: $('c-down'),
    up: $('c-up'),
    udp: $('c-udp'),
  };
  const checks = {
    ping: 't-ping',
    jitter: 't-jitter',
    down: 't-down',
    up: 't-up',
    udp: 't-udp',
    unlimited: 'unlimited',
  };
  const selects = ['proto', 'streams', 'mode', 'udpRate', 'udpSize'];

  let current = null;
  let saveTimer = null;
  let copyTimer = null;
  let savedURL = '';
  let historySeq = 0;
  let idleMedian = null;  // the ping median of this test, once one was measured

  const chart = createChart($('chart'));
  const trend = createTrend(trendCanvas, $('trend-tip'), $('trend-cursor'));

  function cardFor(kind) {
    return Object.prototype.hasOwnProperty.call(cards, kind) ? cards[kind] : null;
  }

  // ---- the form ----

  function cleanDuration(value) {
    let d = Math.round(Number(value));
    if (!d) d = 10;
    return Math.min(86400, Math.max(1, d));
  }

  function readSettings() {
    const s = {
      server: serverBox.value.trim(),
      proto: $('proto').value,
      streams: Number($('streams').value),
      duration: cleanDuration(durationBox.value),
      mode: $('mode').value,
      udpRate: Number($('udpRate').value),
      udpSize: Number($('udpSize').value),
      udpTarget: udpTargetBox.value.trim(),
    };
    for (const key of Object.keys(checks)) s[key] = $(checks[key]).checked;
    return s;
  }

  function setSelect(select, value) {
    const text = String(value);
    let found = false;
    for (const option of select.options) {
      if (option.value === text) found = true;
    }
    if (!found) {
      const option = document.createElement('option');
      option.value = text;
      option.textContent = text;
      select.appendChild(option);
    }
    select.value = text;
  }

  function applySettings(s) {
    serverBox.value = s.server == null ? '' : String(s.server);
    for (const key of Object.keys(checks)) $(checks[key]).checked = s[key] === true;
    for (const key of selects) {
      if (s[key] !== undefined && s[key] !== null) setSelect($(key), s[key]);
    }
    durationBox.value = String(s.duration ? s.duration : 10);
    udpTargetBox.value = s.udpTarget == null ? '' : String(s.udpTarget);
    noteBox.value = typeof s.note === 'string' ? s.note : '';
  }

  function updateHints() {
    const s = readSettings();
    durationBox.disabled = s.unlimited;
    $('mode').disabled = !(s.down && s.up);
    $('udp-options').hidden = !s.udp;
    if (monitorsLatency(s)) {
      hint.textContent = s.unlimited
        ? 'Latency monitor: pings continuously until you press Stop.'
        : 'Latency monitor: pings continuously for the whole duration.';
    } else {
      hint.textContent = s.unlimited ? 'Unlimited: each test runs until you press Next or Stop.' : '';
    }
  }

  // ---- page operations ----

  function setPhase(text, progress) {
    shared.setPhase(phase, bar, text, progress);
  }

  // A link's server is only a proposal until the person takes it; during a
  // test it waits, and taking it waits for the end of the test.
  function propose(address) {
    if (typeof address !== 'string' || address === '') return;
    proposalMsg.textContent = 'Open with ' + address + '?';
    proposalUse.disabled = current !== null;
    proposal.hidden = false;
  }

  function closeProposal() {
    proposal.hidden = true;
    proposalMsg.textContent = '';
  }

  function setRunning(on) {
    proposalUse.disabled = on;
    fleetRunning(on);
    startButton.textContent = on ? 'Stop' : 'Start';
    startButton.classList.toggle('running', on);
    for (const el of settingsPanel.querySelectorAll('fieldset, select, input')) el.disabled = on;
    if (!on) updateHints();
  }

  function phaseOrder(s) {
    const order = [];
    if (s.down && s.up && s.mode === 'simultaneous') {
      order.push('Download + Upload');
    } else {
      if (s.down) order.push('Download');
      if (s.up) order.push('Upload');
    }
    if (s.udp) order.push('Packet loss');
    return order;
  }

  // ---- the fleet's servers ----

  // The list of the server's fleet, each server with its measured latency.
  // Names and places come from the network: text only, like the history.
  // token names the measurement whose events count; until the list arrives
  // its events are kept, since they may overtake it.
  const MAX_EARLY = 100;
  const fleet = { seq: 0, pending: false, token: null, measuring: false, rows: [], early: [], dropped: '' };

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  function hostOf(url) {
    try {
      return new URL(url).hostname;
    } catch {
      return url;
    }
  }

  function droppedText(dropped) {
    if (dropped === 0) return '';
    return ' ' + plural(dropped, 'entry', 'entries') + ' of the list ' + (dropped === 1 ? 'was' : 'were') +
      ' left out: a bad address, a repeat or past the limit.';
  }

  function fleetRow(entry, index) {
    const name = entry.name !== '' ? entry.name : hostOf(entry.url);
    const row = { url: entry.url, name, index, median: null, error: '', state: 'measuring', el: null, latency: null };
    const tr = document.createElement('tr');
    // The address under the name: narrow windows have no room for a column of it.
    const server = document.createElement('td');
    const title = document.createElement('span');
    title.className = 'fleet-name';
    title.textContent = name;
    const address = document.createElement('span');
    address.className = 'fleet-url';
    address.textContent = entry.url;
    server.append(title, address);
    const cells = [server, textCell(entry.location)];
    row.latency = textCell('');
    row.latency.className = 'fleet-latency';
    const choose = smallButton('Use', () => chooseServer(row));
    choose.setAttribute('aria-label', 'Use ' + name);
    const cell = document.createElement('td');
    cell.className = 'fleet-use';
    cell.appendChild(choose);
    tr.append(...cells, row.latency, cell);
    row.el = tr;
    row.button = choose;
    return row;
  }

  function showLatency(row) {
    const cell = row.latency;
    cell.removeAttribute('title');
    if (row.state === 'answered') {
      cell.textContent = fmtMs(row.median) + ' ms';
    } else if (row.state === 'failed') {
      cell.textContent = 'no answer';
      if (row.error !== '') cell.title = row.error;
    } else {
      cell.textContent = fleet.measuring ? 'measuring…' : 'not measured';
    }
    cell.dataset.state = row.state;
  }

  // Answered by median, then those still measuring, then those that failed;
  // the list's order within each.
  function sortedRows() {
    const rank = { answered: 0, measuring: 1, failed: 2 };
    return fleet.rows.slice().sort((a, b) => rank[a.state] - rank[b.state] ||
      (a.state === 'answered' ? a.median - b.median : 0) || a.index - b.index);
  }

  // The lowest median, the earlier of equals; null while none answered.
  function nearestRow() {
    let best = null;
    for (const row of fleet.rows) {
      if (row.state === 'answered' && (best === null || row.median < best.median)) best = row;
    }
    return best;
  }

  function renderFleet() {
    // Moving a focused row would drop the focus of a keyboard user.
    const focused = fleetBody.contains(document.activeElement) ? document.activeElement : null;
    const chosen = serverBox.value.trim();
    for (const row of sortedRows()) {
      showLatency(row);
      row.el.classList.toggle('chosen', row.url === chosen);
      row.button.disabled = current !== null;
      fleetBody.appendChild(row.el);
    }
    if (focused && document.activeElement !== focused) focused.focus();
    fleetTable.hidden = fleet.rows.length === 0;
    fleetNearest.disabled = current !== null || nearestRow() === null;
  }

  function fleetRunning(on) {
    fleetOpen.disabled = on;
    // A test stops the measurement: its probes would share the path.
    if (on && fleet.measuring) {
      fleet.measuring = false;
      fleetStatus.textContent = 'Measuring stopped for the test.';
    }
    renderFleet();
  }

  // As if typed: the field's change saves the server and loads its history.
  function chooseServer(row) {
    if (current) return;
    serverBox.value = row.url;
    serverBox.dispatchEvent(new Event('change', { bubbles: true }));
    fleetStatus.textContent = 'Server set to ' + row.name + '.';
  }

  function listServers() {
    const seq = ++fleet.seq;
    const server = serverBox.value.trim();
    Object.assign(fleet, { pending: true, token: null, measuring: false, rows: [], early: [], dropped: '' });
    fleetBody.textContent = '';
    fleetStatus.textContent = 'Asking ' + (server || 'the server') + ' for its servers…';
    renderFleet();
    call('Servers', server).then((answer) => {
      if (seq !== fleet.seq) return;
      answer = answer && typeof answer === 'object' ? answer : {};
      const entries = (Array.isArray(answer.servers) ? answer.servers : [])
        .filter((e) => e && typeof e.url === 'string' && e.url !== '')
        .map((e) => ({ url: e.url, name: typeof e.name === 'string' ? e.name : '',
          location: typeof e.location === 'string' ? e.location : '' }));
      const early = fleet.early;
      const dropped = droppedText(num(answer.dropped));
      // A test that began meanwhile stopped the measurement.
      const measuring = entries.length > 0 && current === null;
      Object.assign(fleet, { pending: false, token: answer.token, measuring, early: [], dropped });
      fleet.rows = entries.map(fleetRow);
      if (entries.length === 0) fleetStatus.textContent = 'The list names no servers.' + dropped;
      else if (!measuring) fleetStatus.textContent = 'Measuring stopped for the test.';
      else fleetStatus.textContent = 'Measuring ' + plural(entries.length, 'server', 'servers') + '…' + dropped;
      renderFleet();
      for (const e of early) fleetEvent(e.name, e.payload);
    }, (err) => {
      if (seq !== fleet.seq) return;
      Object.assign(fleet, { pending: false, early: [] });
      fleetStatus.textContent = current ? 'Listing stopped for the test.' : errorText(err);
    });
  }

  function fleetEvent(name, e) {
    if (!e || typeof e !== 'object') return;
    if (fleet.pending) {
      if (fleet.early.length < MAX_EARLY) fleet.early.push({ name, payload: e });
      return;
    }
    if (e.token !== fleet.token || !fleet.measuring) return;
    if (name === 'serversMeasured') {
      fleet.measuring = false;
      const answered = fleet.rows.filter((r) => r.state === 'answered').length;
      fleetStatus.textContent = plural(fleet.rows.length, 'server', 'servers') + ' measured' +
        (answered === 0 ? '; none answered.' : '.') + fleet.dropped;
      renderFleet();
      return;
    }
    const row = fleet.rows.find((r) => r.url === e.url);
    if (!row) return;
    const median = typeof e.median === 'number' && Number.isFinite(e.median) ? e.median : null;
    row.state = median === null ? 'failed' : 'answered';
    row.median = median;
    row.error = typeof e.error === 'string' ? e.error : '';
    renderFleet();
  }

  function openFleet() {
    fleetPanel.hidden = false;
    fleetOpen.setAttribute('aria-expanded', 'true');
    listServers();
  }

  function closeFleet() {
    fleetPanel.hidden = true;
    fleetOpen.setAttribute('aria-expanded', 'false');
    fleetOpen.focus();
  }

  // ---- a test ----

  // The page as a test of these settings begins.
  function showRun(s, phaseText) {
    current = s;
    setRunning(true);
    saved.hidden = true;
    chart.reset(s.unlimited ? 0 : s.duration, monitorsLatency(s) ? 'ms' : 'Mbps');
    idleMedian = null;
    for (const kind of Object.keys(cards)) {
      setCard(cards[kind], '–', '', s[kind] ? 'idle' : 'skipped');
      setLoaded(cards[kind], '');
    }
    setPhase(phaseText, 0);
  }

  function start() {
    const s = readSettings();
    // The note goes with this run only; the saved settings never carry it.
    const note = noteBox.value.trim();
    if (note !== '') s.note = note;
    showRun(s, 'Connecting…');
    call('Start', s).catch((err) => {
      current = null;
      setRunning(false);
      setPhase(errorText(err), 0);
    });
  }

  function showMonitor(stats, final) {
    const state = final ? 'done' : 'active';
    const lead = final ? '' : 'now ' + fmtMs(stats.now) + ' · ';
    const timeouts = num(stats.timeouts);
    const loss = timeouts === 0 ? '' : ' · ' + timeouts + ' timeout' + (timeouts > 1 ? 's' : '');
    if (current.ping) {
      const sub = lead + 'min ' + fmtMs(stats.min) + ' · p95 ' + fmtMs(stats.p95) +
        ' · max ' + fmtMs(stats.max) + (current.jitter ? '' : loss);
      setCard(cards.ping, fmtMs(stats.median), sub, state);
    }
    if (current.jitter) {
      const sub = num(stats.samples) + ' samples · ' + fmtElapsed(stats.seconds) + loss;
      setCard(cards.jitter, fmtMs(stats.jitter), sub, state);
    }
  }

  const handlers = {
    phase(p) {
      if (!current || !p) return;
      const progress = num(p.progress);
      const name = String(p.name);
      const unlimited = progress < 0;
      if (unlimited) setPhase(name + ' · ' + fmtElapsed(p.elapsed), 0);
      else setPhase(name, progress);
      const order = phaseOrder(current);
      const at = order.indexOf(name);
      nextButton.hidden = !(unlimited && at >= 0 && at < order.length - 1);
    },

    ping(p) {
      if (!current || !p) return;
      const stats = p.stats || {};
      const final = p.final === true;
      if (monitorsLatency(current)) {
        showMonitor(stats, final);
        if (!final) chart.push('ping', num(stats.elapsed), num(stats.now));
        return;
      }
      if (num(stats.samples) > 0) idleMedian = num(stats.median);
      const state = final ? 'done' : 'active';
      if (current.ping) {
        setCard(cards.ping, fmtMs(stats.median), 'min ' + fmtMs(stats.min) + ' · max ' + fmtMs(stats.max), state);
      }
      if (current.jitter && num(stats.samples) > 1) {
        setCard(cards.jitter, fmtMs(stats.jitter), num(stats.samples) + ' samples', state);
      }
    },

    connecting(p) {
      const card = p && cardFor(p.kind);
      if (!card) return;
      setCard(card, '0', 'connecting ' + num(p.n) + '/' + num(p.total), 'active');
    },

    throughput(p) {
      const card = p && cardFor(p.kind);
      if (!card) return;
      const sub = current && current.unlimited ? Math.floor(num(p.elapsed)) + ' s' : '';
      setCard(card, fmtMbps(p.mbps), sub, 'active');
      // Absent during the warm-up: the card keeps what it shows.
      if (p.latency) setLoaded(card, loadedText(p.latency, { idle: idleMedian }));
      chart.push(p.kind, num(p.elapsed), num(p.mbps));
    },

    transferDone(p) {
      const card = p && cardFor(p.kind);
      if (!card || !current) return;
      const result = p.result || {};
      const sub = current.streams + ' × ' + protoName(current.proto) + ' · ' + num(result.seconds).toFixed(1) + ' s';
      setCard(card, fmtMbps(result.mbps), sub, 'done');
      setLoaded(card, loadedText(result.latency, { idle: idleMedian }));
    },

    udp(p) {
      if (!p) return;
      const sub = num(p.sent) + ' sent · rtt ' + fmtMs(p.rtt) + ' ms · jitter ' + fmtMs(p.jitter) + ' ms';
      setCard(cards.udp, fmtPct(p.lossPct), sub, 'active');
    },

    udpDone(r) {
      if (!r) return;
      // -1: the server would not count the test; the warning says why.
      if (num(r.lossPct) < 0) {
        setCard(cards.udp, '–', 'not measured', 'done');
        return;
      }
      let sub = '';
      if (num(r.upLossPct) >= 0 && r.upLossPct != null) {
        sub = 'up ' + fmtPct(r.upLossPct) + '% · down ' + fmtPct(r.downLossPct) + '% · ';
      }
      sub += 'rtt ' + fmtMs(r.rttMedian) + ' ms · jitter ' + fmtMs(r.jitter) + ' ms';
      setCard(cards.udp, fmtPct(r.lossPct), sub, 'done');
    },

    serverLatency(e) {
      fleetEvent('serverLatency', e);
    },

    serversMeasured(e) {
      fleetEvent('serversMeasured', e);
    },

    warn(text) {
      hint.textContent = String(text);
    },

    proposal(address) {
      propose(address);
    },

    server(address) {
      const server = String(address);
      serverBox.value = server;
      renderFleet();
      hint.textContent = 'Server set to ' + server + ' from the web page. Press Start when ready.';
      loadHistory();
    },

    done(d) {
      d = d || {};
      const has = (key) => d[key] !== undefined && d[key] !== null;
      current = null;
      nextButton.hidden = true;
      setRunning(false);

      const failed = has('error');
      const stopped = !failed && has('stopped');
      if (failed) setPhase('Error: ' + d.error, 0);
      else if (stopped) setPhase('Stopped', 0);
      else setPhase('Done', 1);

      for (const card of Object.values(cards)) {
        if (card.dataset.state === 'active') card.dataset.state = 'idle';
        else if (card.dataset.state === 'idle' && !failed && !stopped) card.dataset.state = 'skipped';
      }

      if (has('url') || has('saveError')) {
        const url = has('url') ? String(d.url) : '';
        savedMsg.textContent = url ? 'Result saved:' : 'Could not save the result: ' + d.saveError;
        savedURL = url;
        savedLink.textContent = url;
        savedLink.hidden = !url;
        copyButton.hidden = !url;
        saved.hidden = false;
        loadHistory();
      }
    },
  };

  function resume(s) {
    if (!s || typeof s !== 'object' || current) return;
    applySettings(s);
    showRun(readSettings(), 'Running…');
  }

  // ---- history ----

  function localTime(created) {
    const date = new Date(created);
    return Number.isNaN(date.getTime()) ? String(created) : date.toLocaleString();
  }

  function textCell(text) {
    const cell = document.createElement('td');
    cell.textContent = text;
    return cell;
  }

  // A rate, with the phase's latency under load beside it when stored.
  function rateCell(transfer) {
    if (!transfer) return textCell('–');
    const cell = textCell(fmtMbps(transfer.mbps) + ' Mbps');
    const loaded = loadedText(transfer.latency, { brief: true });
    if (loaded !== '') {
      const span = document.createElement('span');
      span.className = 'loaded';
      span.title = 'Latency under load';
      span.textContent = ' · ' + loaded;
      cell.appendChild(span);
    }
    return cell;
  }

  function historyRow(item) {
    const tests = Array.isArray(item.tests) ? item.tests : [];
    const ping = item.ping && typeof item.ping === 'object' ? item.ping : null;
    const dash = '–';
    const setup = protoName(item.proto) + ' · ' +
      (ping && num(ping.seconds) !== 0 ? 'monitor ' + fmtElapsed(ping.seconds) : num(item.streams) + '×') +
      (item.mode === 'simultaneous' ? ' · both' : '');
    const cells = [
      localTime(item.created),
      tests.includes('ping') && ping ? fmtMs(ping.median) + ' ms' : dash,
      tests.includes('jitter') && ping ? fmtMs(ping.jitter) + ' ms' : dash,
      rateCell(item.download),
      rateCell(item.upload),
      item.udp && num(item.udp.lossPct) >= 0 ? fmtPct(item.udp.lossPct) + ' %' : dash,
      setup,
      noteCell(item),
    ];
    const row = document.createElement('tr');
    for (const cell of cells) row.appendChild(typeof cell === 'string' ? textCell(cell) : cell);
    const cell = document.createElement('td');
    const view = document.createElement('a');
    view.href = '#';
    view.textContent = 'View';
    view.addEventListener('click', (e) => {
      e.preventDefault();
      call('OpenURL', item.url).catch(() => {});
    });
    cell.appendChild(view);
    row.appendChild(cell);
    return row;
  }

  function smallButton(label, onClick) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'secondary small';
    button.textContent = label;
    button.addEventListener('click', onClick);
    return button;
  }

  // A result's note, with an edit control; the note is the person's text
  // and, like everything from the server, only ever text here.
  function noteCell(item) {
    const cell = document.createElement('td');
    cell.className = 'note';
    const note = typeof item.note === 'string' ? item.note : '';
    const text = document.createElement('span');
    text.className = 'note-text';
    text.textContent = note;
    const edit = smallButton(note === '' ? 'Add note' : 'Edit', () => editNote(cell, item));
    edit.classList.add('note-edit');
    // The visible words first, so that speech input can say what it sees.
    edit.setAttribute('aria-label', (note === '' ? 'Add note' : 'Edit') + ', result of ' + localTime(item.created));
    cell.append(text, edit);
    return cell;
  }

  function editNote(cell, item) {
    const note = typeof item.note === 'string' ? item.note : '';
    const box = document.createElement('input');
    box.type = 'text';
    box.maxLength = 200;
    box.value = note;
    box.setAttribute('aria-label', 'Note of the result of ' + localTime(item.created));
    const problem = document.createElement('span');
    problem.className = 'note-error';
    problem.setAttribute('role', 'alert');
    const send = (text) => {
      problem.textContent = '';
      for (const el of cell.querySelectorAll('input, button')) el.disabled = true;
      call('SetNote', String(item.id), text).then(() => loadHistory(), (err) => {
        for (const el of cell.querySelectorAll('input, button')) el.disabled = false;
        problem.textContent = errorText(err);
      });
    };
    const cancel = () => cell.replaceWith(noteCell(item));
    const buttons = [smallButton('Save', () => send(box.value.trim()))];
    if (note !== '') buttons.push(smallButton('Remove', () => send('')));
    buttons.push(smallButton('Cancel', cancel));
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') send(box.value.trim());
      else if (e.key === 'Escape') cancel();
    });
    cell.textContent = '';
    cell.append(box, ...buttons, problem);
    box.focus();
  }

  // The selections of the history, by the span of time they reach back.
  const RANGES = {
    day: { label: 'Last day', span: 24 * 3600 * 1000 },
    week: { label: 'Last week', span: 7 * 24 * 3600 * 1000 },
    month: { label: 'Last month', span: 30 * 24 * 3600 * 1000 },
    all: { label: 'All', span: 0 },
  };
  const HISTORY_LIMIT = 5000;
  let shownQuery = { limit: HISTORY_LIMIT };

  function selectedRange() {
    return Object.prototype.hasOwnProperty.call(RANGES, rangeSelect.value) ? RANGES[rangeSelect.value] : RANGES.all;
  }

  // The call's range, with the span it covers for the chart's time axis.
  function historyQuery(now) {
    const range = selectedRange();
    if (range.span === 0) return { query: { limit: HISTORY_LIMIT }, span: null };
    const from = now - range.span;
    return { query: { since: new Date(from).toISOString(), limit: HISTORY_LIMIT }, span: { from, to: now } };
  }

  function describeTrend(range) {
    const c = trend.counts();
    let text = 'Trend, ' + range.label.toLowerCase() + ': ' + c.results + (c.results === 1 ? ' result' : ' results');
    if (c.results > 0) {
      text += ' from ' + localTime(trend.first().created) + ' to ' + localTime(trend.last().created) +
        '; download in ' + c.download + ', upload in ' + c.upload + ', ping in ' + c.ping;
    }
    trendCanvas.setAttribute('aria-label', text + '.');
  }

  // Only the latest request may fill the table: after a server switch an
  // answer from the previous server can still arrive late.
  function loadHistory() {
    const seq = ++historySeq;
    const range = selectedRange();
    const { query, span } = historyQuery(Date.now());
    return call('History', query).then((items) => items, () => null).then((items) => {
      if (seq !== historySeq) return;
      const list = Array.isArray(items) ? items.filter((it) => it && typeof it === 'object') : [];
      shownQuery = query;
      historyBody.textContent = '';
      for (const item of list) historyBody.appendChild(historyRow(item));
      // A range without results still shows, so that another can be chosen.
      historyPanel.hidden = items === null || (list.length === 0 && range.span === 0);
      historyEmpty.hidden = list.length !== 0;
      if (historyPanel.hidden) return;
      trend.load(list, span);
      describeTrend(range);
    });
  }

  function exportHistory() {
    const format = $('export-format').value === 'json' ? 'json' : 'csv';
    exportButton.disabled = true;
    exportStatus.textContent = '';
    call('ExportHistory', format, shownQuery).then((path) => {
      // Nothing: the person cancelled the dialog.
      if (typeof path === 'string' && path !== '') exportStatus.textContent = 'Saved to ' + path;
    }, (err) => {
      exportStatus.textContent = 'Export failed: ' + errorText(err);
    }).then(() => {
      exportButton.disabled = false;
    });
  }

  // ---- wiring ----

  startButton.addEventListener('click', () => {
    if (current) call('Stop').catch(() => {});
    else start();
  });

  nextButton.addEventListener('click', () => {
    call('Next').catch(() => {});
  });

  savedLink.addEventListener('click', (e) => {
    e.preventDefault();
    call('OpenURL', savedURL).catch(() => {});
  });

  copyButton.addEventListener('click', () => {
    call('CopyText', savedURL).then(() => 'Copied', () => 'Copy failed').then((label) => {
      copyButton.textContent = label;
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => {
        copyButton.textContent = 'Copy link';
      }, 1500);
    });
  });

  proposalUse.addEventListener('click', () => {
    // The program answers with the "server" event, which fills the field.
    call('UseProposedServer').then(closeProposal, (err) => {
      hint.textContent = errorText(err);
    });
  });

  proposalKeep.addEventListener('click', () => {
    closeProposal();
    call('KeepCurrentServer').catch(() => {});
  });

  fleetOpen.addEventListener('click', () => {
    if (fleetPanel.hidden) openFleet();
    else closeFleet();
  });

  $('fleet-close').addEventListener('click', closeFleet);

  // The row of the server in the field is marked, however it got there.
  serverBox.addEventListener('change', renderFleet);

  fleetPanel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeFleet();
  });

  fleetNearest.addEventListener('click', () => {
    const row = nearestRow();
    if (row) chooseServer(row);
  });

  rangeSelect.addEventListener('change', () => {
    loadHistory();
  });

  exportButton.addEventListener('click', exportHistory);

  $('clear-history').addEventListener('click', () => {
    if (!window.confirm('Clear the history on this computer? Shared links keep working.')) return;
    call('ClearHistory').catch(() => {}).then(loadHistory);
  });

  function save() {
    return call('SaveSettings', readSettings());
  }

  settingsPanel.addEventListener('change', (e) => {
    // The note is for the next run, not a setting to keep.
    if (e.target === noteBox) return;
    if (e.target === durationBox) durationBox.value = String(cleanDuration(durationBox.value));
    updateHints();
    clearTimeout(saveTimer);
    saveTimer = null;
    if (e.target === serverBox) {
      // The history belongs to the server, so this one is saved at once.
      save().then(() => loadHistory(), () => {});
      return;
    }
    saveTimer = setTimeout(() => {
      saveTimer = null;
      save().catch(() => {});
    }, 300);
  });

  for (const name of Object.keys(handlers)) bridge.on(name, handlers[name]);
  bridge.ready();

  function init() {
    return Promise.all([call('Info'), call('Settings')]).then(([info, settings]) => {
      info = info || {};
      $('meta').textContent = platformName(info.platform) + ' client · v' + info.version;
      if (info.defaultServer) serverBox.placeholder = String(info.defaultServer);
      applySettings(settings || {});
      updateHints();
      call('ProposedServer').then(propose, () => {});
      // A page loaded again during a test (a reload, or its process ended)
      // shows the run that goes on, with Stop; its events keep coming.
      call('Running').then(resume, () => {});
      return loadHistory();
    }, () => {
      updateHints();
    });
  }

  init();
})();
