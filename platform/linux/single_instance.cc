#include "platform/linux/single_instance.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <gio/gio.h>

#include "base/log.h"
#include "platform/linux/internal/bus_instance.h"
#include "platform/linux/internal/socket_instance.h"
#include "platform/linux/session_bus.h"

namespace lm::platform {
namespace {

constexpr std::string_view kLogTarget = "loamstead_shell";

} // namespace

bool is_activation_token(std::string_view token) {
  if (token.empty() || token.size() > 1024) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string launch_activation() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_activation_token(value)) return value;
  }
  return {};
}

LinuxSingleInstance::LinuxSingleInstance(LinuxSingleInstanceOptions options)
    : options_(std::move(options)),
      activation_(options_.activation ? *options_.activation : launch_activation()) {
  if (!is_activation_token(activation_)) activation_.clear();
}

// The socket instance goes first (its reader thread is stopped and its socket file removed),
// then the bus instance.
LinuxSingleInstance::~LinuxSingleInstance() {
  socket_.reset();
  bus_.reset();
}

void LinuxSingleInstance::deliver_second_launch(std::vector<std::string> args, std::string cwd,
                                                std::string activation) const {
  if (handlers_.second_launch)
    handlers_.second_launch(std::move(args), std::move(cwd), std::move(activation));
}

void LinuxSingleInstance::deliver_open(std::vector<std::string> uris) const {
  if (handlers_.open_uris) handlers_.open_uris(std::move(uris));
}

SecondLaunchHandlers LinuxSingleInstance::deliveries() {
  return {[this](std::vector<std::string> args, std::string cwd, std::string activation) {
            deliver_second_launch(std::move(args), std::move(cwd), std::move(activation));
          },
          [this](std::vector<std::string> uris) { deliver_open(std::move(uris)); }};
}

Result<InstanceRole> LinuxSingleInstance::claim(const std::string& app_id,
                                                const std::vector<std::string>& args,
                                                const std::string& cwd,
                                                SecondLaunchHandlers handlers) {
  if (!g_application_id_is_valid(app_id.c_str())) {
    return fail(ErrorCode::kInvalidArgument, "single instance: invalid application id ", app_id);
  }
  handlers_ = std::move(handlers);
  if (options_.use_session_bus && session_bus_configured()) {
    bus_ = internal::BusInstance::register_on_bus(app_id, activation_, deliveries());
    if (bus_) {
      channel_ = "bus";
      return bus_->claim(args);
    }
  }
  return claim_on_socket(app_id, args, cwd);
}

Result<InstanceRole> LinuxSingleInstance::claim_on_socket(const std::string& app_id,
                                                          const std::vector<std::string>& args,
                                                          const std::string& cwd) {
  std::string dir = options_.runtime_dir;
  if (dir.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
      log::warn(
          kLogTarget,
          {{"message", "single instance: no session bus and no XDG_RUNTIME_DIR; not enforced"}});
      return InstanceRole::kPrimary;
    }
    dir = runtime;
  }
  LM_TRY_ASSIGN(socket_, internal::SocketInstance::open(dir, app_id, deliveries().second_launch));
  channel_ = "socket";
  return socket_->claim(args, cwd, activation_);
}

} // namespace lm::platform
