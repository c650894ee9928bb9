// The web interface embedded in the program: a table of brotli-compressed files keyed by path,
// and the asset protocol that answers a page request from it (fallback order, MIME type,
// Content-Security-Policy on document and script answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lm::platform {

// One embedded file: its path below the web root ("/index.html"), its body as one brotli stream
// and the size it unpacks to.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t unpacked_size = 0;
};

// The table as the build generates it. `files` is sorted by path (byte order), paths unique.
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
};

// Read-only access to the table. Thread rule: any thread.
class AssetStore {
public:
  explicit AssetStore(EmbeddedAssets assets) : assets_(assets) {}

  // The entry of an exact path, or nullptr.
  const EmbeddedFile* find(std::string_view path) const;
  // The whole unpacked file, or nullopt when the path has no entry. kInternal when the stored
  // body does not unpack to its recorded size.
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return assets_.files; }

private:
  EmbeddedAssets assets_;
};

// Unpacks one brotli stream that must yield exactly `unpacked_size` bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> unpack_brotli(std::span<const std::uint8_t> packed,
                                                              std::size_t unpacked_size);

// The table key a request asks for, before any fallback: the path part of `target` (the
// request's path with query and fragment), one trailing "/" dropped, percent-decoded, read as
// UTF-8 with invalid sequences replaced; an empty path is "/index.html". Always begins with "/".
std::string asset_request_path(std::string_view target);

// The entry that answers `target`: the path, else path + ".html", else path + "/index.html",
// else "/index.html"; nullptr only when the table has no "/index.html".
const EmbeddedFile* resolve_asset(const AssetStore& store, std::string_view target);

// The MIME type for a served path, by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view mime_type_for(std::string_view path);

struct AssetResponse {
  std::string path;               // the file that answered
  std::string content_type;       // MIME type, with "; charset=utf-8" for text types
  std::vector<std::uint8_t> body; // unpacked
  // Content-Security-Policy: on documents (HTML, XHTML, SVG, XML) and on the scripts a worker can
  // be started from (JavaScript); never on styles, images, fonts or data.
  std::optional<std::string> csp;
};

// Answers a page request: resolve, unpack, type, and the policy exactly as given on documents
// and scripts. kNotFound when the table has no entry page; kInternal for a bad body.
[[nodiscard]] Result<AssetResponse> serve_asset(const AssetStore& store, std::string_view target,
                                                std::string_view csp);

} // namespace lm::platform
