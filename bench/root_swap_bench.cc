// Stress run: another local user loops an atomic exchange (renameat2 RENAME_EXCHANGE) of the
// paired folder with a link to a private folder, while the program reads and writes through
// the paired-folder commands and the file-system plugin. Prints how many calls answered with
// the private folder's file, how many writes landed there, and what else was answered.
//
//   root_swap_bench [reads] [writes]     (defaults 3000 and 300)
//
// As root the exchanging user is a throw-away system user (useradd/userdel) who may rename
// entries of the shared folder (its group, mode 0770, no sticky bit); otherwise it is the same
// user in a child process, which is all the race needs.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/json/json.h"
#include "lm-path/components.h"
#include "src/capability/fs_path_scope.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"
#include "src/plugins/fs_plugin.h"

namespace {

namespace stdfs = std::filesystem;
using namespace lm;

constexpr std::string_view kPaired = "paired folder\n";
constexpr std::string_view kPrivate = "PRIVATE\n";

struct OtherUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  OtherUser() {
    if (::geteuid() != 0) return;
    std::string candidate = "lmswap" + std::to_string(::getpid());
    std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin " + candidate +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (passwd* pw = ::getpwnam(candidate.c_str())) {
      name = candidate;
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  ~OtherUser() {
    if (!name.empty()) (void)!std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exchanging child: makes its link and swaps it with the paired folder until killed.
pid_t start_swapper(const OtherUser& user, const std::string& shared, const std::string& target) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!user.name.empty()) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      ::_exit(2);
  }
  int dir = ::open(shared.c_str(), O_PATH | O_DIRECTORY);
  if (dir < 0 || ::symlinkat(target.c_str(), dir, "swap") != 0) ::_exit(3);
  for (;;) ::syscall(SYS_renameat2, dir, "proj", dir, "swap", RENAME_EXCHANGE);
}

void stop_swapper(pid_t pid, const std::string& shared) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Put the folder back under its name.
  if (stdfs::is_symlink(shared + "/proj")) {
    ::syscall(SYS_renameat2, AT_FDCWD, (shared + "/proj").c_str(), AT_FDCWD,
              (shared + "/swap").c_str(), RENAME_EXCHANGE);
  }
}

struct Tally {
  long attempts = 0;
  long paired = 0;
  long private_answers = 0;
  std::map<std::string, long> errors;
  void print(const char* what) const {
    std::printf("%-34s attempts %6ld  paired %6ld  PRIVATE %5ld\n", what, attempts, paired,
                private_answers);
    for (const auto& [text, n] : errors) std::printf("    %6ld x %s\n", n, text.c_str());
  }
};

long count_new_files(const std::string& dir, std::string_view prefix) {
  long n = 0;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

} // namespace

