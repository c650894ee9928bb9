// Start-up: from process start until the page of window "main" is ready and its snapshot is
// saved, for the program (LOAMSTEAD_SCREENSHOT mode) and for the minimal WebKitGTK window that
// loads the same page from the same scheme, the web content sandbox on in both. Two figures per
// run: the wall time, and the CPU time of the whole process tree (the web and network processes
// included: the benchmark reaps every descendant, orphans too). The runs of the two alternate, so
// both see the same load on the machine. The minimal window's page answers its own calls with
// what the program answers, so both draw the same page; the benchmark checks that the two pages'
// texts agree (the installation fingerprint aside) before it reports. Goals: the program
// within 1.1x of the minimal window by either figure. Both wait for the page's readiness with the
// same check, one that watches the page's state (neither notices it late by a timer's tick). Needs
// a display (run it under scripts/with-test-services.sh).
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Figures {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;
};

double cpu_ms_of_children() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Figures run_once(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env, args;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Figures f;
  const double cpu_before = cpu_ms_of_children();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  f.ok =
      rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The web and network processes outlive the program by a moment; as this process is their
  // subreaper, they are waited for here (5 s at most) and their CPU time counts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) break;
    if (reaped <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.cpu_ms = cpu_ms_of_children() - cpu_before;
  return f;
}

// A page's saved text with the installation fingerprint (32 hexadecimal digits) masked.
std::string page_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  static const std::regex kFingerprint("\\b[0-9a-f]{32}\\b");
  return std::regex_replace(all.str(), kFingerprint, "<fingerprint>");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& program, const std::vector<double>& peer,
            double goal) {
  const double p = median(program), m = median(peer);
  std::printf("%s: program %.0f ms / minimal window %.0f ms = %.2fx (goal <= %.2fx: %s)\n", what, p,
              m, m > 0 ? p / m : 0, goal, m > 0 && p / m <= goal ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv) {
  int runs = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--runs=")) runs = std::max(1, std::atoi(a.c_str() + 7));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "startup_bench needs a display (run under scripts/with-test-services.sh)\n");
    return 1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::vector<std::string> program = {LM_LOAMSTEAD_EXE};
  const std::vector<std::string> program_env = {"LOAMSTEAD_SCREENSHOT=" LM_BENCH_OUT
                                                "/startup-program.png"};
  const std::vector<std::string> minimal = {LM_MINIMAL_WEBVIEW_EXE,
                                            LM_BENCH_OUT "/startup-minimal.png"};
  // One start of each first, not counted: the files they read come into the page cache.
  run_once(program, program_env);
  run_once(minimal, {});
  std::vector<double> program_wall, program_cpu, minimal_wall, minimal_cpu;
  std::printf("%-4s %12s %12s %12s %12s\n", "run", "program ms", "cpu ms", "minimal ms", "cpu ms");
  for (int i = 0; i < runs; ++i) {
    const Figures p = run_once(program, program_env);
    const Figures m = run_once(minimal, {});
    if (!p.ok || !m.ok) {
      std::fprintf(stderr, "run %d: the %s did not finish cleanly\n", i,
                   p.ok ? "minimal window" : "program");
      return 1;
    }
    std::printf("%-4d %12.0f %12.0f %12.0f %12.0f\n", i, p.wall_ms, p.cpu_ms, m.wall_ms, m.cpu_ms);
    program_wall.push_back(p.wall_ms);
    program_cpu.push_back(p.cpu_ms);
    minimal_wall.push_back(m.wall_ms);
    minimal_cpu.push_back(m.cpu_ms);
  }
  const std::string shown = page_text(LM_BENCH_OUT "/startup-program.png.txt");
  if (shown.empty() || shown != page_text(LM_BENCH_OUT "/startup-minimal.png.txt")) {
    std::fprintf(stderr, "the two pages do not show the same: compare %s and %s\n",
                 LM_BENCH_OUT "/startup-program.png.txt", LM_BENCH_OUT "/startup-minimal.png.txt");
    return 1;
  }
  std::printf("medians of %d runs:\n", runs);
  report("wall", program_wall, minimal_wall, 1.1);
  report("cpu", program_cpu, minimal_cpu, 1.1);
  return 0;
}
