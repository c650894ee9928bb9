// The main loop while a page's fs_stat hashes a 1 GiB file: the longest gap between the ticks of
// a 1 ms timer on the loop (the window's GLib main loop, run here without a window), with the
// call taken as the shell takes it (dispatch_page_call on the loop's thread, the answer posted
// back to the loop), side by side with the same loop idle for as long, and with the digest
// taken on the loop's own thread (how the command ran before it moved to the file queue). Goal:
// the longest gap during the call within 5x the idle loop's (or under 20 ms). Prints both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "bench/ratio_report.h"
#include "lm-path/components.h"
#include "src/commands/dispatcher.h"
#include "src/commands/managed_states.h"
#include "src/core/app_handle.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"

namespace {

namespace stdfs = std::filesystem;
using namespace lm;
using Clock = std::chrono::steady_clock;

constexpr off_t kFileBytes = off_t{1} << 30;

struct Setup {
  std::string root;
  platform::Platform platform;
  app::StateMap states;
  TaskPool pool{4};
  SerialQueue files{pool};
  SerialQueue keys{pool};
  app::AppHandle app{states, pool, platform, files, keys, "production"};

  Setup() {
    std::string templ = (stdfs::temp_directory_path() / "lm-queue-bench-XXXXXX").string();
    root = stdfs::canonical(::mkdtemp(templ.data())).string();
    // A sparse 1 GiB file: the digest reads a gibibyte of zeros.
    int fd = ::open((root + "/big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, kFileBytes) != 0) std::abort();
    ::close(fd);
    app::create_managed_states(states);
    fs::store_paired_root(
        *states.get<fs::PairedRootState>(),
        *fs::hold_paired_root(root, fs::sha256_hex(path::normalized_root_text(root)), "bench"));
  }
  ~Setup() { stdfs::remove_all(root); }
};

Setup* g_setup = nullptr;

// Runs the loop until `done`, noting the longest gap between ticks of a 1 ms timer.
struct Watch {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  std::atomic<bool> done{false};

  ~Watch() { g_main_loop_unref(loop); }

  static gboolean tick(gpointer data) {
    auto* w = static_cast<Watch*>(data);
    const auto now = Clock::now();
    w->longest = std::max(w->longest, now - w->last);
    w->last = now;
    if (w->done) {
      g_main_loop_quit(w->loop);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  double run_ms() {
    last = Clock::now();
    g_timeout_add(1, &Watch::tick, this);
    g_main_loop_run(loop);
    return std::chrono::duration<double, std::milli>(longest).count();
  }
};

// One measured run of the loop per iteration: `schedule` puts the work on the loop and has it
// set the watch's `done` when it ends. The iteration's time is the loop's run until then; its
// counter the longest gap between ticks meanwhile.
template <class Schedule> void measure_longest_gap(benchmark::State& st, Schedule schedule) {
  for (auto _ : st) {
    Watch w;
    const auto start = Clock::now();
    schedule(w);
    const double gap = w.run_ms();
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    st.counters["longest_gap_ms"] = gap;
  }
}

gboolean set_done(gpointer watch) {
  static_cast<Watch*>(watch)->done = true;
  return G_SOURCE_REMOVE;
}

// The page's call as the shell hands it over on the loop's thread; the answer comes back to the
// loop as the bridge posts it.
void BM_FsStat1GiBOnTheFileQueue(benchmark::State& st) {
  std::optional<platform::PageCall> call; // what the loop's sources point at, until it ends
  measure_longest_gap(st, [&call](Watch& w) {
    call.emplace();
    call->command = "fs_stat";
    call->args_json = R"({"relPath":"big.bin"})";
    call->window_label = "main";
    call->reply = platform::PageReply([&w](bool ok, std::string) {
      if (!ok) std::abort();
      g_main_context_invoke(nullptr, &set_done, &w);
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          app::dispatch_page_call(*static_cast<platform::PageCall*>(data), g_setup->app);
          return G_SOURCE_REMOVE;
        },
        &*call, nullptr);
  });
}

// The same call's work on the loop's own thread.
void BM_FsStat1GiBOnTheLoopThread(benchmark::State& st) {
  measure_longest_gap(st, [](Watch& w) {
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto r = fs::fs_stat(*g_setup->states.get<fs::PairedRootState>(), "big.bin");
          if (!r || !r->sha256) std::abort();
          return set_done(data);
        },
        &w);
  });
}

// The loop with nothing to do, for a second.
void BM_IdleLoop(benchmark::State& st) {
  measure_longest_gap(st, [](Watch& w) { g_timeout_add(1000, &set_done, &w); });
}

// Each run once, three times over: the figure is the least disturbed of the three.
void once_three_times(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FsStat1GiBOnTheFileQueue)->Apply(once_three_times);
BENCHMARK(BM_FsStat1GiBOnTheLoopThread)->Apply(once_three_times);
BENCHMARK(BM_IdleLoop)->Apply(once_three_times);

} // namespace

int main(int argc, char** argv) {
  Setup setup;
  g_setup = &setup;
  return lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    double queue = 0, inline_gap = 0, idle = 0;
    const bool have =
        r.figure("BM_FsStat1GiBOnTheFileQueue/iterations:1/repeats:3/manual_time"
                 ":longest_gap_ms",
                 queue) &&
        r.figure("BM_IdleLoop/iterations:1/repeats:3/manual_time:longest_gap_ms", idle);
    r.figure("BM_FsStat1GiBOnTheLoopThread/iterations:1/repeats:3/manual_time:longest_gap_ms",
             inline_gap);
    if (!have) {
      std::printf("longest gap: not measured\n");
      return;
    }
    const bool met = queue <= std::max(5 * idle, 20.0);
    std::printf("longest gap between main-loop ticks: %.2f ms during fs_stat of 1 GiB on the "
                "file queue, %.2f ms idle, %.2f ms with the digest on the loop's thread (goal: "
                "within 5x idle or under 20 ms: %s)\n",
                queue, idle, inline_gap, met ? "met" : "missed");
  });
}
