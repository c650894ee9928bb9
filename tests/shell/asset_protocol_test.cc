#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/embedded_assets.h"
#include "platform/web_assets.h"

namespace lm::platform {
namespace {

// A small table built the way embed-assets builds it.
class Table {
public:
  explicit Table(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [path, body] : files) {
      std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(body.size()) + 64);
      std::size_t size = packed.size();
      BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                            packed.data());
      packed.resize(size);
      paths_.push_back(path);
      bodies_.push_back(std::move(packed));
      sizes_.push_back(body.size());
    }
    for (std::size_t i = 0; i < paths_.size(); ++i)
      entries_.push_back({paths_[i], bodies_[i], sizes_[i]});
  }
  AssetStore store() const { return AssetStore(EmbeddedAssets{entries_}); }
  std::vector<EmbeddedFile>& entries() { return entries_; }

private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> bodies_;
  std::vector<std::size_t> sizes_;
  std::vector<EmbeddedFile> entries_;
};

const std::string kIndex = "<!doctype html><title>Loamstead</title><div id=root></div>";
const std::string kScript = "export const answer = 42;\n";
const std::string kPolicy = "default-src 'self'; img-src 'self' data: https:";

Table sample_table() {
  return Table({{"/index.html", kIndex},
                {"/assets/index-1a2b3c4d.js", kScript},
                {"/assets/core-5e6f7a8b.wasm", std::string("\0asm\1\0\0\0", 8)},
                {"/fonts/lato/lato-400-normal.woff2", "wOF2 font bytes"},
                {"/loamstead-logo.png", "\x89PNG\r\n\x1a\n image"},
                {"/about.html", "<p>about</p>"},
                {"/docs/index.html", "<p>docs</p>"},
                {"/caf\xC3\xA9.txt", "coffee"},
                {"/site.webmanifest", "{}"}});
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(AssetProtocol, RequestsFindTheirFileThroughTheFallbackOrder) {
  Table table = sample_table();
  AssetStore store = table.store();
  struct Case {
    std::string_view target, served, content_type;
  };
  const Case kCases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/settings", "/index.html", "text/html; charset=utf-8"},
      {"/rdp/devices", "/index.html", "text/html; charset=utf-8"},
      {"/fonts/", "/index.html", "text/html; charset=utf-8"},
      {"/rdp/hoist.html?session=s-1&hoist=h_2", "/index.html", "text/html; charset=utf-8"},
      {"/rdp/hoist.html#frag", "/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js", "text/javascript; charset=utf-8"},
      {"/assets/index-1a2b3c4d.js?v=2#top", "/assets/index-1a2b3c4d.js",
       "text/javascript; charset=utf-8"},
      {"/assets/core-5e6f7a8b.wasm", "/assets/core-5e6f7a8b.wasm", "application/wasm"},
      {"/fonts/lato/lato-400-normal.woff2", "/fonts/lato/lato-400-normal.woff2", "font/woff2"},
      {"/loamstead-logo.png", "/loamstead-logo.png", "image/png"},
      {"/site.webmanifest", "/site.webmanifest", "application/manifest+json; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/index.html/", "/index.html", "text/html; charset=utf-8"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain; charset=utf-8"},
      {"/caf%c3%a9.txt", "/caf\xC3\xA9.txt", "text/plain; charset=utf-8"},
      {"/caf%FF.txt", "/index.html", "text/html; charset=utf-8"},
      {"/%2e%2e/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/%zz", "/index.html", "text/html; charset=utf-8"},
      {"/ASSETS/index-1a2b3c4d.js", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = serve_asset(store, c.target, kPolicy);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, c.served);
    EXPECT_EQ(r->content_type, c.content_type);
    // The policy goes, exactly as configured, on HTML and script answers (and the other document
    // types, below), never on styles, images, fonts or data.
    EXPECT_EQ(r->csp.has_value(), std::string_view(r->path).ends_with(".html") ||
                                      std::string_view(r->path).ends_with(".js"));
    if (r->csp) {
      EXPECT_EQ(*r->csp, kPolicy);
    }
    auto raw = store.get(r->path);
    ASSERT_TRUE(raw && raw->has_value());
    EXPECT_EQ(r->body, **raw);
  }
  EXPECT_EQ(text(serve_asset(store, "/", kPolicy)->body), kIndex);
  EXPECT_EQ(text(serve_asset(store, "/assets/index-1a2b3c4d.js", kPolicy)->body), kScript);
}

TEST(AssetProtocol, EveryDocumentTypeAndScriptCarriesThePolicyAndNothingElseDoes) {
  // Each of these can run script in the web view (a document its inline script, a script file the
  // worker started from it, which takes its policy from that answer); each must carry the policy.
  Table table(
      {{"/index.html", kIndex},
       {"/legacy.htm", "<script>window.ran = 1</script>"},
       {"/page.xhtml", "<html xmlns='http://www.w3.org/1999/xhtml'><script>1</script></html>"},
       {"/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>"},
       {"/feed.xml", "<?xml version='1.0'?><x/>"},
       {"/SHOUT.HTML", "<p>upper</p>"},
       {"/app.js", kScript},
       {"/worker.mjs", kScript},
       {"/old.cjs", kScript},
       {"/style.css", "p{}"},
       {"/core.wasm", "wasm"},
       {"/logo.png", "png"},
       {"/font.woff2", "font"},
       {"/notes.txt", "text"},
       {"/data.json", "{}"}});
  AssetStore store = table.store();
  struct Case {
    std::string_view target;
    bool policy;
  };
  const Case kCases[] = {
      {"/index.html", true},  {"/legacy.htm", true}, {"/page.xhtml", true}, {"/icon.svg", true},
      {"/feed.xml", true},    {"/SHOUT.HTML", true}, {"/app.js", true},     {"/worker.mjs", true},
      {"/old.cjs", true},     {"/style.css", false}, {"/core.wasm", false}, {"/logo.png", false},
      {"/font.woff2", false}, {"/notes.txt", false}, {"/data.json", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = serve_asset(store, c.target, kPolicy);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, c.target);
    ASSERT_EQ(r->csp.has_value(), c.policy);
    if (c.policy) {
      EXPECT_EQ(*r->csp, kPolicy);
    }
  }
  EXPECT_EQ(serve_asset(store, "/page.xhtml", kPolicy)->content_type,
            "application/xhtml+xml; charset=utf-8");
}

TEST(AssetProtocol, RequestPathsAreCutDecodedAndNormalised) {
  struct Case {
    std::string_view target, path;
  };
  const Case kCases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/a/b/", "/a/b"},
      {"/a//", "/a/"},
      {"a", "/a"},
      {"/x?y/z", "/x"},
      {"/x#y?z", "/x"},
      {"/%20space", "/ space"},
      {"/%e2%82%ac", "/\xE2\x82\xAC"},
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%4", "/%4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(asset_request_path(c.target), c.path);
  }
}

