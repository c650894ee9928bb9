// A file-system plugin scope that records what was allowed; `fail_with` makes additions fail.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs_scope.h"

namespace lm::test {

class FakeFsScope final : public platform::FsScope {
public:
  Result<void> allow_directory(const std::string& directory, int dir_fd, bool recursive) override {
    if (fail_with) return fail(ErrorCode::kIo, *fail_with);
    if (dir_fd < 0) return fail(ErrorCode::kInvalidArgument, "no descriptor for the folder");
    allowed.emplace_back(directory, recursive);
    return {};
  }

  std::optional<std::string> fail_with;
  std::vector<std::pair<std::string, bool>> allowed;
};

} // namespace lm::test
