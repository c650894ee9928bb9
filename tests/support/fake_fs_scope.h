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
  Result<void> allow_directory(const std::string& directory, bool recursive) override {
    if (fail_with) return fail(ErrorCode::kIo, *fail_with);
    allowed.emplace_back(directory, recursive);
    return {};
  }

  std::optional<std::string> fail_with;
  std::vector<std::pair<std::string, bool>> allowed;
};

} // namespace lm::test
