// The browser page of orvalent-server. On the start page it shows the
// server's address, links it to the desktop program and runs a short test in
// the browser (ping, download, upload over HTTP, latency under load over a
// WebSocket), storing the result. On a stored result's page (body.viewing) it
// only draws that result's chart.
// Values from the server are always set as text, never as HTML.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const shared = window.orvalentShared;
  const { round2, pingStats, loadedText } = shared;
  // Latency too is shown with the digits of a rate on this page: 12.5, 123.
  const fmt = shared.fmtMbps;

  // encodeURIComponent leaves !'()* alone; the link wants every reserved mark escaped.
  function percentEncode(s) {
    return encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  }

  function openInAppLink(server) {
    return 'orvalent://open?server=' + percentEncode(server);
  }

  function nonce() {
    return Math.floor(Math.random() * Number.MAX_SAFE_INTEGER).toString(36);
  }

  function sleep(ms, signal) {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(t);
        if (signal) signal.removeEventListener('abort', done);
        resolve();
      };
      const t = setTimeout(done, ms);
      if (signal) signal.addEventListener('abort', done, { once: true });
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
    shared.setCard($(id), value, sub, state);
  }

  function setPhase(name, fraction) {
    shared.setPhase($('phase'), $('bar'), name, fraction);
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
    for (let i = 0; i < probes && !signal.aborted; i++) {
      samples.push(await probe());
      const stats = pingStats(samples);
      setCard('c-ping', 'active', fmt(stats.median), 'min ' + fmt(stats.min) + ' · max ' + fmt(stats.max) + ' ms');
      setCard('c-jitter', 'active', fmt(stats.jitter), samples.length + ' samples');
      chart.push('ping', i + 1, samples[samples.length - 1]);
      setPhase('Ping', (i + 1) / probes);
      await sleep(30, signal);
    }
    setCard('c-ping', 'done');
    setCard('c-jitter', 'done');
    return pingStats(samples);
  }

  // ---- throughput, sampled as the engine samples it ---------------------------
  // The results go to the same store as the programs', so they are measured by
  // the same rules (times in ms of the page's clock).

  const { sampleMs, rateWindow, warmUpLimitMs, leastFinalSpanMs, seriesLimit, probeLimitMs } = window.orvalentMeasuring;

  // The page's phases always have a duration.
  function warmUpMs(durationMs) {
    return Math.min(durationMs / 5, warmUpLimitMs);
  }

  // Whole seconds plus the rest, as the engine converts its clock.
  function secondsOf(ms) {
    const whole = Math.trunc(ms / 1000);
    return whole + (ms - whole * 1000) / 1000;
  }

  function mbpsOf(bytes, spanMs) {
    return spanMs > 0 ? (bytes * 8) / secondsOf(spanMs) / 1e6 : 0;
  }

  // Every stride-th point from the first, so the last one only survives on the stride.
  function downsample(points) {
    const stride = Math.max(1, Math.ceil(points.length / seriesLimit));
    const out = [];
    for (let i = 0; i < points.length; i += stride) out.push([round2(points[i][0]), round2(points[i][1])]);
    return out;
  }

  // Latency under load is probed over a WebSocket: browsers hold about six
  // HTTP/1.1 connections per server and the streams occupy them, so an HTTP
  // probe would wait in the browser's own queue and time that, not the network.
  function echoURL() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws?mode=echo';
  }

  // A WebSocket to the server's echo, connecting at once. probe(stop, limitMs)
  // sends one message when the socket is open and resolves with the round trip
  // in ms from just before the send, so that set-up is never counted; or with
  // 'late' when no echo came within limitMs of the call, 'lost' when the
  // socket failed or closed, 'stopped' when stop came first. A late probe's
  // socket is replaced at once, since its echo would be taken for the next
  // probe's; a failed one when the next probe needs it.
  function echoChannel() {
    let socket = null;
    let waiter = null;  // the probe under way: (event type) => void
    const connect = () => {
      try {
        socket = new WebSocket(echoURL());
      } catch (e) {
        socket = null;
        return;
      }
      const ws = socket;
      const tell = (type) => () => {
        if (socket !== ws) return;
        if (type === 'close') socket = null;
        if (waiter) waiter(type);
      };
      ws.onopen = tell('open');
      ws.onmessage = tell('message');
      ws.onclose = tell('close');
    };
    const drop = () => {
      if (!socket) return;
      const ws = socket;
      socket = null;
      ws.onopen = ws.onmessage = ws.onclose = null;
      ws.close();
    };
    const probe = (stop, limitMs) => new Promise((resolve) => {
      let t0 = null;
      let timer = null;
      const finish = (outcome) => {
        clearTimeout(timer);
        stop.removeEventListener('abort', onStop);
        waiter = null;
        resolve(outcome);
      };
      const onStop = () => finish('stopped');
      const send = () => {
        t0 = performance.now();
        socket.send('p');
      };
      timer = setTimeout(() => {
        drop();
        connect();
        finish('late');
      }, limitMs);
      stop.addEventListener('abort', onStop, { once: true });
      waiter = (type) => {
        if (type === 'open') send();
        else if (type === 'close') finish('lost');
        else if (t0 !== null) finish(performance.now() - t0);
      };
      if (!socket) connect();
      if (!socket) finish('lost');
      else if (socket.readyState === WebSocket.OPEN) send();
    });
    connect();
    return { probe, close: drop };
  }

  // Latency under load: from fromMs to endMs of the phase's clock (started at
  // start), one echo at a time on the 100 ms grid, the next in the first slot
  // after the last one ended. A probe that fails or outlasts its limit went
  // unanswered; one cut off by stop counts neither way. The socket opens at
  // once, to be ready by fromMs, and closes however the phase ends.
  // update(figures) follows each probe; null at the end when none ended.
  async function probeLoaded(start, fromMs, endMs, stop, update) {
    const samples = [];
    let timeouts = 0;
    const figures = () => {
      const s = pingStats(samples);
      return { median: s.median, p95: s.p95, jitter: s.jitter, samples: s.samples, timeouts };
    };
    const channel = echoChannel();
    try {
      let next = fromMs;
      while (!stop.aborted && next < endMs) {
        const now = performance.now() - start;
        if (now < next) {
          await sleep(next - now, stop);
          continue;
        }
        const outcome = await channel.probe(stop, probeLimitMs);
        if (outcome === 'stopped') break;
        if (typeof outcome === 'number') samples.push(outcome);
        else timeouts++;
        update(figures());
        next = fromMs + (Math.floor((performance.now() - start - fromMs) / sampleMs) + 1) * sampleMs;
      }
    } finally {
      channel.close();
    }
    return samples.length + timeouts > 0 ? figures() : null;
  }

  // Reads the byte counter on a 100 ms grid from the phase start until the
  // duration has passed or the test is stopped. The final rate leaves out the
  // warm-up unless too little would remain after it. Latency under load is
  // probed meanwhile; idle is the ping median, null when none was measured.
  async function measure(name, dir, seconds, count, signal, idle) {
    const durationMs = seconds * 1000;
    const threshold = warmUpMs(durationMs);
    const start = performance.now();
    const card = $('c-' + dir);
    const showLoaded = (latency) => shared.setLoaded(card, loadedText(latency, { idle, fmt }));
    const probes = new AbortController();
    const probing = probeLoaded(start, threshold, durationMs, probes.signal, showLoaded);
    const history = [{ t: 0, b: count() }];
    const points = [];
    let marker = -1;
    let next = sampleMs;
    chart.reset(seconds, 'Mbps');
    setCard('c-' + dir, 'active');
    try {
      while (!signal.aborted) {
        const now = performance.now() - start;
        if (now < next) {
          await sleep(next - now, signal);
          continue;
        }
        const b = count();
        history.push({ t: now, b });
        const ref = history[history.length > rateWindow ? history.length - 1 - rateWindow : 0];
        const live = mbpsOf(b - ref.b, now - ref.t);
        points.push([secondsOf(now), live]);
        if (marker < 0 && now >= threshold) marker = history.length - 1;
        chart.push(dir, secondsOf(now), live);
        setCard('c-' + dir, 'active', fmt(live));
        setPhase(name, now / durationMs);
        if (now >= durationMs) break;
        // Ticks that fell due while the page was busy are dropped, not caught up.
        next = (Math.floor((performance.now() - start) / sampleMs) + 1) * sampleMs;
      }
    } finally {
      probes.abort();  // the probes' socket closes however the loop ends
    }
    const latency = await probing;
    const last = history[history.length - 1];
    let from = history[0];
    if (marker >= 0 && last.t - history[marker].t >= leastFinalSpanMs) from = history[marker];
    const result = {
      mbps: round2(mbpsOf(last.b - from.b, last.t - from.t)),
      bytes: last.b,
      seconds: round2(secondsOf(last.t)),
      series: downsample(points),
    };
    if (latency) result.latency = latency;
    setCard('c-' + dir, 'done', fmt(result.mbps),
      (result.bytes / 1e6).toFixed(0) + ' MB in ' + result.seconds.toFixed(1) + ' s');
    return result;
  }

  async function runDownload(streams, seconds, signal, idle) {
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
    const result = await measure('Download', 'down', seconds, () => bytes, signal, idle);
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

  async function runUpload(streams, seconds, signal, idle) {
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
    const result = await measure('Upload', 'up', seconds, () => bytes, signal, idle);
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
    for (const id of ['c-ping', 'c-jitter', 'c-down', 'c-up']) {
      setCard(id, 'idle', '–', '');
      shared.setLoaded($(id), '');
    }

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
      const idle = result.ping.samples > 0 ? result.ping.median : null;
      if (!ctl.signal.aborted) result.download = await runDownload(streams, seconds, ctl.signal, idle);
      if (!ctl.signal.aborted) result.upload = await runUpload(streams, seconds, ctl.signal, idle);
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
  window.orvalentPage = { openInAppLink, percentEncode };

  if (document.body.classList.contains('viewing')) showStoredResult();
  else startPage();
})();
