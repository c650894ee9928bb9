// The window's page stays the application's: the WebKit side of the navigation rules (the rules
// themselves are pure code in platform/navigation_policy.h), the recovery of a page replaced,
// failed or left dead by its web process, and the addresses of the application's pages.
#include <chrono>

#include "base/log.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/internal/shell_impl.h"
#include "platform/navigation_policy.h"

namespace lm::platform::gtk {
namespace {

using internal::guarded;
using internal::kLogTarget;
using internal::WindowRecord;
using platform::NavigationStep;

// Top-level navigation stays on the application's origin: a dropped file or a followed link
// must not put foreign content into a window that holds the bridge (the rules and why they are
// asked at two moments: platform/navigation_policy.h). New windows are never opened by the page
// itself (the opener plugin hands such links to the system).
gboolean on_decide_policy(WebKitWebView* /*unused*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  NavigationStep step = NavigationStep::kRequest;
  const char* uri = nullptr;
  bool redirect = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    step = NavigationStep::kNewWindow;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    redirect = webkit_navigation_action_is_redirect(action);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    step = webkit_response_policy_decision_is_main_frame_main_resource(response)
               ? NavigationStep::kTopFrameResponse
               : NavigationStep::kFrameResponse;
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  } else {
    return FALSE;
  }
  if (navigation_admitted(step, uri == nullptr ? "" : uri, kAppOrigin, w->shell->frame_origins))
    return FALSE;
  log::warn(kLogTarget,
            {{"message", "navigation off the application origin refused"}, {"window", w->label}});
  webkit_policy_decision_ignore(decision);
  if (redirect) {
    // A refused redirect can leave a load hanging in a web process of its own, with the page
    // no longer answering: stop every load of the view, the shown page stays.
    WebKitWebView* view = w->view;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer v) -> gboolean {
          webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(v));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
  }
  return TRUE;
}

// The bridge and the page scripts belong to the document the top frame shows, not to the
// address it is loading: only a committed document counts.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  guarded("page load", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_url = uri == nullptr ? "" : uri;
    if (!is_app_url(w->committed_url)) {
      // Nothing but the application's pages belongs in the window: put the page back.
      log::warn(kLogTarget, {{"message", "a foreign document replaced the page; loading it again"},
                             {"window", w->label}});
      w->committed_url.clear();
      GtkShell::Impl::load_page(*w);
      return;
    }
    if (!w->has_document) {
      w->has_document = true;
      std::vector<std::function<void(bool)>> waiting = std::move(w->awaiting_document);
      w->awaiting_document.clear();
      for (auto& call : waiting) call(true);
    }
  });
}

// A web process that ends under the page (a crash, for one after a redirect to file:) leaves a
// dead window: the page is loaded again, unless it keeps ending (three times in a minute).
void on_web_process_terminated(WebKitWebView* /*unused*/, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("web process ended", [&] {
    w->committed_url.clear();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->shell->stopped) return;
    auto now = std::chrono::steady_clock::now();
    std::erase_if(w->process_restarts, [&](auto t) { return now - t > std::chrono::minutes(1); });
    if (w->process_restarts.size() >= 3) {
      log::error(kLogTarget,
                 {{"message", "the page's web process keeps ending; not loading it again"},
                  {"window", w->label}});
      return;
    }
    w->process_restarts.push_back(now);
    log::warn(kLogTarget, {{"message", "the page's web process ended; loading the page again"},
                           {"window", w->label}});
    GtkShell::Impl::load_page(*w);
  });
}

// A top-level load that fails (a host that does not answer, a redirect the policy stops) must
// not replace the application with an error page: the shown page stays, or comes back.
gboolean on_load_failed(WebKitWebView* /*unused*/, WebKitLoadEvent /*unused*/,
                        const gchar* failing_uri, GError* /*unused*/, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  bool handled = false;
  guarded("page load", [&] {
    std::string_view failing = failing_uri == nullptr ? "" : failing_uri;
    if (is_app_url(failing) && !is_app_url(w->committed_url))
      return; // the application's own page failed
    handled = true;
    log::warn(kLogTarget, {{"message", "a page load failed; the application page stays"},
                           {"window", w->label}});
    if (!is_app_url(w->committed_url)) GtkShell::Impl::load_page(*w);
  });
  return handled ? TRUE : FALSE;
}

GtkWidget* on_create_web_view(WebKitWebView* /*unused*/, WebKitNavigationAction* /*unused*/,
                              gpointer /*unused*/) {
  return nullptr;
}

} // namespace

namespace internal {

void connect_page_policy(WebKitWebView* view, WindowRecord* w) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
}

} // namespace internal

Result<std::string> app_page_url(std::string_view relative) {
  if (relative.find("://") != std::string_view::npos || relative.starts_with("//")) {
    return fail(ErrorCode::kInvalidArgument, "window page must be app-relative: ", relative);
  }
  for (char c : relative) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '\\') {
      return fail(ErrorCode::kInvalidArgument, "window page must be app-relative: ", relative);
    }
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(relative);
}

bool is_app_url(std::string_view url) {
  return url_has_origin(url, kAppOrigin);
}

} // namespace lm::platform::gtk
