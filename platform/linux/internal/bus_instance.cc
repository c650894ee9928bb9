#include "platform/linux/internal/bus_instance.h"

#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "base/log.h"
#include "platform/linux/single_instance.h"

namespace lm::platform::internal {
namespace {

constexpr std::string_view kLogTarget = "loamstead_shell";

// The key of a launch's activation among the platform data of its command line on the bus.
constexpr const char* kActivationKey = "activation-token";
constexpr const char* kActivationData = "lm-activation";

// A GApplication that sends the launch's activation with its command line; nothing else of
// the environment goes over the bus.
void add_launch_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(app)))
      ->add_platform_data(app, builder);
  const auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(app), kActivationData));
  if (token != nullptr && token[0] != '\0')
    g_variant_builder_add(builder, "{sv}", kActivationKey, g_variant_new_string(token));
}

GType launch_application_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_APPLICATION, "LmLaunchApplication", sizeof(GApplicationClass),
      [](gpointer klass, gpointer) {
        G_APPLICATION_CLASS(klass)->add_platform_data = add_launch_data;
      },
      sizeof(GApplication), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

std::string activation_of(GApplicationCommandLine* line) {
  GVariant* data = g_application_command_line_get_platform_data(line);
  if (data == nullptr) return {};
  std::string out;
  const gchar* token = nullptr;
  if (g_variant_lookup(data, kActivationKey, "&s", &token) && token != nullptr &&
      is_activation_token(token)) {
    out = token;
  }
  g_variant_unref(data);
  return out;
}

int on_command_line(GApplication* /*unused*/, GApplicationCommandLine* line, gpointer data) {
  try {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    const auto& deliver = static_cast<BusInstance*>(data)->deliver();
    if (deliver.second_launch)
      deliver.second_launch(std::move(args), cwd != nullptr ? cwd : "", activation_of(line));
  } catch (...) {
    log::error(kLogTarget, {{"message", "second launch could not be handled"}});
  }
  return 0;
}

void on_open(GApplication* /*unused*/, GFile** files, gint n_files, gchar* /*unused*/,
             gpointer data) {
  try {
    std::vector<std::string> uris;
    for (gint i = 0; i < n_files; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri != nullptr) uris.emplace_back(uri);
      g_free(uri);
    }
    const auto& deliver = static_cast<BusInstance*>(data)->deliver();
    if (deliver.open_uris) deliver.open_uris(std::move(uris));
  } catch (...) {
    log::error(kLogTarget, {{"message", "opened addresses could not be handled"}});
  }
}

} // namespace

std::unique_ptr<BusInstance> BusInstance::register_on_bus(const std::string& app_id,
                                                          const std::string& activation,
                                                          SecondLaunchHandlers deliver) {
  std::unique_ptr<BusInstance> bus(new BusInstance(std::move(deliver)));
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    G_APPLICATION_HANDLES_OPEN);
  bus->app_ = G_APPLICATION(g_object_new(launch_application_type(), "application-id",
                                         app_id.c_str(), "flags", flags, nullptr));
  g_object_set_data_full(G_OBJECT(bus->app_), kActivationData, g_strdup(activation.c_str()),
                         g_free);
  g_signal_connect(bus->app_, "command-line", G_CALLBACK(on_command_line), bus.get());
  g_signal_connect(bus->app_, "open", G_CALLBACK(on_open), bus.get());
  GError* error = nullptr;
  // GApplication quietly runs as its own primary when the bus cannot be reached: check that it
  // really holds a connection before trusting the answer.
  if (!g_application_register(bus->app_, nullptr, &error) ||
      g_application_get_dbus_connection(bus->app_) == nullptr) {
    log::warn(kLogTarget, {{"message", "single instance: session bus unusable, using a socket"},
                           {"error", error != nullptr ? error->message : "no connection"}});
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  return bus;
}

BusInstance::~BusInstance() {
  if (app_ != nullptr) g_object_unref(app_);
}

Result<InstanceRole> BusInstance::claim(const std::vector<std::string>& args) {
  if (!g_application_get_is_remote(app_)) return InstanceRole::kPrimary;
  // The running instance gets our command line (and our working directory) over the bus.
  std::vector<std::string> copy = args.empty() ? std::vector<std::string>{"loamstead"} : args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(app_, static_cast<int>(copy.size()), argv.data());
  if (status != 0)
    return fail(ErrorCode::kUnavailable, "single instance: the running instance answered ",
                std::to_string(status));
  return InstanceRole::kForwarded;
}

} // namespace lm::platform::internal
