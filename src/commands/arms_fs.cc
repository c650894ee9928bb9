// Arms of the paired-folder commands. Each has a struct of its arguments and a table that takes
// the paired-root state, then the command's keys in order; the arm is its table and its body,
// which runs the command and answers with its JSON reply or its page error object.
#include "src/commands/answer_fs.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/fs/fs_args.h"
#include "src/fs/fs_commands.h"
#include "src/fs/paired_root.h"

namespace lm::app {
namespace {

using page_args::key;
using page_args::state;

struct BindPairedRootArgs {
  std::shared_ptr<fs::PairedRootState> state;
  fs::PairingMetadata metadata;
};
constexpr page_args::Table kBindPairedRoot{
    state(&BindPairedRootArgs::state),
    key("metadata", &BindPairedRootArgs::metadata, fs::read_pairing_metadata),
};

struct FsStatArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
};
constexpr page_args::Table kFsStat{
    state(&FsStatArgs::state),
    key("relPath", &FsStatArgs::rel_path, json::read_text),
};

struct FsReadRangeArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  fs::ReadRange range;
};
constexpr page_args::Table kFsReadRange{
    state(&FsReadRangeArgs::state),
    key("relPath", &FsReadRangeArgs::rel_path, json::read_text),
    key("range", &FsReadRangeArgs::range, fs::read_read_range),
};

struct FsWriteRangeArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  fs::WriteRange write;
};
constexpr page_args::Table kFsWriteRange{
    state(&FsWriteRangeArgs::state),
    key("relPath", &FsWriteRangeArgs::rel_path, json::read_text),
    key("write", &FsWriteRangeArgs::write, fs::read_write_range),
};

struct FsListArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  fs::ListOpts opts;
};
constexpr page_args::Table kFsList{
    state(&FsListArgs::state),
    key("relPath", &FsListArgs::rel_path, json::read_text),
    key("opts", &FsListArgs::opts, fs::read_list_opts),
};

struct FsWatchArgs {
  std::shared_ptr<fs::PairedRootState> state;
  std::string rel_path;
  bool recursive = false;
};
constexpr page_args::Table kFsWatch{
    state(&FsWatchArgs::state),
    key("relPath", &FsWatchArgs::rel_path, json::read_text),
    key("recursive", &FsWatchArgs::recursive, json::read_bool),
};

} // namespace

void arm_bind_paired_root(Invocation& call, AppHandle& app) {
  with_args(call, app, kBindPairedRoot, [&](auto& a) {
    answer(call.reply, fs::bind_paired_root(app.platform.fs_scope, *a.state, a.metadata));
  });
}

void arm_fs_stat(Invocation& call, AppHandle& app) {
  with_args(call, app, kFsStat,
            [&](auto& a) { answer(call.reply, fs::fs_stat(*a.state, a.rel_path)); });
}

void arm_fs_read_range(Invocation& call, AppHandle& app) {
  with_args(call, app, kFsReadRange,
            [&](auto& a) { answer(call.reply, fs::fs_read_range(*a.state, a.rel_path, a.range)); });
}

void arm_fs_write_range(Invocation& call, AppHandle& app) {
  with_args(call, app, kFsWriteRange, [&](auto& a) {
    answer(call.reply, fs::fs_write_range(*a.state, a.rel_path, a.write));
  });
}

void arm_fs_list(Invocation& call, AppHandle& app) {
  with_args(call, app, kFsList,
            [&](auto& a) { answer(call.reply, fs::fs_list(*a.state, a.rel_path, a.opts)); });
}

void arm_fs_watch(Invocation& call, AppHandle& app) {
  with_args(call, app, kFsWatch,
            [&](auto& a) { answer(call.reply, fs::fs_watch(*a.state, a.rel_path, a.recursive)); });
}

} // namespace lm::app
