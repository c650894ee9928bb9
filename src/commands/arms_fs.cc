// Arms of the paired-folder commands.
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"
#include "src/fs/fs_args.h"
#include "src/fs/paired_root.h"

namespace lm::app {
namespace {

// Reads the arguments with `read`; answers the invalid-arguments text at the first failure.
template <class ReadArgs>
void placeholder(Invocation& call, AppHandle& app, ReadArgs&& read) {
  ArgReader args(call.command, call.args);
  Result<void> ok = read(args, app);
  if (!ok) {
    call.responder.reject_text(ok.error().message);
    return;
  }
  call.responder.reject_text(not_available_text(call.command));
}

}  // namespace

void arm_bind_paired_root(Invocation& call, AppHandle& app) {
  placeholder(call, app, [](const ArgReader& a, AppHandle& h) -> Result<void> {
    LM_TRY(a.state<fs::PairedRootState>(h));
    LM_TRY(a.read("metadata", fs::read_pairing_metadata));
    return {};
  });
}

void arm_fs_stat(Invocation& call, AppHandle& app) {
  placeholder(call, app, [](const ArgReader& a, AppHandle& h) -> Result<void> {
    LM_TRY(a.state<fs::PairedRootState>(h));
    LM_TRY(a.text("relPath"));
    return {};
  });
}

void arm_fs_read_range(Invocation& call, AppHandle& app) {
  placeholder(call, app, [](const ArgReader& a, AppHandle& h) -> Result<void> {
    LM_TRY(a.state<fs::PairedRootState>(h));
    LM_TRY(a.text("relPath"));
    LM_TRY(a.read("range", fs::read_read_range));
    return {};
  });
}

void arm_fs_write_range(Invocation& call, AppHandle& app) {
  placeholder(call, app, [](const ArgReader& a, AppHandle& h) -> Result<void> {
    LM_TRY(a.state<fs::PairedRootState>(h));
    LM_TRY(a.text("relPath"));
    LM_TRY(a.read("write", fs::read_write_range));
    return {};
  });
}

void arm_fs_list(Invocation& call, AppHandle& app) {
  placeholder(call, app, [](const ArgReader& a, AppHandle& h) -> Result<void> {
    LM_TRY(a.state<fs::PairedRootState>(h));
    LM_TRY(a.text("relPath"));
    LM_TRY(a.read("opts", fs::read_list_opts));
    return {};
  });
}

void arm_fs_watch(Invocation& call, AppHandle& app) {
  placeholder(call, app, [](const ArgReader& a, AppHandle& h) -> Result<void> {
    LM_TRY(a.state<fs::PairedRootState>(h));
    LM_TRY(a.text("relPath"));
    LM_TRY(a.boolean("recursive"));
    return {};
  });
}

}  // namespace lm::app
