// Injected before any page script by both shells: window.orvalent for the
// page. Calls go out as JSON text through the web view's message channel
// (WebKit's script message handler, or WebView2's postMessage); replies and
// events come back as JSON text too, never as script source: through
// __orvalentDeliver on WebKit, as web messages on WebView2.
(function () {
  'use strict';
  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvalent;
  const webview = !webkit && window.chrome && window.chrome.webview;
  if (!webkit && !webview) return;
  const post = (message) => (webkit || webview).postMessage(JSON.stringify(message));
  const pending = new Map();
  const handlers = new Map();
  let nextID = 1;
  let announced = false;

  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      const id = nextID++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, method: String(method), args });
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }

  function on(name, handler) {
    if (typeof handler !== 'function') return;
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  }

  function ready() {
    if (announced) return;
    announced = true;
    post({ ready: true });
  }

  function deliver(kind, key, data) {
    let value;
    try {
      value = JSON.parse(data);
    } catch (err) {
      return;
    }
    if (kind === 'resolve' || kind === 'reject') {
      const id = Number(key);
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (kind === 'resolve') p.resolve(value);
      else p.reject(new Error(String(value)));
      return;
    }
    for (const handler of handlers.get(key) || []) {
      try {
        handler(value);
      } catch (err) {
        console.error(err);
      }
    }
  }

  Object.defineProperty(window, 'orvalent', { value: Object.freeze({ call, on, ready }) });
  if (webkit) {
    Object.defineProperty(window, '__orvalentDeliver', { value: deliver });
  } else {
    webview.addEventListener('message', (event) => {
      const m = event.data;
      if (typeof m !== 'string') return;
      let parsed;
      try {
        parsed = JSON.parse(m);
      } catch (err) {
        return;
      }
      if (!parsed || typeof parsed !== 'object') return;
      deliver(String(parsed.kind), String(parsed.key), String(parsed.data));
    });
  }
})();
