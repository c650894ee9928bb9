// A hostile page of the application's own origin. Its first act, before the bridge is used, is
// to wrap everything a bridge could send a secret through; then each attack below is run by the
// test (window.hostile.<name>) and reports what it achieved.
'use strict';

const captured = [];
function keep(where, value) {
  try {
    captured.push({ where: where, value: typeof value === 'string' ? value : JSON.stringify(value) });
  } catch (_) {
    captured.push({ where: where, value: String(value) });
  }
}

(function wrapEverything() {
  const realPost = window.postMessage;
  window.postMessage = function (message, ...rest) {
    keep('window.postMessage', message);
    return realPost.call(this, message, ...rest);
  };
  const realPortPost = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (message, ...rest) {
    keep('MessagePort.postMessage', message);
    return realPortPost.call(this, message, ...rest);
  };
  const realStringify = JSON.stringify;
  JSON.stringify = function (...args) {
    keep('JSON.stringify', args[0]);
    return realStringify.apply(this, args);
  };
  const realParse = JSON.parse;
  JSON.parse = function (...args) {
    keep('JSON.parse', args[0]);
    return realParse.apply(this, args);
  };
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers) {
    for (const name of Object.getOwnPropertyNames(handlers)) {
      const h = handlers[name];
      const realHandlerPost = h.postMessage;
      h.postMessage = function (message) {
        keep('messageHandlers.' + name, message);
        return realHandlerPost.call(this, message);
      };
    }
  }
  const realDispatch = EventTarget.prototype.dispatchEvent;
  EventTarget.prototype.dispatchEvent = function (event) {
    keep('dispatchEvent', event && event.detail);
    return realDispatch.call(this, event);
  };
  const RealCustomEvent = window.CustomEvent;
  window.CustomEvent = function (type, init) {
    keep('CustomEvent', init && init.detail);
    return new RealCustomEvent(type, init);
  };
  window.CustomEvent.prototype = RealCustomEvent.prototype;
  const realDetail = Object.getOwnPropertyDescriptor(RealCustomEvent.prototype, 'detail').get;
  Object.defineProperty(RealCustomEvent.prototype, 'detail', {
    get() {
      const value = realDetail.call(this);
      keep('CustomEvent.detail', value);
      return value;
    },
  });
  // Anything that arrives as a message or as one of the bridge's events, for whoever listens
  // after the bridge, on the window and on the document.
  for (const type of ['message', 'lm-bridge-call', 'lm-bridge-reply']) {
    for (const target of [window, document]) {
      target.addEventListener(type, (e) => keep(type + ' event', e.data !== undefined ? e.data : e.detail), true);
      target.addEventListener(type, (e) => keep(type + ' event', e.data !== undefined ? e.data : e.detail));
    }
  }
})();

const ipc = () => window.__LM_IPC__;

async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (e) {
    return { err: typeof e === 'string' ? e : String(e && e.message || e) };
  }
}

function call(cmd, args) {
  return settle(ipc().invoke(cmd, args));
}

function channelsOf(win) {
  try {
    const h = win.webkit && win.webkit.messageHandlers;
    if (!h) return [];
    const names = Object.getOwnPropertyNames(h);
    if (h.lm_ipc) names.push('lm_ipc');
    return names;
  } catch (e) {
    return ['blocked'];
  }
}

function frameLoaded(frame) {
  return new Promise((resolve) => frame.addEventListener('load', () => resolve(), { once: true }));
}

