// A writer killed at random points during fs_write_range: the target must be wholly old or
// wholly new after every kill, and the next write must succeed over any leftover. Bounded in
// rounds and time so it stays a few seconds in CI.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "lm-path/components.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"
#include "tests/support/test_support.h"

namespace lm::fs {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 4 << 20;
constexpr std::size_t kChangeAt = 2 << 20;
constexpr int kMinRounds = 5;
constexpr int kMaxRounds = 25;
constexpr auto kBudget = std::chrono::seconds(3);

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Forks a writer that binds `root` and replaces [kChangeAt, +4096) of `rel`; returns its pid.
pid_t spawn_writer(const std::string& root, const std::string& rel, const std::string& old_sha) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  PairedRootState state;
  store_paired_root(state,
                    *hold_paired_root(root, sha256_hex(path::normalized_root_text(root)), "crash"));
  auto r =
      fs_write_range(state, rel, {kChangeAt, 4096, base64_encode(std::string(4096, 'B')), old_sha});
  ::_exit(r ? 0 : 1);
}

TEST(FsCrash, AKilledWriterLeavesTheTargetWhollyOldOrWhollyNew) {
  test::TempDir tmp;
  std::string root = stdfs::canonical(tmp.path()).string();
  const std::string target = root + "/data.bin";
  std::string old_content(kFileBytes, '\0');
  for (std::size_t i = 0; i < kFileBytes; ++i) old_content[i] = static_cast<char>('a' + i % 23);
  std::string new_content = old_content;
  new_content.replace(kChangeAt, 4096, std::string(4096, 'B'));
  const std::string old_sha = sha256_hex(old_content), new_sha = sha256_hex(new_content);
  auto reset = [&] { std::ofstream(target, std::ios::binary | std::ios::trunc) << old_content; };

  // How long one whole write takes here: the kills are spread over that span.
  reset();
  auto t0 = Clock::now();
  pid_t timing = spawn_writer(root, "data.bin", old_sha);
  int status = 0;
  ASSERT_EQ(::waitpid(timing, &status, 0), timing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  ASSERT_EQ(sha256_hex(slurp(target)), new_sha);

  std::random_device seed_source;
  unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", one write " + std::to_string(span_us) + " us");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay_us(0, span_us + span_us / 5);
  int rounds = 0, old_seen = 0, new_seen = 0;
  auto started = Clock::now();
  while (rounds < kMinRounds || (rounds < kMaxRounds && Clock::now() - started < kBudget)) {
    reset();
    pid_t writer = spawn_writer(root, "data.bin", old_sha);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    std::string now = sha256_hex(slurp(target));
    ASSERT_TRUE(now == old_sha || now == new_sha) << "partial target after round " << rounds;
    (now == old_sha ? old_seen : new_seen)++;
    ++rounds;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("old_after_kill", old_seen);
  RecordProperty("new_after_kill", new_seen);

  // Whatever a killed writer left beside the target, the next write goes through and leaves
  // nothing behind.
  reset();
  PairedRootState state;
  store_paired_root(state,
                    *hold_paired_root(root, sha256_hex(path::normalized_root_text(root)), "after"));
  auto r = fs_write_range(state, "data.bin",
                          {kChangeAt, 4096, base64_encode(std::string(4096, 'B')), old_sha});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->new_sha256, new_sha);
  for (const auto& e : stdfs::directory_iterator(root)) EXPECT_EQ(e.path().filename(), "data.bin");
}

} // namespace
} // namespace lm::fs
