// Paired-folder commands against the work they cannot avoid: fs_read_range of a whole 8 MiB
// file versus SHA-256 and base64 of the same bytes in memory (goal: within 1.3x), and fs_list
// of 5,000 files versus a bare readdir + lstat walk (goal: within 3x). Prints the ratios.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench/ratio_report.h"
#include "lm-path/components.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"

namespace {

namespace stdfs = std::filesystem;
using namespace lm;

constexpr std::size_t kReadBytes = 8 * 1024 * 1024;
constexpr int kListFiles = 5000;

struct Tree {
  std::string root;
  std::string content;
  fs::PairedRootState state;

  Tree() {
    std::string templ = (stdfs::temp_directory_path() / "lm-fs-bench-XXXXXX").string();
    root = stdfs::canonical(::mkdtemp(templ.data())).string();
    content.resize(kReadBytes);
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(root + "/big.bin", std::ios::binary) << content;
    stdfs::create_directories(root + "/many");
    for (int i = 0; i < kListFiles; ++i) {
      int fd = ::open((root + "/many/file-" + std::to_string(i) + ".txt").c_str(),
                      O_CREAT | O_WRONLY, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
      ::close(fd);
    }
    fs::store_paired_root(
        state,
        *fs::hold_paired_root(root, fs::sha256_hex(path::normalized_root_text(root)), "bench"));
  }
  ~Tree() { stdfs::remove_all(root); }
};

Tree* g_tree = nullptr;

// The command and its reply as the JSON text the page receives (the base64 is made there).
void BM_FsReadRangeWhole8MiB(benchmark::State& st) {
  for (auto _ : st) {
    auto r = fs::fs_read_range(g_tree->state, "big.bin", {0, std::nullopt});
    if (!r) st.SkipWithError(r.error().display().c_str());
    std::string text = fs::reply_text(*r);
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kReadBytes));
}

void BM_Sha256Base64InMemory(benchmark::State& st) {
  const std::string& bytes = g_tree->content;
  for (auto _ : st) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(md);
    benchmark::DoNotOptimize(b64);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kReadBytes));
}

// The listing and its reply text.
void BM_FsList5000(benchmark::State& st) {
  for (auto _ : st) {
    auto r = fs::fs_list(g_tree->state, "many", {});
    if (!r || r->entries.size() != kListFiles) st.SkipWithError("listing failed");
    std::string text = fs::reply_text(*r);
    benchmark::DoNotOptimize(text);
  }
}

void BM_ReaddirLstat5000(benchmark::State& st) {
  const std::string dir = g_tree->root + "/many";
  for (auto _ : st) {
    DIR* d = ::opendir(dir.c_str());
    std::size_t n = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' &&
          (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
        continue;
      struct stat s;
      if (::fstatat(::dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) ++n;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_FsReadRangeWhole8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Base64InMemory)->Unit(benchmark::kMillisecond);
// Five repetitions each; the ratio compares the quickest of each (see ratio_report.h).
BENCHMARK(BM_FsList5000)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReaddirLstat5000)->Unit(benchmark::kMillisecond)->Repetitions(5);

} // namespace

int main(int argc, char** argv) {
  Tree tree;
  g_tree = &tree;
  return lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    lm::bench::print_ratio(r, "BM_FsReadRangeWhole8MiB", "BM_Sha256Base64InMemory", 1.3);
    lm::bench::print_ratio(r, "BM_FsList5000/repeats:5", "BM_ReaddirLstat5000/repeats:5", 3.0);
  });
}
