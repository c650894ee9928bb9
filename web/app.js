// The placeholder interface: detects the desktop bridge and shows what the native side answers.
// Each section below is filled by its own function; later features add theirs to `sections`.
const ipc = window.__LM_IPC__;

function byId(id) {
  return document.getElementById(id);
}

function describeError(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object') return JSON.stringify(err);
  return String(err);
}

async function showEnvironment() {
  const list = byId('env');
  try {
    const env = await ipc.invoke('get_env_config', {});
    list.replaceChildren();
    for (const key of Object.keys(env)) {
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.textContent = String(env[key]);
      list.append(dt, dd);
    }
    window.__LM_ENV__ = env;
  } catch (err) {
    list.replaceChildren();
    const dd = document.createElement('dd');
    setStatus(dd, 'get_env_config failed: ' + describeError(err), false);
    list.append(dd);
  }
}

// An answer with its status in a word ("OK" or "Error") as well as in colour.
function setStatus(el, text, ok) {
  const word = document.createElement('span');
  word.className = 'status';
  word.textContent = ok ? 'OK' : 'Error';
  el.replaceChildren(word, document.createTextNode(' ' + text));
  el.className = ok ? 'ok' : 'error';
  el.dataset.status = ok ? 'ok' : 'error';
}

function showText(id, text, ok) {
  setStatus(byId(id), text, ok);
}

async function showDeviceFactor() {
  try {
    let record = await ipc.invoke('device_factor_public_key', {});
    if (typeof record === 'string') record = JSON.parse(record);
    const kind = record.hardwareBacked ? 'hardware-backed (TPM)' : 'software key';
    showText('device-factor', kind + ', installation fingerprint ' + record.fingerprint, true);
  } catch (err) {
    showText('device-factor', 'unavailable: ' + describeError(err), false);
  }
}

async function showPairedFolder() {
  try {
    await ipc.invoke('fs_stat', { relPath: '' });
    showText('paired-folder', 'a folder is bound', true);
  } catch (err) {
    const text = describeError(err);
    if (text.includes('no paired root bound')) {
      showText('paired-folder', 'no folder bound', true);
    } else {
      showText('paired-folder', 'bound, but its root cannot be read: ' + text, false);
    }
  }
}

// Deep links: the one the program was started with, then every one that arrives (a second
// launch sends the event; an opened link also runs the page script that sets __LM_DEEP_LINK__).
const receivedLinks = [];

function showLinks() {
  const list = byId('deep-links');
  list.replaceChildren();
  if (receivedLinks.length === 0) {
    const li = document.createElement('li');
    li.textContent = 'none received';
    list.append(li);
    return;
  }
  for (const entry of receivedLinks) {
    const li = document.createElement('li');
    li.textContent = entry.how + ': ' + entry.link;
    list.append(li);
  }
}

function addLinks(how, links) {
  if (!Array.isArray(links)) return;
  for (const link of links) receivedLinks.push({ how: how, link: String(link) });
  window.__LM_RECEIVED_LINKS__ = receivedLinks.slice();
  showLinks();
}

async function showDeepLinks() {
  ipc.listen('deep-link-received', (event) => addLinks('received', event.payload));
  window.addEventListener('lm:deep-link', (event) => addLinks('opened', event.detail));
  try {
    const current = await ipc.invoke('plugin:deep-link|get_current', {});
    if (current) addLinks('started with', current);
  } catch (err) {
    showText('deep-links', 'get_current failed: ' + describeError(err), false);
  }
}

// What the desktop program tells the user about how it runs (its web content sandbox off, for
// one): shown once, under the bridge's state.
function showShellNotices() {
  const notices = window.__LM_SHELL_NOTICES__;
  if (!Array.isArray(notices) || notices.length === 0) return;
  const list = byId('shell-notices');
  list.replaceChildren();
  for (const text of notices) {
    const li = document.createElement('li');
    li.textContent = String(text);
    list.append(li);
  }
  list.hidden = false;
}

const sections = [showEnvironment, showDeviceFactor, showPairedFolder, showDeepLinks];

async function main() {
  const bridge = byId('bridge');
  if (!ipc) {
    setStatus(bridge, 'not running inside the desktop program (no bridge)', false);
    document.documentElement.dataset.lmState = 'ready';
    return;
  }
  setStatus(bridge, 'connected', true);
  showShellNotices();
  // The sections are independent (each fills its own element and catches its own errors), so
  // their calls go out together; the page is ready once every one has answered.
  await Promise.all(sections.map((section) => section()));
  document.documentElement.dataset.lmState = 'ready';
}

main();
