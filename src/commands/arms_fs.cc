// Arms of the paired-folder commands: read the arguments in the table's order, run the command,
// answer its JSON reply or its page error object.
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"
#include "src/fs/fs_args.h"
#include "src/fs/fs_commands.h"
#include "src/fs/paired_root.h"

namespace lm::app {
namespace {

// Runs `body` with the arguments read by `read`; the invalid-arguments text at the first failure.
template <class Read, class Body>
void run(Invocation& call, AppHandle& app, Read&& read, Body&& body) {
  ArgReader args(call.command, call.args);
  auto state = args.state<fs::PairedRootState>(app);
  if (!state) {
    call.reply.reject_text(state.error().message);
    return;
  }
  auto values = read(args);
  if (!values) {
    call.reply.reject_text(values.error().message);
    return;
  }
  answer(call.reply, body(**state, *values));
}

template <class Record> struct PathAnd {
  std::string rel_path;
  Record record;
};

// relPath, then the record under `key`, in the command's order.
template <class Record, class Reader>
Result<PathAnd<Record>> read_path_and(const ArgReader& a, std::string_view key, Reader&& reader) {
  LM_TRY_ASSIGN(std::string rel, a.text("relPath"));
  LM_TRY_ASSIGN(Record record, a.read(key, reader));
  return PathAnd<Record>{std::move(rel), std::move(record)};
}

} // namespace

void arm_bind_paired_root(Invocation& call, AppHandle& app) {
  run(
      call, app, [](const ArgReader& a) { return a.read("metadata", fs::read_pairing_metadata); },
      [&app](fs::PairedRootState& s, const fs::PairingMetadata& m) {
        return fs::bind_paired_root(app.platform.fs_scope, s, m);
      });
}

void arm_fs_stat(Invocation& call, AppHandle& app) {
  run(
      call, app, [](const ArgReader& a) { return a.text("relPath"); },
      [](fs::PairedRootState& s, const std::string& rel) { return fs::fs_stat(s, rel); });
}

void arm_fs_read_range(Invocation& call, AppHandle& app) {
  run(
      call, app,
      [](const ArgReader& a) {
        return read_path_and<fs::ReadRange>(a, "range", fs::read_read_range);
      },
      [](fs::PairedRootState& s, const PathAnd<fs::ReadRange>& v) {
        return fs::fs_read_range(s, v.rel_path, v.record);
      });
}

void arm_fs_write_range(Invocation& call, AppHandle& app) {
  run(
      call, app,
      [](const ArgReader& a) {
        return read_path_and<fs::WriteRange>(a, "write", fs::read_write_range);
      },
      [](fs::PairedRootState& s, const PathAnd<fs::WriteRange>& v) {
        return fs::fs_write_range(s, v.rel_path, v.record);
      });
}

void arm_fs_list(Invocation& call, AppHandle& app) {
  run(
      call, app,
      [](const ArgReader& a) { return read_path_and<fs::ListOpts>(a, "opts", fs::read_list_opts); },
      [](fs::PairedRootState& s, const PathAnd<fs::ListOpts>& v) {
        return fs::fs_list(s, v.rel_path, v.record);
      });
}

void arm_fs_watch(Invocation& call, AppHandle& app) {
  run(
      call, app,
      [](const ArgReader& a) { return read_path_and<bool>(a, "recursive", json::read_bool); },
      [](fs::PairedRootState& s, const PathAnd<bool>& v) {
        return fs::fs_watch(s, v.rel_path, v.record);
      });
}

} // namespace lm::app
