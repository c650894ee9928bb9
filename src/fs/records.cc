// The replies of the paired-folder commands as page JSON, keys in field order.
#include <algorithm>

#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"

namespace lm::fs {
namespace {

json::Value confinement_json(const Confinement& c) {
  json::Value out = json::Value::object();
  out["checked"] = true;
  out["root_fingerprint"] = c.root_fingerprint;
  out["resolved_within_root"] = true;
  return out;
}

// A JSON string as the writer gives it. Text of printable ASCII without quote or backslash (every
// path the path rules admit) is written as it is; anything else goes through the writer.
void append_quoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json::quote(text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

} // namespace

json::Value to_json(const BindPairedRootResult& r) {
  json::Value out = json::Value::object();
  out["root_fingerprint"] = r.root_fingerprint;
  out["pairing_id"] = r.pairing_id;
  return out;
}

json::Value to_json(const FsStatResult& r) {
  json::Value out = json::Value::object();
  out["exists"] = r.exists;
  out["kind"] = r.kind ? json::Value(std::string(entry_kind_text(*r.kind))) : json::Value(nullptr);
  out["size"] = r.size;
  out["mtime_ms"] = r.mtime_ms;
  if (r.sha256) out["sha256"] = *r.sha256;
  out["confinement"] = confinement_json(r.confinement);
  return out;
}

json::Value to_json(const FsReadRangeResult& r) {
  json::Value out = json::Value::object();
  out["sha256"] = r.sha256;
  out["total_size"] = r.total_size;
  out["bytes_base64"] = base64_encode(r.bytes);
  out["eof"] = r.eof;
  out["confinement"] = confinement_json(r.confinement);
  return out;
}

std::string reply_text(const FsReadRangeResult& r) {
  // The base64 alphabet needs no JSON escaping, so the record is written with an empty value
  // and the text put between its quotes. The fields before it are hex digits and a number, so
  // the first match is the key itself.
  FsReadRangeResult shell{r.sha256, r.total_size, {}, r.eof, r.confinement};
  std::string text = json::write(to_json(shell));
  static constexpr std::string_view kEmpty = R"("bytes_base64":"")";
  std::size_t at = text.find(kEmpty);
  if (at == std::string::npos) return json::write(to_json(r));
  at += kEmpty.size() - 1;
  std::string out;
  out.reserve(text.size() + 4 * ((r.bytes.size() + 2) / 3));
  out.append(text, 0, at);
  base64_append(out, r.bytes);
  out.append(text, at, std::string::npos);
  return out;
}

json::Value to_json(const FsWriteRangeResult& r) {
  json::Value out = json::Value::object();
  out["new_sha256"] = r.new_sha256;
  out["new_size"] = r.new_size;
  out["confinement"] = confinement_json(r.confinement);
  return out;
}

json::Value to_json(const FsListResult& r) {
  json::Value entries = json::Value::array();
  for (const ListEntry& e : r.entries) {
    json::Value item = json::Value::object();
    item["rel_path"] = e.rel_path;
    item["kind"] = std::string(entry_kind_text(e.kind));
    item["size"] = e.size;
    item["mtime_ms"] = e.mtime_ms;
    entries.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["entries"] = std::move(entries);
  out["confinement"] = confinement_json(r.confinement);
  return out;
}

std::string reply_text(const FsListResult& r) {
  // Each value goes through the JSON writer on its own; only the fixed keys and punctuation are
  // written here, so the text is the one json::write(to_json(r)) gives without building a tree
  // of up to 5,000 objects first.
  std::size_t estimate = 96; // fixed keys, kind, numbers: under 100 bytes an entry besides its path
  for (const ListEntry& e : r.entries) estimate += 100 + e.rel_path.size();
  std::string out;
  out.reserve(estimate);
  out += R"({"entries":[)";
  bool first = true;
  for (const ListEntry& e : r.entries) {
    if (!first) out += ',';
    first = false;
    out += R"({"rel_path":)";
    append_quoted(out, e.rel_path);
    out += R"(,"kind":)";
    out += json::quote(entry_kind_text(e.kind));
    out += R"(,"size":)";
    out += std::to_string(e.size);
    out += R"(,"mtime_ms":)";
    out += json::write(json::Value(e.mtime_ms));
    out += '}';
  }
  out += R"(],"confinement":)";
  out += json::write(confinement_json(r.confinement));
  out += '}';
  return out;
}

json::Value to_json(const FsWatchResult& r) {
  json::Value out = json::Value::object();
  out["watch_id"] = r.watch_id;
  out["confinement"] = confinement_json(r.confinement);
  return out;
}

} // namespace lm::fs
