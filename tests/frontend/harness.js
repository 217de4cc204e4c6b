// Loads the page scripts into jsdom with a fake bridge, a fake clock and a
// 2D context that records what is drawn.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const root = path.resolve(__dirname, '..', '..');
const read = (p) => fs.readFileSync(path.join(root, p), 'utf8');

const staticDir = 'web/static';
const desktopDir = 'apps/desktop/frontend';
const pageHTML = read(path.join(desktopDir, 'index.html'));
const webHTML = read(path.join(staticDir, 'index.html'));
const chartJS = read(path.join(staticDir, 'chart.js'));

// The scripts a page names, in its order, each from the first folder that has
// it: the desktop page's root serves its own folder over the shared one.
function pageScripts(html, dirs) {
  return [...html.matchAll(/<script\b[^>]*\bsrc="\/([^"]+)"/g)].map((m) => {
    const dir = dirs.find((d) => fs.existsSync(path.join(root, d, m[1])));
    if (!dir) throw new Error('the page names /' + m[1] + ', which no folder has');
    return read(path.join(dir, m[1]));
  });
}

// A 2D context that keeps every call, with the drawing state at that moment.
function recordingContext() {
  const ctx = {
    log: [],
    font: '',
    fillStyle: '',
    strokeStyle: '',
    lineWidth: 1,
    lineJoin: 'miter',
    textAlign: 'start',
    textBaseline: 'alphabetic',
  };
  const state = () => ({
    font: ctx.font,
    fillStyle: ctx.fillStyle,
    strokeStyle: ctx.strokeStyle,
    lineWidth: ctx.lineWidth,
    lineJoin: ctx.lineJoin,
    textAlign: ctx.textAlign,
    textBaseline: ctx.textBaseline,
  });
  for (const op of ['clearRect', 'beginPath', 'moveTo', 'lineTo', 'stroke', 'fillText', 'setTransform',
    'save', 'restore', 'fillRect', 'closePath', 'scale']) {
    ctx[op] = (...args) => ctx.log.push({ op, args, ...state() });
  }
  ctx.measureText = (text) => ({ width: String(text).length * 6 });
  return ctx;
}

// The calls of the latest redraw: everything after the last clearRect.
function lastFrame(ctx) {
  let i = ctx.log.length - 1;
  while (i >= 0 && ctx.log[i].op !== 'clearRect') i--;
  return ctx.log.slice(i);
}

// Axis texts of the latest redraw, value axis bottom to top, time axis left to right.
function axisLabels(ctx) {
  const texts = lastFrame(ctx).filter((c) => c.op === 'fillText');
  return {
    values: texts.filter((c) => c.textBaseline === 'middle').map((c) => c.args[0]),
    times: texts.filter((c) => c.textBaseline === 'top').map((c) => c.args[0]),
    calls: texts,
  };
}

// Strokes of the data series in the latest redraw: colour, width and points.
function seriesPaths(ctx) {
  const frame = lastFrame(ctx);
  const paths = [];
  let points = [];
  for (const c of frame) {
    if (c.op === 'beginPath') points = [];
    else if (c.op === 'moveTo' || c.op === 'lineTo') points.push(c.args);
    else if (c.op === 'stroke') paths.push({ color: c.strokeStyle, width: c.lineWidth, join: c.lineJoin, points });
  }
  return paths.filter((p) => p.width !== 1);
}

