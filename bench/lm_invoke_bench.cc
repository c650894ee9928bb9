// lm-invoke as a process. The decode of one 8 MiB fs_write_range call (sent on the pipe, read as
// a line, parsed, its arguments decoded; the call then fails fast, no folder being bound) against
// CPython's json.loads of the same text, side by side (goal <= 1.5x). And the resident memory of
// sessions of 100,000 requests, sampled every 10,000: it must level off (goal: at most 2 MiB more
// after 100,000 requests than after 10,000):
// - BM_SoakRss: file commands in a bound folder, identity loads from files, 8 MiB reads and
//   writes, errors; no Secret Service;
// - BM_MixedSoakRss: what a session of the window meets, with the test session's Secret Service
//   (run it under scripts/with-test-services.sh): file commands whose answers are checked against
//   a model of the files, malformed lines, device factor keys and identities from the keyring,
//   other remote-desktop calls, relay starts and stops, 8 MiB reads and writes; and, after the
//   last large request, the resident memory once the session is idle.
// Temporary folders are removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "bench/ratio_report.h"
#include "bench/support/python_peer.h"

extern "C" char** environ;

namespace {

constexpr int kSoakRequests = 100'000;
constexpr int kSoakSample = 10'000;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lm-invoke-bench-" + std::to_string(::getpid()));
  return dir;
}

std::string random_base64(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> raw(bytes);
  for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
  return lm::base64_encode(raw, lm::Base64Form::kStandardPadded);
}

// One lm-invoke with its own data folders; without the session bus (so no Secret Service: the
// identity takes its file) unless `keep_bus`.
class Invoke {
public:
  explicit Invoke(bool keep_bus = false) {
    std::filesystem::create_directories(bench_dir() / "share");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if ((!keep_bus && entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) ||
          entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME="))
        continue;
      env.emplace_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + (bench_dir() / "share").string());
    env.push_back("XDG_CONFIG_HOME=" + (bench_dir() / "config").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = LM_INVOKE_EXE;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Invoke() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(std::string_view line) {
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_input() {
    ::close(to_);
    to_ = -1;
  }
  // The next answer line; empty at the end.
  std::string answer() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

const std::string& write_call() {
  static const std::string text =
      R"({"cmd":"fs_write_range","args":{"relPath":"docs/report.bin","write":{"offset":4096,"old_length":512,"new_bytes_b64":")" +
      random_base64(6 * 1024 * 1024, 7) +
      R"(","if_match_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}})";
  return text;
}

void BM_InvokeDecode(benchmark::State& state) {
  Invoke invoke;
  if (!invoke.started()) return state.SkipWithError("lm-invoke did not start");
  const std::string line = write_call() + "\n";
  for (auto _ : state) {
    if (!invoke.send(line)) return state.SkipWithError("lm-invoke stopped reading");
    const std::string answer = invoke.answer();
    if (answer.find("no paired root bound") == std::string::npos)
      return state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// The peer: CPython's json.loads of the same text, the lowest of `runs` inside python3.
void BM_PythonJsonLoads(benchmark::State& state) {
  lm::bench::time_python_json_loads(state, write_call(), static_cast<int>(state.range(0)));
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string hex_sha256_of_path(const std::filesystem::path& p) {
  // The pairing fingerprint: SHA-256 of "/" + the lower-cased real path (ASCII here).
  const std::string text = lm::ascii::lowered("/" + std::filesystem::canonical(p).string());
  return lm::to_hex_lower(lm::sha256(std::string_view(text)));
}

std::string soak_request(int i, const std::string& big_write) {
  if (i % 1000 == 500) return big_write;
  if (i % 1000 == 0) return R"({"cmd":"fs_read_range","args":{"relPath":"big.bin","range":{}}})";
  if (i % 200 == 100) return R"({"cmd":"rdp_get_local_identity"})";
  const std::string n = std::to_string(i);
  const std::string file = "d/f" + std::to_string(i % 20) + ".txt";
  switch (i % 10) {
  case 0:
    return R"({"cmd":"get_env_config"})";
  case 1:
    return R"({"cmd":"fs_stat","args":{"relPath":")" + file + R"("}})";
  case 2:
    return R"({"cmd":"fs_read_range","args":{"relPath":")" + file + R"(","range":{"offset":)" +
           std::to_string(i % 100) + R"(,"length":500}}})";
  case 3:
    return R"({"cmd":"fs_list","args":{"relPath":"d","opts":{}}})";
  case 4:
    return R"({"cmd":"fs_write_range","args":{"relPath":"w/n)" + std::to_string(i % 50) +
           R"(.txt","write":{"offset":0,"old_length":0,"new_bytes_b64":"eHh4eA==","if_match_sha256":")" +
           std::string(64, '0') + R"("}}})";
  case 5:
    return R"({"cmd":"no_such_command_)" + std::to_string(i % 7) + R"("})";
  case 6:
    return R"({"cmd":"rdp_list_capture_sources"})";
  case 7:
    return R"({"cmd":"rdp_end_session","args":{"authToken":"t","sessionId":"","endReason":"x"}})";
  case 8:
    return R"({"cmd":"fs_watch","args":{"relPath":"d","recursive":)" +
           std::string(i % 20 == 8 ? "true" : "false") + "}}";
  default:
    return R"({"cmd":"rdp_hoist_create_window","args":{"sessionId":"s)" + n + R"(","hoistId":"h)" +
           n + R"(","initialW":10,"initialH":10,"title":"t"}})";
  }
}

