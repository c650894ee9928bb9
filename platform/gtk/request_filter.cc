// The web view's own refusal of the loads the page's policy does not allow: the policy's content
// rules (platform/request_policy.h) compiled by WebKit into a filter that every window's content
// manager carries.
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/gtk/internal/shell_impl.h"
#include "platform/request_policy.h"

namespace lm::platform::gtk::internal {
namespace {

struct Compiling {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr;
  std::string error;
};

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<Compiling*>(data);
  GError* error = nullptr;
  job->filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (job->filter == nullptr) job->error = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  job->done = true;
}

} // namespace

struct RequestFilterCompile::Job {
  std::filesystem::path store_dir;
  WebKitUserContentFilterStore* store = nullptr;
  std::unique_ptr<Compiling> compiling;
};

Result<RequestFilterCompile> RequestFilterCompile::begin(std::string_view csp) {
  const std::string_view refused[] = {kIpcHost};
  const std::string rules = request_rules_for_policy(csp, kAppOrigin, refused);
  // WebKit compiles into a store on disk: a private folder of its own (0700) that goes as soon
  // as the filter is made. The filter keeps the compiled rules open, and nothing stays behind for
  // another program, or the page's file access, to change before a later start reads it.
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("lm-request-rules-XXXXXX", &error);
  if (dir == nullptr) {
    std::string cause = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail(ErrorCode::kIo, "request rules: a folder to compile them in: ", cause);
  }
  auto job = std::make_unique<Job>();
  job->store_dir = dir;
  g_free(dir);
  job->compiling = std::make_unique<Compiling>();
  job->store = webkit_user_content_filter_store_new(job->store_dir.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(job->store, "request-policy", source, nullptr, on_saved,
                                        job->compiling.get());
  g_bytes_unref(source);
  RequestFilterCompile out;
  out.job_ = std::move(job);
  return out;
}

RequestFilterCompile::RequestFilterCompile() = default;
RequestFilterCompile::RequestFilterCompile(RequestFilterCompile&&) noexcept = default;

RequestFilterCompile::~RequestFilterCompile() {
  if (!job_) return;
  // Never finished (the shell did not start): the store goes once WebKit is done with it.
  Result<WebKitUserContentFilter*> filter = finish();
  if (filter) webkit_user_content_filter_unref(*filter);
}

Result<WebKitUserContentFilter*> RequestFilterCompile::finish() {
  if (!job_) return fail(ErrorCode::kInternal, "request rules: not being compiled");
  std::unique_ptr<Job> job = std::move(job_);
  // WebKit answers on the default main context; nothing else runs there before the windows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!job->compiling->done && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  Compiling* leaked = nullptr;
  if (!job->compiling->done) leaked = job->compiling.release(); // the late answer still lands in it
  g_object_unref(job->store);
  std::error_code ec;
  std::filesystem::remove_all(job->store_dir, ec);
  if (leaked != nullptr)
    return fail(ErrorCode::kTimeout, "request rules: WebKit did not compile them");
  if (job->compiling->filter == nullptr)
    return fail(ErrorCode::kInternal, "request rules: ", job->compiling->error);
  return job->compiling->filter;
}

} // namespace lm::platform::gtk::internal
