// An audio-worklet module of the application's own files that imports from loopback port 80:
// WebKit does not hold a worklet's imports to the page's policy.
import 'http://127.0.0.1/from-worklet-import.js';

registerProcessor('lm-loopback', class extends AudioWorkletProcessor {
  process() { return false; }
});
