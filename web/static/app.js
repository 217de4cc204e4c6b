// The browser page of orvalent-server. On the start page it shows the
// server's address, links it to the desktop program and runs a short test in
// the browser (ping, download, upload over HTTP), storing the result. On a
// stored result's page (body.viewing) it only draws that result's chart.
// Values from the server are always set as text, never as HTML.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  // encodeURIComponent leaves !'()* alone; the link wants every reserved mark escaped.
  function percentEncode(s) {
    return encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  }

  function openInAppLink(server) {
    return 'orvalent://open?server=' + percentEncode(server);
  }

  function round2(v) {
    return Math.sign(v) * Math.round(Math.abs(v) * 100) / 100;
  }

  function fmt(v) {
    if (v >= 100) return v.toFixed(0);
    if (v >= 10) return v.toFixed(1);
    return v.toFixed(2);
  }

  function nonce() {
    return Math.floor(Math.random() * Number.MAX_SAFE_INTEGER).toString(36);
  }

  function sleep(ms, signal) {
    return new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      if (signal) signal.addEventListener('abort', () => { clearTimeout(t); resolve(); }, { once: true });
    });
  }

  // ---- a stored result ------------------------------------------------------

  function showStoredResult() {
    const canvas = $('chart');
    if (!canvas || typeof createChart !== 'function') return;
    let result = null;
    try {
      result = JSON.parse(canvas.dataset.result || 'null');
    } catch (e) {
      result = null;
    }
    const series = {};
    if (result && result.download && result.download.series) series.down = result.download.series;
    if (result && result.upload && result.upload.series) series.up = result.upload.series;
    let unit = 'Mbps';
    if (Object.keys(series).length === 0 && result && result.ping && result.ping.series) {
      series.ping = result.ping.series;
      unit = 'ms';
    }
    if (Object.keys(series).length === 0) {
      canvas.closest('section').hidden = true;
      return;
    }
    createChart(canvas).load(series, 0, unit);
  }

  // ---- the start page ---------------------------------------------------------

  const server = location.origin;
  let chart = null;
  let running = null;  // the AbortController of the test under way

  function showServer() {
    const a = $('server-address');
    a.href = server + '/';
    a.textContent = server;
    $('open-app').href = openInAppLink(server);
    fetch('/api/info', { cache: 'no-store' })
      .then((r) => r.json())
      .then((info) => {
        $('meta').textContent = 'Server v' + String(info.version || '');
        let details = ' · host ' + String(info.hostname || '') + ' · your address ' + String(info.clientIp || '');
        if (info.udpPort) details += ' · packet-loss test on UDP port ' + Number(info.udpPort) + ' in the desktop app';
        $('server-info').textContent = details;
      })
      .catch(() => {});
  }

  function setCard(id, state, value, sub) {
    const c = $(id);
    c.dataset.state = state;
    if (value !== undefined) c.querySelector('.value > span').textContent = value;
    if (sub !== undefined) c.querySelector('.sub').textContent = sub;
  }

  function setPhase(name, fraction) {
    $('phase').textContent = name;
    $('bar').style.width = Math.max(0, Math.min(1, fraction)) * 100 + '%';
  }

  function pingStats(samples) {
    const sorted = samples.slice().sort((a, b) => a - b);
    let jitter = 0;
    for (let i = 1; i < samples.length; i++) jitter += Math.abs(samples[i] - samples[i - 1]);
    if (samples.length > 1) jitter /= samples.length - 1;
    return {
      median: round2(sorted[Math.floor(sorted.length / 2)]),
      min: round2(sorted[0]),
      max: round2(sorted[sorted.length - 1]),
      jitter: round2(jitter),
      samples: samples.length,
    };
  }

  async function runPing(signal) {
    const probes = 20;
    const probe = async () => {
      const t0 = performance.now();
      const r = await fetch('/api/ping?r=' + nonce(), { cache: 'no-store', signal });
      await r.arrayBuffer();
      return performance.now() - t0;
    };
    setCard('c-ping', 'active');
    setCard('c-jitter', 'active');
    chart.reset(0, 'ms');
    await probe();  // opens the connection the measured probes reuse
    const samples = [];
    let stats = null;
    for (let i = 0; i < probes && !signal.aborted; i++) {
      samples.push(await probe());
      stats = pingStats(samples);
      setCard('c-ping', 'active', fmt(stats.median), 'min ' + fmt(stats.min) + ' · max ' + fmt(stats.max) + ' ms');
      setCard('c-jitter', 'active', fmt(stats.jitter), samples.length + ' samples');
      chart.push('ping', i + 1, samples[samples.length - 1]);
      setPhase('Ping', (i + 1) / probes);
      await sleep(30, signal);
    }
    setCard('c-ping', 'done');
    setCard('c-jitter', 'done');
    return stats;
  }

  // Samples a byte counter for the phase; the first second is warm-up and
  // does not count towards the final rate.
  async function measure(name, dir, seconds, count, signal) {
    const start = performance.now();
    const series = [];
    let prevT = 0, prevB = 0, warmT = 0, warmB = -1;
    chart.reset(seconds, 'Mbps');
    setCard('c-' + dir, 'active');
    while (!signal.aborted) {
      await sleep(250, signal);
      const t = (performance.now() - start) / 1000;
      const b = count();
      if (warmB < 0 && t >= 1) { warmT = t; warmB = b; }
      const mbps = t > prevT ? ((b - prevB) * 8) / (t - prevT) / 1e6 : 0;
      prevT = t;
      prevB = b;
      series.push([round2(t), round2(mbps)]);
      chart.push(dir, t, mbps);
      setCard('c-' + dir, 'active', fmt(mbps));
      setPhase(name, t / seconds);
      if (t >= seconds) break;
    }
    const bytes = count();
    const t = (performance.now() - start) / 1000;
    const span = warmB >= 0 && t > warmT ? t - warmT : t;
    const moved = warmB >= 0 ? bytes - warmB : bytes;
    const mbps = span > 0 ? (moved * 8) / span / 1e6 : 0;
    setCard('c-' + dir, 'done', fmt(mbps), (bytes / 1e6).toFixed(0) + ' MB in ' + t.toFixed(1) + ' s');
    return { mbps: round2(mbps), bytes, seconds: round2(t), series: series.slice(0, 600) };
  }

  async function runDownload(streams, seconds, signal) {
    let bytes = 0;
    const stop = new AbortController();
    const forward = () => stop.abort();
    signal.addEventListener('abort', forward, { once: true });
    const stream = async () => {
      while (!stop.signal.aborted) {
        try {
          const r = await fetch('/api/download?bytes=1073741824&r=' + nonce(), { cache: 'no-store', signal: stop.signal });
          const reader = r.body.getReader();
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            bytes += value.length;
          }
        } catch (e) {
          if (!stop.signal.aborted) await sleep(200, stop.signal);
        }
      }
    };
    const tasks = [];
    for (let i = 0; i < streams; i++) tasks.push(stream());
    const result = await measure('Download', 'down', seconds, () => bytes, signal);
    stop.abort();
    signal.removeEventListener('abort', forward);
    await Promise.allSettled(tasks);
    return result;
  }

  function uploadBlob() {
    const block = new Uint8Array(1 << 20);
    for (let o = 0; o < block.length; o += 65536) crypto.getRandomValues(block.subarray(o, o + 65536));
    return new Blob(new Array(16).fill(block));
  }

  async function runUpload(streams, seconds, signal) {
    let bytes = 0;
    let stopped = false;
    const open = new Set();
    const blob = uploadBlob();
    // XMLHttpRequest, because fetch reports no upload progress.
    const stream = () =>
      new Promise((resolve) => {
        const next = () => {
          if (stopped) return resolve();
          const x = new XMLHttpRequest();
          let seen = 0;
          open.add(x);
          x.upload.onprogress = (e) => {
            bytes += e.loaded - seen;
            seen = e.loaded;
          };
          x.onloadend = () => {
            open.delete(x);
            if (stopped) resolve();
            else setTimeout(next, x.status === 0 ? 200 : 0);
          };
          x.open('POST', '/api/upload?r=' + nonce());
          x.setRequestHeader('Content-Type', 'application/octet-stream');
          x.send(blob);
        };
        next();
      });
    const tasks = [];
    for (let i = 0; i < streams; i++) tasks.push(stream());
    const result = await measure('Upload', 'up', seconds, () => bytes, signal);
    stopped = true;
    open.forEach((x) => x.abort());
    await Promise.allSettled(tasks);
    return result;
  }

  async function store(result) {
    const r = await fetch('/api/results', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(result),
    });
    const text = await r.text();
    if (r.status !== 201) throw new Error('server: ' + (text.trim() || r.status + ' ' + r.statusText));
    return JSON.parse(text).id;
  }

  async function run() {
    const streams = Math.max(1, Math.min(16, parseInt($('streams').value, 10) || 4));
    const seconds = Math.max(1, Math.min(60, parseInt($('duration').value, 10) || 8));
    const ctl = new AbortController();
    running = ctl;
    const start = $('start');
    start.textContent = 'Stop';
    start.classList.add('running');
    $('hint').textContent = '';
    $('saved').hidden = true;
    for (const id of ['c-ping', 'c-jitter', 'c-down', 'c-up']) setCard(id, 'idle', '–', '');

    const result = {
      client: 'web',
      tests: ['ping', 'jitter', 'down', 'up'],
      proto: 'http',
      port: Number(location.port) || (location.protocol === 'https:' ? 443 : 80),
      streams,
      durationSec: seconds,
      mode: 'sequential',
    };
    try {
      result.ping = await runPing(ctl.signal);
      if (!ctl.signal.aborted) result.download = await runDownload(streams, seconds, ctl.signal);
      if (!ctl.signal.aborted) result.upload = await runUpload(streams, seconds, ctl.signal);
      if (ctl.signal.aborted) {
        setPhase('Stopped', 0);
      } else {
        setPhase('Done', 1);
        const id = await store(result);
        const link = $('saved-link');
        link.href = '/r/' + encodeURIComponent(id);
        link.textContent = server + '/r/' + id;
        $('saved').hidden = false;
      }
    } catch (e) {
      if (!ctl.signal.aborted) {
        $('hint').textContent = String(e && e.message ? e.message : e);
        setPhase('Failed', 0);
      }
    } finally {
      running = null;
      start.textContent = 'Start';
      start.classList.remove('running');
    }
  }

  function startPage() {
    showServer();
    chart = createChart($('chart'));
    $('start').addEventListener('click', () => {
      if (running) running.abort();
      else run();
    });
  }

  // Exposed for tests of the page.
  window.orvalentPage = { openInAppLink, percentEncode, pingStats };

  if (document.body.classList.contains('viewing')) showStoredResult();
  else startPage();
})();
