// Deep links under "loamstead://": which links are for the page, their log forms, and their
// delivery from the open-url notification and from a second launch.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lm::app {

// The page event that carries route links from an opened link or a second launch.
inline constexpr std::string_view kDeepLinkReceivedEvent = "deep-link-received";

// The links as a JSON array of texts: the payload of the deep-link events and the plugin's answer.
std::string links_json(const std::vector<std::string>& links);

// The route head of a link ("nav" of "loamstead://nav/settings"), lower-cased in ASCII, or
// nullopt when the link has none.
std::optional<std::string> deep_link_route_head(std::string_view link);
// The head is one of "nav", "rdp", "open", "auth-callback".
bool is_route_deep_link(std::string_view link);
// "loamstead://" + head, or "loamstead://<invalid>": the only form of a link ever logged.
std::string redact_deep_link(std::string_view link);
// True for a route link; otherwise writes the "dropped" line to `diagnostics` and answers false.
bool keep_route_deep_link(std::string_view link, std::ostream& diagnostics);
// The page script that sets __LM_DEEP_LINK__, calls __LM_DEEP_LINK_HANDLE__ when defined and
// dispatches "lm:deep-link"; nullopt when the list cannot be written as JSON.
std::optional<std::string> build_deep_link_script(const std::vector<std::string>& links);

// What the handlers need of the shell. Thread rule: called on the UI thread. Event emission and
// scripts reach only the application's own pages.
class DeepLinkHost {
public:
  virtual ~DeepLinkHost() = default;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual void eval_script(std::string_view label, std::string_view script) = 0;
};

// The open-url notification: `urls` are the URL texts the deep-link plugin delivered (already
// checked to be absolute URLs).
void on_open_url(DeepLinkHost& host, const std::vector<std::string>& urls,
                 std::ostream& diagnostics);

// A second launch's arguments (program path first) reaching the running instance.
void on_second_instance(DeepLinkHost& host, const std::vector<std::string>& args,
                        std::string_view cwd);

// Whether `text` is an absolute URL (a scheme followed by ":"), and its serialized form (the
// scheme lower-cased), as the deep-link plugin hands URLs on.
std::optional<std::string> parse_absolute_url(std::string_view text);

} // namespace lm::app
