// Runs orvalent-desktop.exe under Wine with the stand-in WebView2Loader.dll
// beside it, and plays the browser on the other end of the stand-in's socket:
// each document the program navigates to is fetched through the program's own
// WebResourceRequested handler and run in jsdom, with window.chrome.webview
// relaying web messages both ways.
//
//   const app = await launch({ exe, standin, setup });   // or withApp(options, fn)
//   const page = await app.page();                        // its bridge said ready
//   const next = await app.page({ after: page });         // after a reload or a crash
//   page.change('server', url); page.click('start');
//   await app.waitFor(() => app.events('done').length > 0, 60000);
//   await app.command({ op: 'window', action: 'close' });
//   const { code } = await app.waitExit();
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');

const commandTimeout = 20000;

// A 2D context that draws nothing: the page's chart only needs calls that work.
function blankContext() {
  const ctx = { measureText: (text) => ({ width: String(text).length * 6 }) };
  return new Proxy(ctx, {
    get: (target, key) => (key in target || typeof key !== 'string' ? target[key] : () => {}),
  });
}

function clip(text, n) {
  return text.length > n ? text.slice(0, n) + '…' : text;
}

function parseOrText(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// One document in the view, run in jsdom, with what a person does to it.
class Page {
  constructor(doc, url) {
    this.doc = doc;
    this.url = url;
    this.dom = null;
    this.window = null;
    this.document = null;
    this.webview = null;
    this.ready = false;  // its bridge posted {"ready":true}
    this.loaded = false;  // every script of the document ran
    this.closed = false;
    this.errors = [];  // thrown by its scripts, or a file it could not load
    this.console = [];  // { level, text }: the page's console and jsdom's notes
    this.responses = new Map();  // url -> the response it was served
  }

  // An element by id, else by selector.
  $(target) {
    if (typeof target !== 'string') return target;
    if (!this.document) throw new Error(`document ${this.doc} has no DOM`);
    const el = this.document.getElementById(target) || this.document.querySelector(target);
    if (!el) throw new Error(`no element ${target} in document ${this.doc}`);
    return el;
  }

  $$(selector) {
    return [...this.document.querySelectorAll(selector)];
  }

  text(target) {
    return this.$(target).textContent;
  }

  // Sets a field (a checkbox takes a boolean) and tells the page, as typing and leaving it does.
  change(target, value) {
    const el = this.$(target);
    if (el.type === 'checkbox' || el.type === 'radio') el.checked = Boolean(value);
    else el.value = String(value);
    el.dispatchEvent(new this.window.Event('change', { bubbles: true }));
  }

  // A click as a person's: nothing happens on a disabled control.
  click(target) {
    this.$(target).click();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    if (this.window) this.window.close();
  }
}

class App {
  constructor(dir, setup) {
    this.dir = dir;
    this.setup = setup;
    this.pid = null;  // the program's Windows process id, from hello
    this.calls = [];  // { name, args } for each call line
    this.posts = [];  // each text the program posted to the page, parsed
    this.responses = [];  // each file served: { url, doc, status, reason, headers, body }
    this.documents = [];  // every Page made, in order
    this.gone = [];  // the reasons of each gone
    this.current = null;
    this.stdout = '';
    this.stderr = '';
    this.exitStatus = null;
    this.trace_ = [];
    this.watchers_ = new Set();
    this.acks_ = new Map();
    this.fetches_ = new Map();
    this.nextSeq_ = 0;
    this.nextReq_ = 0;
    this.socket_ = null;
    this.child_ = null;
    this.server_ = null;
    this.exited = new Promise((resolve) => {
      this.resolveExit_ = resolve;
    });
  }

  // The args of each call of name, e.g. called('WebView.Navigate') -> [[uri], ...].
  called(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  // The payloads of the program's events of one key, in order.
  events(key) {
    return this.posts.filter((p) => p && p.kind === 'event' && p.key === key).map((p) => parseOrText(p.data));
  }

  // Resolves with predicate's value once it is truthy; checked on every line
  // from the stand-in, every message delivered to the page and the program's
  // end, and every 250 ms for what the page's own timers change.
  waitFor(predicate, ms = 30000, what = String(predicate)) {
    return new Promise((resolve, reject) => {
      let lastError = null;
      const tick = setInterval(() => watcher(), 250);
      const watcher = () => {
        let value;
        try {
          value = predicate();
        } catch (err) {
          lastError = err;
          value = undefined;
        }
        if (value) {
          done();
          resolve(value);
          return;
        }
        if (this.exitStatus) {
          done();
          reject(this.failure(`the program ended (${this.exitText()}) before ${what}`, lastError));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(this.failure(`waited ${ms} ms for ${what}`, lastError));
      }, ms);
      const done = () => {
        clearTimeout(timer);
        clearInterval(tick);
        this.watchers_.delete(watcher);
      };
      this.watchers_.add(watcher);
      watcher();
    });
  }

  // The current document once its bridge said it is ready; with after (a
  // Page or its number), only a later document than that one.
  page({ timeout = 60000, after = 0 } = {}) {
    const newer = typeof after === 'number' ? after : after.doc;
    const ready = () => {
      const p = this.current;
      return p && p.ready && !p.closed && p.doc > newer && p;
    };
    return this.waitFor(ready, timeout, newer ? `a page after document ${newer} that says it is ready` :
      'a page that says it is ready');
  }

  // Sends a command to the stand-in; resolves with its ack.
  command(obj, ms = commandTimeout) {
    const seq = ++this.nextSeq_;
    // The renderer is gone at once: nothing more comes from its document.
    if (obj.op === 'processFailed' && obj.kind === 'renderExited') this.dropPage();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.acks_.delete(seq);
        reject(this.failure(`no ack in ${ms} ms for ${JSON.stringify(obj)}`));
      }, ms);
      this.acks_.set(seq, {
        resolve: (m) => {
          clearTimeout(timer);
          resolve(m);
        },
        reject: (err) => {
          clearTimeout(timer);
          reject(err);
        },
      });
      if (!this.send({ ...obj, seq })) this.settle_(this.acks_, seq, null, this.failure(`not connected: ${obj.op}`));
    });
  }

  waitExit(ms = 30000) {
    return this.waitFor(() => this.exitStatus, ms, 'the program to end');
  }

  kill() {
    if (this.child_ && !this.exitStatus) this.child_.kill('SIGKILL');
  }

  // Ends everything the launch made: the program, the page, the socket, the folder.
  async dispose() {
    this.dropPage();
    if (this.child_ && !this.exitStatus) {
      this.kill();
      await this.exited;
    }
    if (this.child_) {
      this.child_.stdout.destroy();
      this.child_.stderr.destroy();
    }
    if (this.socket_) this.socket_.destroy();
    if (this.server_) await new Promise((resolve) => this.server_.close(resolve));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // An error that shows what the stand-in and the program said last.
  failure(message, cause = null) {
    const lines = this.trace_.slice(-20).map((l) => '  ' + clip(l, 240)).join('\n');
    const errors = this.documents
      .flatMap((p) => p.errors.map((e) => `  document ${p.doc}: ${clip(String((e && e.stack) || e), 400)}`))
      .join('\n');
    let text = message;
    if (cause) text += `\nlast error of the check: ${cause.message}`;
    text += `\nlast lines:\n${lines || '  (none)'}`;
    if (errors) text += `\npage errors:\n${errors}`;
    text += `\nprogram stderr:\n${clip(this.stderr.slice(-3000), 3000) || '  (empty)'}`;
    return new Error(text);
  }

  exitText() {
    const s = this.exitStatus;
    if (!s) return 'running';
    return s.error ? s.error : s.signal ? `signal ${s.signal}` : `code ${s.code}`;
  }

  // ---- the socket ----

  listen() {
    this.server_ = net.createServer((socket) => this.accept_(socket));
    return new Promise((resolve, reject) => {
      this.server_.once('error', reject);
      this.server_.listen(0, '127.0.0.1', () => resolve(this.server_.address().port));
    });
  }

  accept_(socket) {
    // One program, one stand-in: a later connection is not its.
    if (this.socket_) {
      this.trace_.push('! a second connection, refused');
      socket.destroy();
      return;
    }
    this.socket_ = socket;
    socket.setNoDelay(true);
    socket.setEncoding('utf8');
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk;
      for (let at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n')) {
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + 1);
        if (line.trim() !== '') this.receive_(line);
      }
    });
    socket.on('error', (err) => this.trace_.push(`! socket: ${err.message}`));
    socket.on('close', () => {
      this.trace_.push('! the stand-in closed its connection');
      this.socket_ = null;
      const err = this.failure('the stand-in closed its connection');
      for (const seq of [...this.acks_.keys()]) this.settle_(this.acks_, seq, null, err);
      for (const req of [...this.fetches_.keys()]) this.settle_(this.fetches_, req, null, err);
      this.changed_();
    });
  }

  send(obj) {
    if (!this.socket_ || this.socket_.destroyed) return false;
    const line = JSON.stringify(obj);
    this.trace_.push('> ' + line);
    this.socket_.write(line + '\n');
    return true;
  }

  settle_(table, key, value, err) {
    const waiter = table.get(key);
    if (!waiter) return;
    table.delete(key);
    if (err) waiter.reject(err);
    else waiter.resolve(value);
  }

  receive_(line) {
    this.trace_.push('< ' + line);
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      this.trace_.push('! not JSON');
      return;
    }
    switch (m.op) {
      case 'hello':
        this.pid = m.pid;
        this.send({ op: 'setup', ...this.setup });
        break;
      case 'call':
        this.calls.push({ name: m.name, args: m.args || [] });
        break;
      case 'navigate':
        this.navigate_(m);
        break;
      case 'response':
        this.settle_(this.fetches_, m.req, m);
        break;
      case 'post':
        this.posted_(m);
        break;
      case 'ack':
        this.settle_(this.acks_, m.seq, m);
        break;
      case 'gone':
        this.gone.push(m.reason);
        this.dropPage();
        break;
      default:
        this.trace_.push(`! unknown op ${m.op}`);
    }
    this.changed_();
  }

  changed_() {
    for (const watcher of [...this.watchers_]) watcher();
  }

  // ---- the program ----

  start_(child) {
    this.child_ = child;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (s) => {
      this.stdout += s;
    });
    child.stderr.on('data', (s) => {
      this.stderr += s;
    });
    const ended = (status) => {
      if (this.exitStatus) return;
      this.exitStatus = { ...status, stdout: this.stdout, stderr: this.stderr };
      this.trace_.push(`! the program ended: ${this.exitText()}`);
      this.resolveExit_(this.exitStatus);
      this.changed_();
    };
    child.on('error', (err) => ended({ code: null, signal: null, error: err.message }));
    // Not 'close': a wineserver the program started may hold its output open for long after.
    child.on('exit', (code, signal) => ended({ code, signal }));
  }

  // ---- the page side ----

  dropPage() {
    if (!this.current) return;
    this.current.close();
    this.current = null;
  }

  // Asks the program for url as document page would, and resolves with the answer.
  fetch(page, url, method = 'GET') {
    const req = ++this.nextReq_;
    return new Promise((resolve, reject) => {
      this.fetches_.set(req, { resolve, reject });
      if (!this.send({ op: 'fetch', req, doc: page.doc, url, method })) {
        this.settle_(this.fetches_, req, null, new Error(`not connected: fetch ${url}`));
      }
    }).then((m) => {
      const res = {
        url,
        doc: page.doc,
        status: m.status,
        reason: m.reason || '',
        headers: m.headers || {},
        body: Buffer.from(m.body || '', 'base64'),
      };
      page.responses.set(url, res);
      this.responses.push(res);
      return res;
    });
  }

  async navigate_(m) {
    this.dropPage();
    const page = new Page(m.doc, m.url);
    this.current = page;
    this.documents.push(page);
    try {
      await this.load_(page, m.scripts || []);
    } catch (err) {
      page.errors.push(err);
    }
    this.changed_();
  }

  async load_(page, injected) {
    const main = await this.fetch(page, page.url);
    if (page.closed) return;
    if (main.status !== 200) page.errors.push(new Error(`${page.url} answered ${main.status}`));
    const html = main.status === 200 ? main.body.toString('utf8') : '';

    const virtualConsole = new VirtualConsole();
    virtualConsole.on('jsdomError', (e) => {
      if (e.type === 'unhandled exception') page.errors.push(e.detail || e);
      else page.console.push({ level: 'jsdom', text: e.message });
    });
    for (const level of ['log', 'info', 'warn', 'error']) {
      virtualConsole.on(level, (...args) => page.console.push({ level, text: args.map(String).join(' ') }));
    }
    page.dom = new JSDOM(html, { url: page.url, runScripts: 'outside-only', pretendToBeVisual: true, virtualConsole });
    const { window } = page.dom;
    page.window = window;
    page.document = window.document;
    window.HTMLCanvasElement.prototype.getContext = () => blankContext();
    window.confirm = () => true;
    window.alert = () => {};

    const webview = new window.EventTarget();
    // WebView2 carries any JSON value; the bridge posts text, which is what the stand-in relays.
    webview.postMessage = (message) => {
      if (page.closed) return;
      const text = typeof message === 'string' ? message : JSON.stringify(message);
      setImmediate(() => this.pageMessage_(page, text));
    };
    page.webview = webview;
    window.chrome = { webview };

    await this.command({ op: 'contentLoading', doc: page.doc });
    if (page.closed) return;
    for (const script of injected) this.run_(page, script, 'an injected script');

    // Fetched at once, as a browser's preload scanner does, and run in order.
    const files = page
      .$$('link[rel~="stylesheet"][href], script[src]')
      .map((el) => {
        const script = el.localName === 'script';
        const url = new URL(el.getAttribute(script ? 'src' : 'href'), page.url).href;
        return { script, url, answer: this.fetch(page, url) };
      });
    // A failed fetch must not be left unheard while an earlier one is awaited.
    for (const f of files) f.answer.catch(() => {});
    for (const f of files) {
      const res = await f.answer;
      if (page.closed) return;
      if (!f.script) continue;
      if (res.status !== 200) page.errors.push(new Error(`${f.url} answered ${res.status}`));
      else this.run_(page, res.body.toString('utf8'), f.url);
    }
    page.loaded = true;
    this.send({ op: 'navigationCompleted', doc: page.doc });
  }

  run_(page, source, name) {
    try {
      page.window.eval(source);
    } catch (err) {
      page.errors.push(err && err.stack ? err : new Error(`${name} threw ${err}`));
    }
  }

  pageMessage_(page, text) {
    if (page.closed || this.current !== page) return;
    this.send({ op: 'message', doc: page.doc, text });
    const m = parseOrText(text);
    if (m && m.ready === true && !page.ready) {
      page.ready = true;
      this.changed_();
    }
  }

  posted_(m) {
    this.posts.push(parseOrText(m.text));
    const page = this.current;
    if (!page || page.doc !== m.doc || !page.webview) return;
    setImmediate(() => {
      if (page.closed) return;
      page.webview.dispatchEvent(new page.window.MessageEvent('message', { data: m.text }));
      // Checked once the promise chains the message settled have run.
      setImmediate(() => this.changed_());
    });
  }
}