TEST(AssetProtocol, MimeTypesFollowTheExtension) {
  struct Case {
    std::string_view path, type;
  };
  const Case kCases[] = {
      {"/a.mjs", "text/javascript"},
      {"/A.JS", "text/javascript"},
      {"/m_bg.wasm", "application/wasm"},
      {"/x.css", "text/css"},
      {"/f.woff", "font/woff"},
      {"/f.ttf", "font/ttf"},
      {"/favicon.ico", "image/x-icon"},
      {"/i.svg", "image/svg+xml"},
      {"/m.d.ts", "text/plain"},
      {"/m_bg.wasm.sha256", "text/plain"},
      {"/OFL.md", "text/markdown"},
      {"/.gitkeep", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.type);
  }
}

TEST(AssetProtocol, DamagedBodiesAndAMissingEntryPageAreErrorsNotPages) {
  Table table = sample_table();
  auto& entries = table.entries();
  auto script = std::find_if(entries.begin(), entries.end(), [](const EmbeddedFile& f) {
    return f.path == "/assets/index-1a2b3c4d.js";
  });
  ASSERT_NE(script, entries.end());
  script->unpacked_size += 1; // recorded size no longer matches the stream
  auto about = std::find_if(entries.begin(), entries.end(),
                            [](const EmbeddedFile& f) { return f.path == "/about.html"; });
  about->brotli = about->brotli.subspan(0, about->brotli.size() / 2); // truncated stream
  AssetStore store = table.store();
  auto wrong_size = serve_asset(store, "/assets/index-1a2b3c4d.js", kPolicy);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error().code, ErrorCode::kInternal);
  EXPECT_FALSE(serve_asset(store, "/about", kPolicy));
  EXPECT_FALSE(store.get("/about.html"));

  Table no_entry({{"/app.js", kScript}});
  auto missing = serve_asset(no_entry.store(), "/settings", kPolicy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  auto absent = no_entry.store().get("/nothing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedTable, HoldsEveryFileOfTheWebFolderUnchangedAndSorted) {
  AssetStore store(web::embedded_assets());
  const std::filesystem::path root = LM_WEB_DIST;
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    std::string path = "/" + std::filesystem::relative(entry.path(), root).generic_string();
    SCOPED_TRACE(path);
    auto body = store.get(path);
    ASSERT_TRUE(body && body->has_value());
    EXPECT_EQ(text(**body), read_file(entry.path()));
  }
  auto files = store.files();
  EXPECT_EQ(files.size(), on_disk);
  EXPECT_NE(store.find("/index.html"), nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(files[i].path.starts_with("/")) << files[i].path;
    if (i > 0) {
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
  }
}

} // namespace
} // namespace lm::platform
