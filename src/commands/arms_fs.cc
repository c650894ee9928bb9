// Arms of the paired-folder commands. Each has a struct of its arguments and a reader that takes
// the paired-root state, then the command's keys in order; the arm is its reader and its body,
// which runs the command and answers with its JSON reply or its page error object.
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"
#include "src/fs/fs_args.h"
#include "src/fs/fs_commands.h"
#include "src/fs/paired_root.h"

namespace lm::app {
namespace {

struct BindPairedRootArgs {
  std::shared_ptr<fs::PairedRootState> state;
  fs::PairingMetadata metadata;
};

[[nodiscard]] Result<BindPairedRootArgs> read_bind_paired_root(const ArgReader& args,
                                                               const AppHandle& app) {
  BindPairedRootArgs out;
  LM_TRY_ASSIGN(out.state, args.state<fs::PairedRootState>(app));
  LM_TRY_ASSIGN(out.metadata, args.read("metadata", fs::read_pairing_metadata));
  return out;
}

struct FsStatArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
};

[[nodiscard]] Result<FsStatArgs> read_fs_stat(const ArgReader& args, const AppHandle& app) {
  FsStatArgs out;
  LM_TRY_ASSIGN(out.state, args.state<fs::PairedRootState>(app));
  LM_TRY_ASSIGN(out.rel_path, args.text("relPath"));
  return out;
}

struct FsReadRangeArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  fs::ReadRange range;
};

[[nodiscard]] Result<FsReadRangeArgs> read_fs_read_range(const ArgReader& args,
                                                         const AppHandle& app) {
  FsReadRangeArgs out;
  LM_TRY_ASSIGN(out.state, args.state<fs::PairedRootState>(app));
  LM_TRY_ASSIGN(out.rel_path, args.text("relPath"));
  LM_TRY_ASSIGN(out.range, args.read("range", fs::read_read_range));
  return out;
}

struct FsWriteRangeArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  fs::WriteRange write;
};

[[nodiscard]] Result<FsWriteRangeArgs> read_fs_write_range(const ArgReader& args,
                                                           const AppHandle& app) {
  FsWriteRangeArgs out;
  LM_TRY_ASSIGN(out.state, args.state<fs::PairedRootState>(app));
  LM_TRY_ASSIGN(out.rel_path, args.text("relPath"));
  LM_TRY_ASSIGN(out.write, args.read("write", fs::read_write_range));
  return out;
}

struct FsListArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  fs::ListOpts opts;
};

[[nodiscard]] Result<FsListArgs> read_fs_list(const ArgReader& args, const AppHandle& app) {
  FsListArgs out;
  LM_TRY_ASSIGN(out.state, args.state<fs::PairedRootState>(app));
  LM_TRY_ASSIGN(out.rel_path, args.text("relPath"));
  LM_TRY_ASSIGN(out.opts, args.read("opts", fs::read_list_opts));
  return out;
}

struct FsWatchArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  bool recursive = false;
};

[[nodiscard]] Result<FsWatchArgs> read_fs_watch(const ArgReader& args, const AppHandle& app) {
  FsWatchArgs out;
  LM_TRY_ASSIGN(out.state, args.state<fs::PairedRootState>(app));
  LM_TRY_ASSIGN(out.rel_path, args.text("relPath"));
  LM_TRY_ASSIGN(out.recursive, args.boolean("recursive"));
  return out;
}

} // namespace

void arm_bind_paired_root(Invocation& call, AppHandle& app) {
  with_args(call, app, read_bind_paired_root, [&](auto& a) {
    answer(call.reply, fs::bind_paired_root(app.platform.fs_scope, *a.state, a.metadata));
  });
}

void arm_fs_stat(Invocation& call, AppHandle& app) {
  with_args(call, app, read_fs_stat,
            [&](auto& a) { answer(call.reply, fs::fs_stat(*a.state, a.rel_path)); });
}

void arm_fs_read_range(Invocation& call, AppHandle& app) {
  with_args(call, app, read_fs_read_range,
            [&](auto& a) { answer(call.reply, fs::fs_read_range(*a.state, a.rel_path, a.range)); });
}

void arm_fs_write_range(Invocation& call, AppHandle& app) {
  with_args(call, app, read_fs_write_range, [&](auto& a) {
    answer(call.reply, fs::fs_write_range(*a.state, a.rel_path, a.write));
  });
}

void arm_fs_list(Invocation& call, AppHandle& app) {
  with_args(call, app, read_fs_list,
            [&](auto& a) { answer(call.reply, fs::fs_list(*a.state, a.rel_path, a.opts)); });
}

void arm_fs_watch(Invocation& call, AppHandle& app) {
  with_args(call, app, read_fs_watch,
            [&](auto& a) { answer(call.reply, fs::fs_watch(*a.state, a.rel_path, a.recursive)); });
}

} // namespace lm::app
