#include "platform/gtk/snapshot.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include <glib.h>

#include "base/json/json.h"

namespace lm::platform::gtk {
namespace {

struct SnapshotJob {
  GtkShell* shell = nullptr;
  std::string path;
  std::chrono::steady_clock::time_point deadline;
};

void finish(const std::shared_ptr<SnapshotJob>& job) {
  job->shell->call_in_page(
      "main", "return document.body ? document.body.innerText : '';",
      [job](Result<std::string> text) {
        if (text) {
          auto parsed = json::parse_relaxed(*text);
          std::ofstream out(job->path + ".txt", std::ios::trunc);
          out << (parsed && parsed->is_string() ? parsed->get<std::string>() : *text) << "\n";
        }
        job->shell->snapshot_png("main", job->path, [job](Result<void> saved) {
          if (saved) {
            std::printf("screenshot saved: %s\npage text saved: %s.txt\n", job->path.c_str(),
                        job->path.c_str());
          } else {
            (void)std::fprintf(stderr, "screenshot failed: %s\n", saved.error().message.c_str());
          }
          (void)std::fflush(stdout);
          (void)job->shell->windows().request_close("main");
        });
      });
}

void poll(const std::shared_ptr<SnapshotJob>& job) {
  job->shell->call_in_page("main", "return document.documentElement.dataset.lmState || '';",
                           [job](Result<std::string> state) {
                             if ((state && *state == "\"ready\"") ||
                                 std::chrono::steady_clock::now() >= job->deadline) {
                               finish(job);
                               return;
                             }
                             g_timeout_add(
                                 100,
                                 [](gpointer data) -> gboolean {
                                   auto* holder = static_cast<std::shared_ptr<SnapshotJob>*>(data);
                                   poll(*holder);
                                   delete holder;
                                   return G_SOURCE_REMOVE;
                                 },
                                 new std::shared_ptr<SnapshotJob>(job));
                           });
}

} // namespace

void schedule_snapshot_and_close(GtkShell& shell, std::string png_path, int timeout_ms) {
  auto job = std::make_shared<SnapshotJob>();
  job->shell = &shell;
  job->path = std::move(png_path);
  job->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  shell.post_to_ui([job] { poll(job); });
}

} // namespace lm::platform::gtk
