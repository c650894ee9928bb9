#include "platform/embedded_assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::platform {
namespace {

constexpr std::string_view kEntryPage = "/index.html";

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
  bool text;
  // A document the web view renders with scripts of its own (HTML, XHTML, SVG, XML), or a script
  // a worker can be started from: it gets the content security policy, whatever its extension.
  // A worker takes its policy from its own script's answer, not from the page that starts it.
  bool policy = false;
};

// Module scripts and WebAssembly need their exact types: WebKit refuses a module script or a
// streamed wasm compile with any other.
constexpr std::array<MimeEntry, 31> kMimeTypes = {{
    {"html", "text/html", true, true},
    {"htm", "text/html", true, true},
    {"xhtml", "application/xhtml+xml", true, true},
    {"js", "text/javascript", true, true},
    {"mjs", "text/javascript", true, true},
    {"cjs", "text/javascript", true, true},
    {"css", "text/css", true},
    {"json", "application/json", true},
    {"map", "application/json", true},
    {"webmanifest", "application/manifest+json", true},
    {"wasm", "application/wasm", false},
    {"png", "image/png", false},
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"gif", "image/gif", false},
    {"webp", "image/webp", false},
    {"avif", "image/avif", false},
    {"svg", "image/svg+xml", true, true},
    {"ico", "image/x-icon", false},
    {"woff", "font/woff", false},
    {"woff2", "font/woff2", false},
    {"ttf", "font/ttf", false},
    {"otf", "font/otf", false},
    {"txt", "text/plain", true},
    {"md", "text/markdown", true},
    {"ts", "text/plain", true},
    {"sha256", "text/plain", true},
    {"xml", "application/xml", true, true},
    {"pdf", "application/pdf", false},
    {"mp3", "audio/mpeg", false},
    {"mp4", "video/mp4", false},
}};

const MimeEntry* mime_entry_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string ext = ascii::lowered(name.substr(dot + 1));
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == ext) return &entry;
  }
  return nullptr;
}

} // namespace

const EmbeddedFile* AssetStore::find(std::string_view path) const {
  auto files = assets_.files;
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::optional<std::vector<std::uint8_t>>> AssetStore::get(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (file == nullptr) return std::optional<std::vector<std::uint8_t>>{};
  LM_TRY_ASSIGN(auto body, unpack_brotli(file->brotli, file->unpacked_size),
                "embedded file " + std::string(path));
  return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

Result<std::vector<std::uint8_t>> unpack_brotli(std::span<const std::uint8_t> packed,
                                                std::size_t unpacked_size) {
  std::vector<std::uint8_t> out(unpacked_size);
  std::size_t produced = out.size();
  BrotliDecoderResult r =
      BrotliDecoderDecompress(packed.size(), packed.data(), &produced, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS)
    return fail(ErrorCode::kInternal, "brotli: corrupt or oversized stream");
  if (produced != unpacked_size)
    return fail(ErrorCode::kInternal, "brotli: stream shorter than recorded");
  return out;
}

std::string asset_request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = unicode::to_utf8_lossy(ascii::percent_decode(path));
  if (decoded.empty() || decoded == "/") return std::string(kEntryPage);
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

const EmbeddedFile* resolve_asset(const AssetStore& store, std::string_view target) {
  std::string path = asset_request_path(target);
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (const EmbeddedFile* f = store.find(candidate)) return f;
  }
  return store.find(kEntryPage);
}

std::string_view mime_type_for(std::string_view path) {
  const MimeEntry* entry = mime_entry_for(path);
  return entry == nullptr ? std::string_view("application/octet-stream") : entry->type;
}

Result<AssetResponse> serve_asset(const AssetStore& store, std::string_view target,
                                  std::string_view csp) {
  const EmbeddedFile* file = resolve_asset(store, target);
  if (file == nullptr) return fail(ErrorCode::kNotFound, "asset: the table has no entry page");
  AssetResponse out;
  out.path = std::string(file->path);
  LM_TRY_ASSIGN(out.body, unpack_brotli(file->brotli, file->unpacked_size), "asset " + out.path);
  const MimeEntry* entry = mime_entry_for(out.path);
  out.content_type = entry == nullptr ? "application/octet-stream" : std::string(entry->type);
  if (entry != nullptr && entry->text) out.content_type += "; charset=utf-8";
  if (entry != nullptr && entry->policy) out.csp = std::string(csp);
  return out;
}

} // namespace lm::platform
