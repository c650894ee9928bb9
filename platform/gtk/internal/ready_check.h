// The check that the page is ready, as the screenshot mode and the start-up benchmark's minimal
// window both ask it: the page's state once it is "ready", or after a second of waiting for it.
// It watches the attribute, so the answer follows the page's readiness at once instead of at the
// next tick of a timer. A caller asks again before a wait ends, so that one is always waiting: a
// check asked for only after the last one ended starts when the web process gets to it, which on
// a page busy drawing its answers can be tens of milliseconds after the page became ready.
#pragma once

namespace lm::platform::gtk::internal {

// The body of an async function (for webkit_web_view_call_async_javascript_function).
inline constexpr const char* kReadyWait = R"JS(const root = document.documentElement;
if (root.dataset.lmState !== 'ready') {
  let watch = null;
  await new Promise((done) => {
    watch = new MutationObserver(() => { if (root.dataset.lmState === 'ready') done(); });
    watch.observe(root, { attributes: true, attributeFilter: ['data-lm-state'] });
    setTimeout(done, 1000);
  });
  watch.disconnect();
}
return root.dataset.lmState || '';)JS";

} // namespace lm::platform::gtk::internal
