// An audio-worklet module of the application's own files that imports from the shell's IPC host,
// which the policy names and which resolves to the loopback.
import 'http://ipc.localhost/from-worklet-ipc.js';

registerProcessor('lm-ipc', class extends AudioWorkletProcessor {
  process() { return false; }
});