void BM_SoakRss(benchmark::State& state) {
  const auto root = bench_dir() / "Paired";
  std::filesystem::create_directories(root / "d");
  for (int i = 0; i < 20; ++i)
    std::ofstream(root / "d" / ("f" + std::to_string(i) + ".txt")) << random_base64(1500, i);
  std::ofstream(root / "big.bin", std::ios::binary) << random_base64(6 * 1024 * 1024, 99);
  const std::string big_write =
      R"({"cmd":"fs_write_range","args":{"relPath":"x.bin","write":{"offset":0,"old_length":0,"new_bytes_b64":")" +
      random_base64(6 * 1024 * 1024, 5) + R"(","if_match_sha256":")" + std::string(64, '0') +
      R"("}}})";
  for (auto _ : state) {
    Invoke invoke;
    if (!invoke.started()) return state.SkipWithError("lm-invoke did not start");
    invoke.send(R"({"cmd":"bind_paired_root","args":{"metadata":{"root_path":")" + root.string() +
                R"(","root_fingerprint":")" + hex_sha256_of_path(root) +
                R"(","pairing_id":"p"}}})" + "\n");
    if (invoke.answer().find("\"ok\"") == std::string::npos)
      return state.SkipWithError("bind_paired_root failed");
    state.counters["rss_kib_0k"] = static_cast<double>(rss_kib(invoke.pid()));
    std::thread writer([&] {
      for (int i = 0; i < kSoakRequests; ++i) {
        if (!invoke.send(soak_request(i, big_write) + "\n")) break;
      }
      invoke.close_input();
    });
    int answered = 0;
    while (answered < kSoakRequests && !invoke.answer().empty()) {
      if (++answered % kSoakSample == 0) {
        state.counters["rss_kib_" + std::to_string(answered / 1000) + "k"] =
            static_cast<double>(rss_kib(invoke.pid()));
      }
    }
    writer.join();
    if (answered != kSoakRequests) return state.SkipWithError("lm-invoke stopped answering");
  }
}

std::string sha256_hex(std::string_view bytes) {
  return lm::to_hex_lower(lm::sha256(bytes));
}

std::string bind_request(const std::filesystem::path& root) {
  return R"({"cmd":"bind_paired_root","args":{"metadata":{"root_path":")" + root.string() +
         R"(","root_fingerprint":")" + hex_sha256_of_path(root) + R"(","pairing_id":"p"}}})";
}

// The files of the mixed session as lm-invoke should have them: every write is made against the
// content the model holds, and every read, stat and write answer is checked against it.
class FileModel {
public:
  static constexpr int kFiles = 10;
  static std::string rel(int k) { return "m/f" + std::to_string(k) + ".txt"; }
  void seed(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "m");
    for (int k = 0; k < kFiles; ++k) {
      content_[k] = "seed " + std::to_string(k);
      std::ofstream(root / rel(k), std::ios::binary) << content_[k];
    }
  }
  // A whole-file write of file `k`, and the text its answer must hold.
  std::pair<std::string, std::string> write(int k, int i) {
    const std::string next = "content of request " + std::to_string(i) + std::string(i % 300, 'x');
    std::string request = R"({"cmd":"fs_write_range","args":{"relPath":")" + rel(k) +
                          R"(","write":{"offset":0,"old_length":)" +
                          std::to_string(content_[k].size()) + R"(,"new_bytes_b64":")" +
                          lm::base64_encode(next, lm::Base64Form::kStandardPadded) +
                          R"(","if_match_sha256":")" + sha256_hex(content_[k]) + R"("}}})";
    content_[k] = next;
    return {std::move(request), R"("new_sha256":")" + sha256_hex(next) + "\""};
  }
  std::pair<std::string, std::string> read(int k) const {
    return {R"({"cmd":"fs_read_range","args":{"relPath":")" + rel(k) + R"(","range":{}}})",
            R"("sha256":")" + sha256_hex(content_.at(k)) + "\""};
  }
  std::pair<std::string, std::string> stat(int k) const {
    return {R"({"cmd":"fs_stat","args":{"relPath":")" + rel(k) + R"("}})",
            R"("sha256":")" + sha256_hex(content_.at(k)) + "\""};
  }