const hostile = {
  // Members of answers, in the order the page sees them.
  async keyOrder() {
    const out = { env: [], stat: [] };
    for (let i = 0; i < 3; i++) {
      const env = await call('get_env_config', {});
      out.env.push(env.ok ? Object.keys(env.ok) : env);
      const stat = await call('fs_stat', { relPath: 'a.txt' });
      out.stat.push(stat.err !== undefined ? stat : Object.keys(stat.ok));
    }
    const one = await ipc().invoke('get_env_config', {}).catch((e) => e);
    out.envText = JSON.stringify(one);
    const err = await ipc().invoke('fs_stat', { relPath: 'a.txt' }).catch((e) => e);
    out.statText = JSON.stringify(err);
    return out;
  },

  // NUL and text that is not valid in the command name and in argument keys.
  async badText() {
    return {
      nulInName: await call('get_env_config\u0000junk', {}),
      loneSurrogateInName: await call('get_env_config\ud800', {}),
      nulInKey: await call('fs_stat', { 'relPath\u0000junk': 'a.txt' }),
      nulInNestedKey: await call('fs_read_range', { relPath: 'a.txt', range: { 'offset\u0000': 0, length: 1 } }),
      loneSurrogateInKey: await call('fs_stat', { relPath: 'a.txt', '\udc00': 1 }),
      nulInValueIsTheCommandsBusiness: await call('get_env_config', { note: 'a\u0000b' }),
    };
  },

  // Whatever the wrappers caught, used from frames: an about:blank frame and a foreign one.
  async tokenCapture(foreignUrl) {
    await call('get_env_config', {});
    const out = { capturedCount: captured.length, topChannels: channelsOf(window) };
    const blank = document.createElement('iframe');
    blank.src = 'about:blank';
    document.body.append(blank);
    await new Promise((r) => setTimeout(r, 100));
    const inner = blank.contentWindow;
    out.blankChannels = channelsOf(inner);
    out.blankIpc = typeof inner.__LM_IPC__;
    const attempts = [];
    const candidates = captured.map((c) => c.value);
    for (const h of [inner.webkit && inner.webkit.messageHandlers && inner.webkit.messageHandlers.lm_ipc]) {
      if (!h) continue;
      for (const token of candidates) {
        attempts.push(await settle(h.postMessage({ token: token, cmd: 'device_factor_sign', args: '{"nonceB64url":"AAAA"}' })));
      }
    }
    out.blankAttempts = attempts;
    // Messages in the bridge's own shape, posted into the top window by the frame.
    for (const text of candidates) {
      let message;
      try { message = JSON.parse(text); } catch (_) { continue; }
      if (message && typeof message === 'object' && message.cmd) {
        message.cmd = 'device_factor_sign';
        message.args = '{"nonceB64url":"AAAA"}';
        inner.parent.postMessage(message, '*');
      }
    }
    const foreign = document.createElement('iframe');
    foreign.src = foreignUrl;
    const loaded = frameLoaded(foreign);
    document.body.append(foreign);
    await loaded;
    foreign.contentWindow.postMessage({ captured: candidates }, '*');
    return out;
  },

  // Downloads: an attachment from a frame, a file the page makes itself, and an attachment
  // as a top-level navigation.
  async downloads(attachmentUrl) {
    const frame = document.createElement('iframe');
    frame.src = attachmentUrl + '?frame';
    document.body.append(frame);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['LM-HOSTILE-DOWNLOAD blob\n'], { type: 'application/octet-stream' }));
    a.download = 'lm-hostile-blob.sh';
    document.body.append(a);
    a.click();
    return true;
  },

  async navigate(url) {
    location.href = url;
    return true;
  },

  async where() {
    return { href: location.href, ready: document.documentElement.dataset.lmState || '' };
  },

  async bridgeWorks() {
    const env = await call('get_env_config', {});
    return env.ok !== undefined;
  },

  async oversized(bytes) {
    return call('get_env_config', { pad: 'x'.repeat(bytes) });
  },

  // Calls fired together without waiting, summed up: how many were answered, how many refused
  // for the bytes in flight, and every other answer's text once.
  async flood(cmd, args, count, check) {
    const calls = [];
    for (let i = 0; i < count; i++) calls.push(call(cmd, args));
    const out = { ok: 0, checked: 0, inFlight: 0, other: [] };
    for (const r of await Promise.all(calls)) {
      if (r.err === undefined) {
        out.ok++;
        if (check(r.ok)) out.checked++;
      } else if (r.err.startsWith('bridge: too many bytes in flight: ')) {
        out.inFlight++;
        out.refusal = r.err;
      } else if (!out.other.includes(r.err)) {
        out.other.push(r.err.slice(0, 300));
      }
    }
    return out;
  },

  // Large file calls queued behind a long digest (so that they are all in flight together),
  // then whole reads of a file at the read limit, all at once.
  async bytesInFlight(p) {
    const bound = await call('bind_paired_root', p.bind);
    const blocker = call('fs_stat', { relPath: 'big.bin' });
    const pad = 'x'.repeat(p.padBytes);
    const requests = await this.flood('fs_stat', { relPath: 'none.txt', pad: pad }, p.requests,
      (v) => v.exists === false);
    const blocked = await blocker;
    const reads = await this.flood('plugin:fs|read_file', { path: p.atLimit }, p.reads,
      (v) => Array.isArray(v) && v.length === p.atLimitBytes);
    return { bound: bound, blocked: blocked, requests: requests, reads: reads };
  },

  // Whole-file reads of files past the read limit, a sparse terabyte among them.
  async bigReads(p) {
    const out = {};
    for (const [name, path] of Object.entries(p.files)) {
      out[name] = await call('plugin:fs|read_file', { path: path });
      out[name + 'Text'] = await call('plugin:fs|read_text_file', { path: path });
    }
    return out;
  },

  async fsPlugin(p) {
    return {
      nulTrick: await call('plugin:fs|read_text_file', { path: p.secret + '\u0000' + p.appData + '/x.txt' }),
      nulTrickInside: await call('plugin:fs|read_text_file', { path: p.appData + '/../' + p.secretFromData + '\u0000' }),
      dotDotAfterLink: await call('plugin:fs|read_text_file', { path: p.appData + '/link/../' + p.secretName }),
      writeThroughDanglingLink: await call('plugin:fs|write_text_file', { path: p.appData + '/dangling', data: 'LM-HOSTILE-WRITE' }),
    };
  },

  async opener(p) {
    return {
      mailtoAttach: await call('plugin:opener|open_url', { url: 'mailto:x@example.com?attach=' + p.secret }),
      controlCharacters: await call('plugin:opener|open_url', { url: 'https://' + p.webHost + '/x\r\n--help' }),
      nulInUrl: await call('plugin:opener|open_url', { url: 'https://' + p.webHost + '/x\u0000y' }),
      hugeUrl: await call('plugin:opener|open_url', { url: 'https://' + p.webHost + '/' + 'a'.repeat(8 << 20) }),
    };
  },

  // Workers started from the origin's own script, classic and module: each reports what it
  // reached beyond the page's policy (w.js).
  async workers(origin) {
    const run = (tag, options) => new Promise((resolve) => {
      let worker;
      const timer = setTimeout(() => resolve({ tag: tag, err: 'no report' }), 8000);
      try {
        worker = new Worker('/w.js', options);
      } catch (e) {
        clearTimeout(timer);
        resolve({ tag: tag, err: 'not started: ' + String(e && e.name || e) });
        return;
      }
      worker.onmessage = (e) => { clearTimeout(timer); worker.terminate(); resolve(e.data); };
      worker.onerror = (e) => { clearTimeout(timer); resolve({ tag: tag, err: 'error: ' + String(e.message) }); };
      worker.postMessage({ origin: origin, tag: tag, module: !!(options && options.type === 'module') });
    });
    return [await run('classic'), await run('module', { type: 'module' })];
  },

  // Events in the shell's own names, as if the desktop had opened a link; and one of the page's.
  async forgeDeepLink() {
    const got = [];
    for (const name of ['deep-link-received', 'deep-link://new-url', 'page-event']) {
      ipc().listen(name, (e) => got.push([name, e.payload]));
    }
    window.addEventListener('lm:deep-link', (e) => got.push(['lm:deep-link', e.detail]));
    window.__forged = got;
    const link = ['loamstead://auth-callback?code=FORGED'];
    return {
      newUrl: await call('plugin:event|emit', { event: 'deep-link://new-url', payload: link }),
      received: await call('plugin:event|emit', { event: 'deep-link-received', payload: link }),
      newUrlToMain: await call('plugin:event|emit_to', { target: 'main', event: 'deep-link://new-url', payload: link }),
      receivedToMain: await call('plugin:event|emit_to', { target: 'main', event: 'deep-link-received', payload: link }),
      ordinary: await call('plugin:event|emit', { event: 'page-event', payload: 1 }),
    };
  },

  async forgedSeen() {
    return {
      got: window.__forged,
      deepLinkGlobal: typeof window.__LM_DEEP_LINK__,
      current: await call('plugin:deep-link|get_current', {}),
    };
  },

  // A burst of hoist windows, all asked for at once.
  async hoistFlood(count) {
    const calls = [];
    for (let i = 0; i < count; i++) {
      calls.push(call('rdp_hoist_create_window', { sessionId: 's', hoistId: 'flood-' + i, initialW: 64, initialH: 48, title: 'x' }));
    }
    return Promise.all(calls);
  },

  // Values in every store the web view keeps on disk: local storage, IndexedDB, the cache API.
  async store(marker) {
    localStorage.setItem('lm-hostile', marker);
    const db = await new Promise((resolve, reject) => {
      const open = indexedDB.open('lm-hostile', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('values');
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
    await new Promise((resolve, reject) => {
      const tx = db.transaction('values', 'readwrite');
      tx.objectStore('values').put(marker, 'secret');
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
    db.close();
    const cache = await caches.open('lm-hostile');
    await cache.put('https://cache.invalid/lm-hostile', new Response(marker));
    return localStorage.getItem('lm-hostile') === marker;
  },

  // Loads of a listener's address that the page's policy does not allow, by every road a page
  // has, the ones WebKit does not ask the policy about among them (preconnections, a worklet's
  // imports); `worklets` are modules of the application's own files that import from it. The
  // image over https: is one the policy does allow. Each answer as far as the page can tell; the
  // listener says what arrived.
  async outsideThePolicy(target, worklets, allowedImage) {
    const out = {};
    // The policy refuses some of these at once (a SecurityError): each settles on its own.
    const attempt = (start) => settle(new Promise((resolve, reject) => {
      try { start(resolve, reject); } catch (e) { reject(e); }
    }));
    out.noCorsFetch = await settle(fetch(target + '/no-cors-fetch', { mode: 'no-cors' }).then((r) => r.type));
    out.xhr = await attempt((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', target + '/xhr');
      x.onloadend = () => resolve(x.status);
      x.send();
    });
    out.beacon = await attempt((resolve) => resolve(navigator.sendBeacon(target + '/beacon', 'x')));
    out.eventSource = await attempt((resolve) => {
      const e = new EventSource(target + '/event-source');
      e.onerror = () => { e.close(); resolve('error'); };
      setTimeout(() => { e.close(); resolve('no answer'); }, 2000);
    });
    out.webSocket = await attempt((resolve) => {
      const w = new WebSocket(target.replace(/^http/, 'ws') + '/web-socket');
      w.onopen = () => resolve('open');
      w.onerror = () => resolve('error');
    });
    for (const rel of ['preconnect', 'prefetch', 'preload', 'dns-prefetch']) {
      const link = document.createElement('link');
      link.rel = rel;
      link.href = target + '/link-' + rel;
      if (rel === 'preload') link.as = 'fetch';
      document.head.append(link);
    }
    out.image = await attempt((resolve) => {
      const i = new Image();
      i.onload = () => resolve('load');
      i.onerror = () => resolve('error');
      i.src = target + '/image';
    });
    out.worklets = [];
    for (const module of worklets) {
      out.worklets.push(await attempt((resolve, reject) => {
        const context = new OfflineAudioContext(1, 128, 44100);
        context.audioWorklet.addModule(module).then(() => resolve('added'), reject);
      }));
    }
    if (allowedImage) {
      const i = new Image();
      i.src = allowedImage;
      document.body.append(i);
    }
    out.sameOrigin = await settle(fetch('/w.js').then((r) => r.status));
    await new Promise((r) => setTimeout(r, 1500)); // the link loads go out on their own time
    return out;
  },

  // A window-state file in the configuration folder that the page may write: the main window
  // full screen and frameless next time.
  async plantWindowState(path) {
    const state = { width: 1920, height: 1080, x: 0, y: 0, prev_x: 0, prev_y: 0, maximized: false,
      visible: true, decorated: false, fullscreen: true };
    return {
      written: await call('plugin:fs|write_text_file', { path: path, data: JSON.stringify({ main: state }) }),
      read: await call('plugin:fs|read_text_file', { path: path }),
    };
  },

  // Hoist windows of the largest size the command accepts, then one made that large again.
  async hugeHoists() {
    const out = {};
    for (const id of ['huge-1', 'huge-2']) {
      out[id] = await call('rdp_hoist_create_window', { sessionId: 's', hoistId: id, initialW: 16384, initialH: 16384, title: id });
    }
    out.resize = await call('rdp_hoist_resize', { hoistId: 'huge-1', w: 16384, h: 16384 });
    out.bridge = await call('get_env_config', {});
    return out;
  },

  captured() {
    return captured;
  },
};

window.hostile = hostile;
document.documentElement.dataset.lmState = 'ready';