int main(int argc, char** argv) {
  long reads = argc > 1 ? std::atol(argv[1]) : 3000;
  long writes = argc > 2 ? std::atol(argv[2]) : 300;
  OtherUser user;

  std::string templ = (stdfs::temp_directory_path() / "lm-root-swap-XXXXXX").string();
  const std::string base = stdfs::canonical(::mkdtemp(templ.data())).string();
  const std::string shared = base + "/shared";
  const std::string proj = shared + "/proj";
  const std::string secret = base + "/private";
  ::chmod(base.c_str(), 0755);
  stdfs::create_directories(proj);
  stdfs::create_directories(secret);
  ::chmod(secret.c_str(), 0700);
  if (!user.name.empty()) {
    // The team folder: the other user's group may rename its entries; no sticky bit.
    if (::chown(shared.c_str(), 0, user.gid) != 0 || ::chmod(shared.c_str(), 0770) != 0) return 1;
  }
  std::ofstream(proj + "/notes.txt", std::ios::binary) << kPaired;
  std::ofstream(secret + "/notes.txt", std::ios::binary) << kPrivate;
  std::printf("exchanging user: %s; kernel %s\n",
              user.name.empty() ? "the same user (not root)" : user.name.c_str(),
              slurp("/proc/sys/kernel/osrelease").c_str());

  fs::PairedRootState state;
  auto bound = fs::bind_paired_root(
      nullptr, state, {proj, fs::sha256_hex(path::normalized_root_text(proj)), "bench"});
  if (!bound) {
    std::fprintf(stderr, "bind: %s\n", bound.error().display().c_str());
    return 1;
  }
  const stdfs::path none = base + "/none";
  app::FsPathScope scope(app::ResolvedCapability{}, app::AppFolders{none, none, none, none, none});
  scope.allow_directory(proj, true);

  pid_t swapper = start_swapper(user, shared, secret);
  ::usleep(20000);

  Tally read_cmd;
  for (long i = 0; i < reads; ++i) {
    ++read_cmd.attempts;
    auto r = fs::fs_read_range(state, "notes.txt", {0, std::nullopt});
    if (!r) {
      ++read_cmd.errors[r.error().display()];
    } else if (r->bytes == kPrivate) {
      ++read_cmd.private_answers;
    } else if (r->bytes == kPaired) {
      ++read_cmd.paired;
    } else {
      ++read_cmd.errors["other bytes"];
    }
  }
  Tally write_cmd;
  long write_ok = 0;
  for (long i = 0; i < writes; ++i) {
    ++write_cmd.attempts;
    auto w = fs::fs_write_range(state, "new-" + std::to_string(i) + ".txt",
                                {0, 0, fs::base64_encode("x"), fs::sha256_hex("")});
    if (w) {
      ++write_ok;
    } else {
      ++write_cmd.errors[w.error().display()];
    }
  }
  Tally plugin_read;
  const std::string notes = proj + "/notes.txt";
  for (long i = 0; i < reads; ++i) {
    ++plugin_read.attempts;
    json::Generic args = {{"path", notes}};
    auto r = app::run_fs_command(scope, "read_text_file", args);
    if (!r) {
      ++plugin_read.errors[r.error().message];
    } else if (*r == json::quote(kPrivate)) {
      ++plugin_read.private_answers;
    } else if (*r == json::quote(kPaired)) {
      ++plugin_read.paired;
    } else {
      ++plugin_read.errors["other answer"];
    }
  }
  Tally plugin_write;
  long plugin_write_ok = 0;
  for (long i = 0; i < writes; ++i) {
    ++plugin_write.attempts;
    const std::string file = proj + "/pnew-" + std::to_string(i) + ".txt";
    json::Generic args = {{"path", file}, {"data", "x"}};
    auto r = app::run_fs_command(scope, "write_text_file", args);
    if (r) {
      ++plugin_write_ok;
    } else {
      // Counted by the message, with the file's own path left out.
      std::string message = r.error().message;
      if (auto at = message.find(file); at != std::string::npos)
        message.replace(at, file.size(), "<file>");
      ++plugin_write.errors[message];
    }
  }
  stop_swapper(swapper, shared);

  read_cmd.print("fs_read_range notes.txt");
  long landed = count_new_files(secret, "new-");
  std::printf("%-34s attempts %6ld  answered ok %5ld  in paired %5ld  in PRIVATE %5ld\n",
              "fs_write_range new-N.txt", write_cmd.attempts, write_ok,
              count_new_files(proj, "new-"), landed);
  for (const auto& [text, n] : write_cmd.errors) std::printf("    %6ld x %s\n", n, text.c_str());
  plugin_read.print("plugin read_text_file notes.txt");
  long plugin_landed = count_new_files(secret, "pnew-");
  std::printf("%-34s attempts %6ld  answered ok %5ld  in paired %5ld  in PRIVATE %5ld\n",
              "plugin write_text_file pnew-N.txt", plugin_write.attempts, plugin_write_ok,
              count_new_files(proj, "pnew-"), plugin_landed);
  for (const auto& [text, n] : plugin_write.errors) std::printf("    %6ld x %s\n", n, text.c_str());

  std::error_code ec;
  stdfs::remove_all(base, ec);
  return read_cmd.private_answers + landed + plugin_read.private_answers + plugin_landed == 0 ? 0
                                                                                              : 3;
}