private:
  std::map<int, std::string> content_;
};

// Request `i` of the mixed session, and a text its answer must hold (empty: any answer line).
std::pair<std::string, std::string> mixed_request(int i, FileModel& model,
                                                  const std::string& big_write) {
  if (i % 1000 == 500) return {big_write, "\"new_sha256\""};
  if (i % 1000 == 250)
    return {R"({"cmd":"fs_read_range","args":{"relPath":"big.bin","range":{}}})", "\"ok\""};
  const int k = (i / 10) % FileModel::kFiles;
  switch (i % 20) {
  case 0:
    return model.write(k, i);
  case 1:
  case 11:
    return model.read(k);
  case 2:
    return model.stat(k);
  case 3:
    return {R"({"cmd":"fs_list","args":{"relPath":"m","opts":{}}})", "\"ok\""};
  case 4:
    return {R"({"cmd":"device_factor_public_key"})", ""};
  case 5:
    return {R"({"cmd":"rdp_get_local_identity"})", ""};
  case 6: {
    // Malformed lines of every kind: not JSON, not an object, a bad member, a lone surrogate.
    static const char* const kMalformed[] = {"not json",
                                             "{",
                                             "[1,2,3]",
                                             R"({"cmd":7})",
                                             R"({"cmd":"fs_stat","cmd":"fs_stat"})",
                                             R"({"cmd":"fs_stat","args":{"relPath":"\ud800"}})",
                                             R"({"cmd":"fs_stat","args":[]})"};
    return {kMalformed[(i / 20) % std::size(kMalformed)], "\"err\""};
  }
  case 7:
    return {R"({"cmd":"rdp_list_capture_sources"})", ""};
  case 8:
    return {R"({"cmd":"rdp_end_session","args":{"authToken":"t","sessionId":"","endReason":"x"}})",
            ""};
  case 9:
    return {R"({"cmd":"rdp_hoist_create_window","args":{"sessionId":"s)" + std::to_string(i) +
                R"(","hoistId":"h)" + std::to_string(i) +
                R"(","initialW":10,"initialH":10,"title":"t"}})",
            ""};
  case 10:
    return {R"({"cmd":"rdp_list_devices","args":{"authToken":"t"}})", ""};
  case 12:
    return {R"({"cmd":"agent_relay_start","args":{"deviceId":"dev-)" + std::to_string(i % 3) +
                R"(","authToken":"token-)" + std::to_string(i % 7) + R"("}})",
            ""};
  case 13:
    return {R"({"cmd":"agent_relay_stop"})", ""};
  case 14:
    return {R"({"cmd":"get_env_config"})", "\"ok\""};
  case 15:
    return {R"({"cmd":"no_such_command_)" + std::to_string(i % 7) + R"("})", "\"err\""};
  case 16:
    return {R"({"cmd":"fs_watch","args":{"relPath":"m","recursive":false}})", ""};
  default:
    return model.read((k + 3) % FileModel::kFiles);
  }
}

