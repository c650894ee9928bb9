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
    for (const key of Object.keys(env).sort()) {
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
    dd.className = 'error';
    dd.textContent = 'get_env_config failed: ' + describeError(err);
    list.append(dd);
  }
}

const sections = [showEnvironment];

async function main() {
  const bridge = byId('bridge');
  if (!ipc) {
    bridge.textContent = 'not running inside the desktop program (no bridge)';
    bridge.className = 'error';
    document.documentElement.dataset.lmState = 'ready';
    return;
  }
  bridge.textContent = 'connected';
  bridge.className = 'ok';
  for (const section of sections) {
    await section();
  }
  document.documentElement.dataset.lmState = 'ready';
}

main();
