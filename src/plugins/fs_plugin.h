// The file-system plugin: the page's file commands over the capability's path scope (the
// application's own folders) and the folders added at run time (the bound paired folder).
#pragma once

#include <cstdint>
#include <memory>

#include "base/task_pool.h"
#include "platform/fs_scope.h"
#include "platform/shell.h"
#include "src/capability/fs_path_scope.h"

namespace lm::app {

// The most read_file and read_text_file return, as the paired-folder reads: 8 MiB. A larger file
// is refused with "<command> <path>: the file is larger than 8388608 bytes, the most one read
// returns (MAX_READ_BYTES)".
inline constexpr std::uint64_t kMaxPluginReadBytes = std::uint64_t{8} << 20;

// The commands with an already admitted call's arguments; every path is admitted by `scope`
// first ("forbidden path: …") and then opened beneath the admitted folder through the kernel's
// confinement, as the paired-folder commands open theirs. Blocking file I/O: called off the UI
// thread. The answer is JSON text.
[[nodiscard]] Result<std::string> run_fs_command(const FsPathScope& scope, std::string_view command,
                                                 const json::Generic& args);

// The commands run_fs_command knows.
bool is_offered_fs_command(std::string_view command);

class FsPlugin final : public platform::ShellPlugin, public platform::FsScope {
public:
  // `folders` unset: the application identifier's folders, resolved when the shell builds.
  // The commands run on `files`, in the order of the calls, with the paired-folder commands.
  FsPlugin(std::shared_ptr<const ResolvedCapability> capability, SerialQueue& files,
           std::optional<AppFolders> folders = std::nullopt);

  std::string_view name() const override { return "fs"; }
  [[nodiscard]] Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view command, platform::PageCall& call) override;

  // FsScope: the bound paired folder joins the scope, held open through a duplicate of `dir_fd`.
  [[nodiscard]] Result<void> allow_directory(const std::string& directory, int dir_fd,
                                             bool recursive) override;

private:
  std::shared_ptr<const ResolvedCapability> capability_;
  SerialQueue& files_;
  std::optional<AppFolders> folders_;
  std::shared_ptr<FsPathScope> scope_;
};

} // namespace lm::app
