// The paired root: the one local folder the page has bound, shared by the file commands.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

namespace lm::fs {

struct PairedRoot {
  std::string root_path;  // canonical path of the bound folder
  std::string root_fingerprint;
  std::string pairing_id;
};

// Managed state: a read-write lock over the optional bound root, created empty.
struct PairedRootState {
  std::shared_mutex lock;
  std::optional<PairedRoot> root;
};

}  // namespace lm::fs
