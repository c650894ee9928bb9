#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lm::test {

std::filesystem::path fixture_path(const std::string& relative) {
  return std::filesystem::path(LM_FIXTURES_DIR) / relative;
}

std::string fixture(const std::string& relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << relative;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "lm-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable first so a test that removed permissions can still be cleaned.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

long status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::vector<std::string> open_to_others(const std::filesystem::path& root) {
  std::vector<std::string> out;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      out.push_back(std::string(mode) + " " + p.string());
    }
  };
  check(root);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    check(it->path());
  }
  return out;
}

Result<std::optional<Secret>> MemoryCredentialStore::get(std::string_view service,
                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_with) return tl::unexpected<Error>(*fail_with);
  auto it = entries.find({std::string(service), std::string(account)});
  if (it == entries.end()) return std::optional<Secret>{};
  return std::optional<Secret>{Secret(it->second)};
}

Result<void> MemoryCredentialStore::put(std::string_view service, std::string_view account,
                                        std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (fail_with) return tl::unexpected<Error>(*fail_with);
  entries[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<bool> MemoryCredentialStore::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (fail_with) return tl::unexpected<Error>(*fail_with);
  return entries.erase({std::string(service), std::string(account)}) > 0;
}

Result<void> FixedRandom::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    if (!bytes_.empty()) {
      b = bytes_[pos_ % bytes_.size()];
      ++pos_;
    } else {
      b = next_++;
    }
  }
  return {};
}

} // namespace lm::test