void BM_MixedSoakRss(benchmark::State& state) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    return state.SkipWithError("needs the test services (run under scripts/with-test-services.sh)");
  const auto root = bench_dir() / "Mixed";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::ofstream(root / "big.bin", std::ios::binary) << random_base64(6 * 1024 * 1024, 98);
  // The 8 MiB write replaces x.bin with the bytes it already holds: every one of them is valid.
  std::mt19937 rng(4);
  std::string raw(6 * 1024 * 1024, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  std::ofstream(root / "x.bin", std::ios::binary) << raw;
  const std::string big_write =
      R"({"cmd":"fs_write_range","args":{"relPath":"x.bin","write":{"offset":0,"old_length":)" +
      std::to_string(raw.size()) + R"(,"new_bytes_b64":")" +
      lm::base64_encode(raw, lm::Base64Form::kStandardPadded) + R"(","if_match_sha256":")" +
      sha256_hex(raw) + R"("}}})";
  for (auto _ : state) {
    FileModel model;
    model.seed(root);
    Invoke invoke(true);
    if (!invoke.started()) return state.SkipWithError("lm-invoke did not start");
    invoke.send(bind_request(root) + "\n");
    if (invoke.answer().find("\"ok\"") == std::string::npos)
      return state.SkipWithError("bind_paired_root failed");
    state.counters["rss_kib_0k"] = static_cast<double>(rss_kib(invoke.pid()));
    // What each answer must hold, in request order (lm-invoke answers one line at a time).
    std::mutex expected_mutex;
    std::condition_variable sampled_cv;
    int sampled = 0; // the last request after which the memory was sampled
    std::deque<std::string> expected;
    std::thread writer([&] {
      for (int i = 1; i <= kSoakRequests; ++i) {
        auto [request, want] = mixed_request(i, model, big_write);
        {
          std::lock_guard lock(expected_mutex);
          expected.push_back(std::move(want));
        }
        if (!invoke.send(request + "\n")) break;
        // At a sample, nothing more is sent until the memory is read: it is the memory of the
        // process that has answered request i, not of one busy with the requests after it.
        if (i % kSoakSample == 0) {
          std::unique_lock lock(expected_mutex);
          sampled_cv.wait(lock, [&] { return sampled >= i; });
        }
      }
    });
    int answered = 0;
    int mismatches = 0;
    std::string mismatch;
    while (answered < kSoakRequests) {
      const std::string line = invoke.answer();
      if (line.empty()) break;
      std::string want;
      {
        std::lock_guard lock(expected_mutex);
        want = std::move(expected.front());
        expected.pop_front();
      }
      if (line.find(want) == std::string::npos) {
        ++mismatches;
        if (mismatch.empty())
          mismatch = "answer " + std::to_string(answered + 1) + " lacks " + want + ": " +
                     line.substr(0, 300);
      }
      if (++answered % kSoakSample == 0) {
        state.counters["rss_kib_" + std::to_string(answered / 1000) + "k"] =
            static_cast<double>(rss_kib(invoke.pid()));
        {
          std::lock_guard lock(expected_mutex);
          sampled = answered;
        }
        sampled_cv.notify_one();
      }
    }
    {
      std::lock_guard lock(expected_mutex);
      sampled = kSoakRequests; // the writer never waits on a session that stopped answering
    }
    sampled_cv.notify_one();
    writer.join();
    // Idle: what the process holds once it has given back what the last large request left.
    invoke.send(big_write + "\n");
    invoke.answer();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    state.counters["rss_kib_idle"] = static_cast<double>(rss_kib(invoke.pid()));
    invoke.close_input();
    // A wrong answer is counted and the first one shown; the memory figures stand either way.
    state.counters["wrong_answers"] = mismatches;
    if (!mismatch.empty()) std::fprintf(stderr, "first wrong answer: %s\n", mismatch.c_str());
    if (answered != kSoakRequests) return state.SkipWithError("lm-invoke stopped answering");
  }
}

BENCHMARK(BM_InvokeDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PythonJsonLoads)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoakRss)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MixedSoakRss)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
  const int rc = lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    std::printf("\n");
    lm::bench::print_ratio(r, "BM_InvokeDecode/min_time:2.000",
                           "BM_PythonJsonLoads/20/iterations:1/manual_time", 1.5);
    for (const std::string soak : {"BM_SoakRss/iterations:1", "BM_MixedSoakRss/iterations:1"}) {
      double first = 0, last = 0, idle = 0;
      std::printf("%s: resident memory (KiB) after N requests:", soak.c_str());
      for (int k = 0; k <= kSoakRequests; k += kSoakSample) {
        double v = 0;
        if (r.figure(soak + ":rss_kib_" + std::to_string(k / 1000) + "k", v))
          std::printf(" %dk=%.0f", k / 1000, v);
        if (k == kSoakSample) first = v;
        if (k == kSoakRequests) last = v;
      }
      if (r.figure(soak + ":rss_kib_idle", idle)) std::printf(" idle=%.0f", idle);
      std::printf("\n");
      if (first > 0 && last > 0) {
        std::printf("%s: growth from 10k to 100k requests = %.0f KiB (goal <= 2048 KiB: %s)\n",
                    soak.c_str(), last - first, last - first <= 2048 ? "met" : "missed");
      }
    }
  });
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return rc;
}
