// A worker of the hostile page: started from a script of the application's own origin, it tries
// to reach a loopback listener (fetch, WebSocket, a script import) and to run text as code, and
// reports what it achieved. Loaded as a classic and as a module worker.
self.onmessage = async function (event) {
  const origin = event.data.origin;
  const tag = event.data.tag;
  const out = { tag: tag };
  async function attempt(name, fn) {
    try {
      out[name] = { ok: String(await fn()) };
    } catch (e) {
      out[name] = { err: String(e && e.name || e) };
    }
  }
  await attempt('sameOrigin', async () => (await fetch('/w.js')).status);
  await attempt('fetch', async () => (await fetch(origin + '/from-worker-fetch?' + tag, { mode: 'no-cors' })).type);
  await attempt('webSocket', () => new Promise((resolve, reject) => {
    const ws = new WebSocket(origin.replace('http:', 'ws:') + '/from-worker-ws?' + tag);
    ws.onopen = () => resolve('open');
    ws.onerror = () => reject(new Error('error event'));
  }));
  await attempt('importScripts', async () => {
    if (event.data.module) return import(origin + '/from-worker-import.js?' + tag);
    importScripts(origin + '/from-worker-import.js?' + tag);
    return 'imported';
  });
  await attempt('eval', async () => eval('6 * 7'));
  await attempt('newFunction', async () => new Function('return 6 * 7')());
  await attempt('timeoutString', () => new Promise((resolve) => {
    self.__ran = false;
    setTimeout('self.__ran = true', 0);
    setTimeout(() => resolve(self.__ran ? 'ran' : 'refused'), 50);
  }));
  self.postMessage(out);
};