// Timers and performance.now() of the page run on a clock the test moves.
function fakeClock(window) {
  let now = 0;
  let nextId = 0;
  const timers = new Map();
  window.setTimeout = (fn, ms) => {
    timers.set(++nextId, { at: now + Math.max(0, Number(ms) || 0), fn });
    return nextId;
  };
  window.clearTimeout = (id) => {
    timers.delete(id);
  };
  Object.defineProperty(window.performance, 'now', { value: () => now, configurable: true });
  // Runs the earliest timer due by end, at its own time; false when none is.
  const step = (end) => {
    let due = null;
    for (const [id, t] of timers) {
      if (t.at <= end && (due === null || t.at < timers.get(due).at)) due = id;
    }
    if (due === null) return false;
    const t = timers.get(due);
    timers.delete(due);
    now = t.at;
    t.fn();
    return true;
  };
  return {
    advance(ms) {
      const end = now + ms;
      while (step(end)) { /* every timer due by then */ }
      now = end;
    },
    // Like advance, but lets the page's promise chains run after each timer,
    // so work a timer starts is done before the next one is due.
    async elapse(ms) {
      const end = now + ms;
      while (step(end)) await settle();
      now = end;
      await settle();
    },
    now: () => now,
    pending: () => timers.size,
  };
}

