// What the program does with a fatal message of the web engine.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <glib.h>

#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

// The exit status of the program's other fatal errors.
constexpr int kFatalExitStatus = 101;
// The program's name in the line, kept where no allocation is needed to reach it.
char g_product[64] = "the program";

void on_fatal_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                      gpointer /*unused*/) {
  if ((level & G_LOG_LEVEL_ERROR) == 0) {
    g_log_default_handler(domain, level, message, nullptr);
    return;
  }
  // Any thread, and the engine's state is not to be trusted: write the line and end, running
  // no destructor.
  (void)std::fprintf(stderr, "error while running %s: the web engine cannot go on: %s%s%s\n",
                     g_product, domain != nullptr ? domain : "", domain != nullptr ? ": " : "",
                     message != nullptr ? message : "");
  (void)std::fflush(stderr);
  _exit(kFatalExitStatus);
}

} // namespace

void end_on_fatal_engine_messages(std::string_view product_name) {
  if (!product_name.empty()) {
    const std::size_t n = std::min(product_name.size(), sizeof g_product - 1);
    std::memcpy(g_product, product_name.data(), n);
    g_product[n] = '\0';
  }
  static const guint installed =
      g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL),
                        on_fatal_message, nullptr);
  (void)installed;
}

} // namespace lm::platform::gtk::internal
