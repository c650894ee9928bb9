#include "platform/gtk/snapshot.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include <glib.h>

#include "base/json/json.h"
#include "platform/gtk/internal/ready_check.h"

namespace lm::platform::gtk {
namespace {

struct SnapshotJob {
  GtkShell* shell = nullptr;
  std::string path;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t check = 0; // the latest readiness check
  bool finishing = false;
};

// The page's text and its picture are asked for together; the program closes "main" once both
// are saved.
void finish(const std::shared_ptr<SnapshotJob>& job) {
  struct Saving {
    std::shared_ptr<SnapshotJob> job;
    int left = 2;
    std::optional<Result<void>> picture;
  };
  auto saving = std::make_shared<Saving>();
  saving->job = job;
  auto done = [saving] {
    if (--saving->left != 0) return;
    const std::string& path = saving->job->path;
    if (*saving->picture) {
      std::printf("screenshot saved: %s\npage text saved: %s.txt\n", path.c_str(), path.c_str());
    } else {
      (void)std::fprintf(stderr, "screenshot failed: %s\n",
                         saving->picture->error().message.c_str());
    }
    (void)std::fflush(stdout);
    (void)saving->job->shell->windows().request_close("main");
  };
  job->shell->call_in_page(
      "main", "return document.body ? document.body.innerText : '';",
      [job, done](Result<std::string> text) {
        if (text) {
          auto parsed = json::parse_relaxed(*text);
          std::ofstream out(job->path + ".txt", std::ios::trunc);
          out << (parsed && parsed->is_string() ? parsed->get<std::string>() : *text) << "\n";
        }
        done();
      });
  job->shell->snapshot_png("main", job->path, [saving, done](Result<void> saved) {
    saving->picture = std::move(saved);
    done();
  });
}

void poll(const std::shared_ptr<SnapshotJob>& job);

void poll_after(const std::shared_ptr<SnapshotJob>& job, guint ms, std::uint64_t check) {
  struct Later {
    std::shared_ptr<SnapshotJob> job;
    std::uint64_t check = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        // Only while that check is the latest and nothing has answered it.
        const std::shared_ptr<SnapshotJob>& waiting = later->job;
        if (waiting->check != later->check || waiting->finishing) return G_SOURCE_REMOVE;
        if (std::chrono::steady_clock::now() >= waiting->deadline) {
          waiting->finishing = true;
          finish(waiting);
        } else {
          poll(waiting);
        }
        return G_SOURCE_REMOVE;
      },
      new Later{job, check}, [](gpointer data) { delete static_cast<Later*>(data); });
}

void poll(const std::shared_ptr<SnapshotJob>& job) {
  const std::uint64_t check = ++job->check;
  job->shell->call_in_page(
      "main", std::string(internal::kReadyWait), [job, check](Result<std::string> state) {
        if (job->finishing) return;
        // Any check may see the page ready; the others' answers only hand over to the latest.
        if ((state && *state == "\"ready\"") || std::chrono::steady_clock::now() >= job->deadline) {
          job->finishing = true;
          finish(job);
          return;
        }
        if (check != job->check) return; // a later check has taken over
        // The check has waited already; one that could not run (no page yet) is tried again
        // in a tenth of a second.
        if (state) {
          poll(job);
        } else {
          poll_after(job, 100, job->check);
        }
      });
  // The next check starts after half a second without an answer, while this one still waits, so
  // that one is always waiting in the page (and a check whose document is replaced while it waits,
  // which is never answered, is taken over).
  poll_after(job, 500, check);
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