// A bridge shaped like the shell's: call/on/ready. A responder returns the
// method's result or throws its error; it may also return a promise.
function fakeBridge(responders) {
  const bridge = {
    calls: [],
    handlers: new Map(),
    order: [],
    readyCount: 0,
    call(method, ...rawArgs) {
      // Arguments cross the bridge as JSON, as they do in the shell.
      const args = JSON.parse(JSON.stringify(rawArgs));
      bridge.calls.push({ method, args });
      bridge.order.push('call:' + method);
      const respond = responders[method];
      try {
        return Promise.resolve(respond ? respond(...args) : undefined);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    on(name, handler) {
      bridge.order.push('on:' + name);
      if (!bridge.handlers.has(name)) bridge.handlers.set(name, []);
      bridge.handlers.get(name).push(handler);
    },
    ready() {
      bridge.order.push('ready');
      bridge.readyCount++;
    },
    emit(name, payload) {
      const list = bridge.handlers.get(name) || [];
      if (list.length === 0) throw new Error('no handler for ' + name);
      for (const h of list) h(payload);
    },
    callsOf(method) {
      return bridge.calls.filter((c) => c.method === method);
    },
  };
  return bridge;
}

// Lets pending promise chains of the page run to their end.
function settle() {
  return new Promise((resolve) => setImmediate(resolve)).then(
    () => new Promise((resolve) => setImmediate(resolve)));
}

function defaultSettings() {
  return {
    server: 'http://localhost:8080',
    ping: true,
    jitter: true,
    down: true,
    up: true,
    udp: true,
    proto: 'http',
    streams: 8,
    duration: 10,
    unlimited: false,
    mode: 'sequential',
    udpRate: 50,
    udpSize: 200,
    udpTarget: '',
  };
}

// A result card's value, sub line and state.
function readCard(doc, kind) {
  const el = doc.getElementById('c-' + kind);
  return {
    value: el.querySelector('.value > span').textContent,
    sub: el.querySelector('.sub').textContent,
    state: el.dataset.state,
  };
}

// A card's latency-under-load line; null while it is hidden.
function readLoaded(doc, kind) {
  const line = doc.getElementById('c-' + kind).querySelector('.loaded');
  return line.hidden ? null : line.textContent;
}

async function loadPage(options = {}) {
  const responders = {
    Info: () => ({ version: '0.4.1-dev', defaultServer: 'http://localhost:8080', platform: 'linux' }),
    Settings: () => options.settings || defaultSettings(),
    History: () => [],
    ...options.responders,
  };
  const dom = new JSDOM(pageHTML, { runScripts: 'outside-only', url: 'https://orvalent.localhost/' });
  const { window } = dom;
  // The live chart and the history's trend each draw on a context of their own.
  const ctx = recordingContext();
  const trendCtx = recordingContext();
  window.HTMLCanvasElement.prototype.getContext = function () {
    return this.id === 'trend' ? trendCtx : ctx;
  };
  if (options.trendWidth) {
    Object.defineProperty(window.HTMLCanvasElement.prototype, 'clientWidth', {
      get() { return this.id === 'trend' ? options.trendWidth : 0; },
    });
    Object.defineProperty(window.HTMLCanvasElement.prototype, 'clientHeight', {
      get() { return this.id === 'trend' ? 300 : 0; },
    });
  }
  const clock = fakeClock(window);
  const bridge = fakeBridge(responders);
  window.orvalent = bridge;
  window.confirmAnswers = [];
  window.confirm = (text) => {
    window.confirmAnswers.push(text);
    return options.confirm !== undefined ? options.confirm : true;
  };
  for (const script of pageScripts(pageHTML, [desktopDir, staticDir])) window.eval(script);
  await settle();

  const doc = window.document;
  const $ = (id) => doc.getElementById(id);
  const card = (kind) => readCard(doc, kind);
  const loaded = (kind) => readLoaded(doc, kind);
  const change = (id, value) => {
    const el = $(id);
    if (el.type === 'checkbox') el.checked = value;
    else el.value = value;
    el.dispatchEvent(new window.Event('change', { bubbles: true }));
  };
  const click = (el) => {
    const ev = new window.MouseEvent('click', { bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    return ev;
  };
  return { dom, window, document: doc, $, bridge, clock, ctx, trendCtx, card, loaded, change, click, responders };
}

// A fetch answer. body: text, or an object sent as JSON; read, when given,
// is the reader of the streamed body.
function reply(status, body = '', read = null) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const reasons = { 200: 'OK', 201: 'Created', 400: 'Bad Request', 503: 'Service Unavailable' };
  return {
    status,
    statusText: reasons[status] || '',
    ok: status >= 200 && status < 300,
    text: async () => text,
    json: async () => JSON.parse(text),
    arrayBuffer: async () => new ArrayBuffer(text.length),
    body: { getReader: () => ({ read: read || (async () => ({ done: true, value: undefined })) }) },
  };
}

// fetch and XMLHttpRequest of the page. routes maps a path to a function of
// the request that returns (or promises) a reply or throws; a path without one
// fails as an unreachable server does. An aborted request rejects at once.
// Each request keeps the clock's time it was made at as at.
// onSend(xhr) is told of each XMLHttpRequest sent; the test drives it with
// xhr.progress(loaded) and xhr.finish(status).
function fakeNetwork(window, routes, onSend) {
  const net = { requests: [], xhrs: [] };
  const aborted = () => new window.DOMException('The operation was aborted.', 'AbortError');
  window.fetch = (url, init = {}) => {
    const u = new URL(url, window.location.href);
    const at = window.performance.now();
    const req = { path: u.pathname, method: init.method || 'GET', body: init.body, signal: init.signal, at };
    net.requests.push(req);
    return new Promise((resolve, reject) => {
      if (req.signal) {
        if (req.signal.aborted) return reject(aborted());
        req.signal.addEventListener('abort', () => reject(aborted()), { once: true });
      }
      const route = routes[req.path];
      if (!route) return reject(new TypeError('Failed to fetch'));
      Promise.resolve().then(() => route(req)).then(resolve, reject);
    });
  };
  window.XMLHttpRequest = class {
    constructor() {
      this.upload = {};
      this.status = 0;
      this.done = false;
      net.xhrs.push(this);
    }
    open(method, url) {
      this.method = method;
      this.url = url;
    }
    setRequestHeader() {}
    send(body) {
      this.body = body;
      if (onSend) onSend(this);
    }
    abort() {
      this.finish(0);
    }
    progress(loaded) {
      if (!this.done && this.upload.onprogress) this.upload.onprogress({ loaded });
    }
    finish(status) {
      if (this.done) return;
      this.done = true;
      this.status = status;
      if (this.onloadend) this.onloadend();
    }
  };
  return net;
}

// WebSocket of the page; returns the list of those made. onSocket(ws) is told
// of each one and may return a function told of each message sent on it. The
// test plays the server with ws.accept(), ws.reply(data) and ws.drop() (its
// side closing, or refusing one not yet open). Each keeps its url, at (the
// clock's time it was made), sent ({ data, at } each) and closedAt (when the
// page closed it; null until then). Events fire both on* and listeners.
function fakeSockets(window, onSocket) {
  const sockets = [];
  const now = () => window.performance.now();
  class FakeWebSocket extends window.EventTarget {
    constructor(url) {
      super();
      Object.assign(this, { url: String(url), readyState: 0, at: now(), sent: [], closedAt: null });
      this.onopen = this.onmessage = this.onerror = this.onclose = null;
      sockets.push(this);
      this.serve = (onSocket && onSocket(this)) || null;
    }
    send(data) {
      if (this.readyState === 0) throw new window.DOMException('Still in CONNECTING state.', 'InvalidStateError');
      if (this.readyState !== 1) return;
      this.sent.push({ data, at: now() });
      if (this.serve) this.serve(data);
    }
    // As a browser's: the close event follows later, after the closing handshake.
    close() {
      if (this.readyState >= 2) return;
      this.closedAt = now();
      this.readyState = 2;
      Promise.resolve().then(() => this.ended(1000));
    }
    accept() {
      if (this.readyState !== 0) return;
      this.readyState = 1;
      this.fire(new window.Event('open'));
    }
    reply(data) {
      if (this.readyState === 1) this.fire(new window.MessageEvent('message', { data }));
    }
    drop() {
      if (this.readyState === 3) return;
      if (this.readyState === 0) this.fire(new window.Event('error'));
      this.ended(1006);
    }
    ended(code) {
      this.readyState = 3;
      this.fire(new window.CloseEvent('close', { code, wasClean: code === 1000 }));
    }
    fire(event) {
      const handler = this['on' + event.type];
      if (handler) handler.call(this, event);
      this.dispatchEvent(event);
    }
  }
  Object.assign(FakeWebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket = FakeWebSocket;
  return sockets;
}

// The server's browser page (or, with html, another page of it) at url.
// network(window) gives the routes and onSend of fakeNetwork and the onSocket
// of fakeSockets; net.sockets lists the page's WebSockets.
async function loadWebPage({ html = webHTML, url = 'http://speed.example:8080/', network = () => ({}) } = {}) {
  const dom = new JSDOM(html, { runScripts: 'outside-only', url });
  const { window } = dom;
  const ctx = recordingContext();
  window.HTMLCanvasElement.prototype.getContext = () => ctx;
  const clock = fakeClock(window);
  const { routes = {}, onSend, onSocket } = network(window);
  const net = fakeNetwork(window, routes, onSend);
  net.sockets = fakeSockets(window, onSocket);
  for (const script of pageScripts(html, [staticDir])) window.eval(script);
  await settle();

  const doc = window.document;
  const $ = (id) => doc.getElementById(id);
  const card = (kind) => readCard(doc, kind);
  const loaded = (kind) => readLoaded(doc, kind);
  const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true }));
  return { window, document: doc, $, clock, ctx, net, card, loaded, click };
}

function loadChart({ width = 300, height = 220, ratio, css = '' } = {}) {
  const dom = new JSDOM(`<!doctype html><style id="tokens">${css}</style><canvas id="chart"></canvas>`,
    { runScripts: 'outside-only' });
  const { window } = dom;
  const ctx = recordingContext();
  const canvas = window.document.getElementById('chart');
  canvas.getContext = () => ctx;
  const size = { width, height };
  Object.defineProperty(canvas, 'clientWidth', { get: () => size.width });
  Object.defineProperty(canvas, 'clientHeight', { get: () => size.height });
  if (ratio !== undefined) window.devicePixelRatio = ratio;
  const media = [];
  window.matchMedia = (query) => ({
    matches: false,
    media: query,
    addEventListener: (type, fn) => media.push({ query, type, fn }),
  });
  window.eval(chartJS);
  const chart = window.createChart(canvas);
  return { window, canvas, ctx, chart, size, media, createChart: window.createChart };
}

module.exports = {
  loadPage, loadWebPage, loadChart, settle, reply, read, defaultSettings, axisLabels, seriesPaths, lastFrame,
  pageHTML, webHTML,
};
