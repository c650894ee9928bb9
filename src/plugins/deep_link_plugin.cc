#include "src/plugins/deep_link_plugin.h"

#include "src/deep_link/deep_link.h"
#include "src/plugins/plugin_support.h"

namespace lm::app {
namespace {

std::string scheme_of(std::string_view url) {
  return std::string(url.substr(0, url.find(':')));
}

} // namespace

std::vector<std::string> desktop_schemes(const json::Value& settings) {
  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || !desktop->is_object()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& s : *schemes) {
    if (!s.is_string()) continue;
    // A scheme is checked by the URL rules, which also lower-case it.
    if (auto url = parse_absolute_url(s.get<std::string>() + ":")) out.push_back(scheme_of(*url));
  }
  return out;
}

std::vector<std::string> links_of_schemes(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto url = parse_absolute_url(a);
    if (!url) continue;
    std::string scheme = scheme_of(*url);
    for (const auto& s : schemes) {
      if (s == scheme) {
        out.push_back(*url);
        break;
      }
    }
  }
  return out;
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> launch_args)
    : launch_args_(std::move(launch_args)) {}

Result<void> DeepLinkPlugin::initialize(platform::Shell& shell) {
  shell_ = &shell;
  const auto& plugins = shell.context().config.plugins;
  auto settings = plugins.find("deep-link");
  schemes_ =
      settings == plugins.end() ? std::vector<std::string>{} : desktop_schemes(settings->second);
  // The first start's links (the program path is not one): kept for the page to ask for.
  std::vector<std::string> args;
  if (launch_args_.size() > 1) args.assign(launch_args_.begin() + 1, launch_args_.end());
  std::vector<std::string> links = links_of_schemes(args, schemes_);
  std::lock_guard lock(mutex_);
  if (!links.empty()) current_ = std::move(links);
  return {};
}

bool DeepLinkPlugin::handle(std::string_view command, platform::PageCall& call) {
  if (command != "get_current") return false;
  std::lock_guard lock(mutex_);
  if (!current_) {
    call.reply.resolve("null");
    return true;
  }
  call.reply.resolve(links_json(*current_));
  return true;
}

void DeepLinkPlugin::open_urls(const std::vector<std::string>& uris) {
  std::vector<std::string> links = links_of_schemes(uris, schemes_);
  if (links.empty() || shell_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  shell_->events().emit(kOpenUrlEvent, links_json(links));
}

} // namespace lm::app