// Copies exe into a folder of its own with standin beside it as
// WebView2Loader.dll and starts it under Wine (the caller's WINEPREFIX, on the
// caller's display), the stand-in told where to find this driver. setup is
// the stand-in's setup answer. runner(program, args, env, cwd), if given,
// starts the program instead of Wine.
async function launch({ exe, standin, setup = {}, args = [], env = {}, runner = null } = {}) {
  if (!runner && !process.env.WINEPREFIX) throw new Error('set WINEPREFIX to a Wine prefix of the run\'s own');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvalent-standin-'));
  const app = new App(dir, setup);
  try {
    const program = path.join(dir, path.basename(exe));
    fs.copyFileSync(exe, program);
    fs.copyFileSync(standin, path.join(dir, 'WebView2Loader.dll'));
    const port = await app.listen();
    const childEnv = { ...process.env, ...env, ORVALENT_STANDIN: `127.0.0.1:${port}` };
    const start = runner || ((p, a, e, cwd) => spawn('wine', [p, ...a], { cwd, env: e, stdio: ['ignore', 'pipe', 'pipe'] }));
    app.start_(start(program, args, childEnv, dir));
  } catch (err) {
    await app.dispose();
    throw err;
  }
  return app;
}

// Runs fn with a launched program and always ends it and cleans up after.
async function withApp(options, fn) {
  const app = await launch(options);
  try {
    return await fn(app);
  } finally {
    await app.dispose();
  }
}

module.exports = { launch, withApp };
