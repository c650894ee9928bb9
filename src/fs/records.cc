// The replies of the paired-folder commands as page JSON, members in field order.
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"

namespace lm::fs {

void write_json(json::Writer& w, const Confinement& c) {
  w.open_object();
  w.field("checked", true);
  w.field("root_fingerprint", c.root_fingerprint);
  w.field("resolved_within_root", true);
  w.close_object();
}

void write_json(json::Writer& w, const BindPairedRootResult& r) {
  w.open_object();
  w.field("root_fingerprint", r.root_fingerprint);
  w.field("pairing_id", r.pairing_id);
  w.close_object();
}

void write_json(json::Writer& w, const FsStatResult& r) {
  w.open_object();
  w.field("exists", r.exists);
  w.key("kind");
  if (r.kind) {
    w.text(entry_kind_text(*r.kind));
  } else {
    w.null();
  }
  w.field("size", r.size);
  w.field("mtime_ms", r.mtime_ms);
  w.optional_field("sha256", r.sha256);
  w.key("confinement");
  write_json(w, r.confinement);
  w.close_object();
}

std::string reply_text(const FsReadRangeResult& r) {
  std::string out;
  out.reserve(160 + r.sha256.size() + r.confinement.root_fingerprint.size() +
              4 * ((r.bytes.size() + 2) / 3));
  json::Writer w(out);
  w.open_object();
  w.field("sha256", r.sha256);
  w.field("total_size", r.total_size);
  // The base64 alphabet needs no escaping: the digits go straight between the quotes of an
  // empty text (the writer keeps no copy of `out`, and the next member follows a text as usual).
  w.key("bytes_base64").text("");
  out.pop_back();
  base64_append(out, r.bytes);
  out.push_back('"');
  w.field("eof", r.eof);
  w.key("confinement");
  write_json(w, r.confinement);
  w.close_object();
  return out;
}

void write_json(json::Writer& w, const FsWriteRangeResult& r) {
  w.open_object();
  w.field("new_sha256", r.new_sha256);
  w.field("new_size", r.new_size);
  w.key("confinement");
  write_json(w, r.confinement);
  w.close_object();
}

void write_json(json::Writer& w, const ListEntry& e) {
  w.open_object();
  w.field("rel_path", e.rel_path);
  w.field("kind", entry_kind_text(e.kind));
  w.field("size", e.size);
  w.field("mtime_ms", e.mtime_ms);
  w.close_object();
}

void write_json(json::Writer& w, const FsListResult& r) {
  w.open_object();
  w.key("entries").open_array();
  for (const ListEntry& e : r.entries) write_json(w, e);
  w.close_array();
  w.key("confinement");
  write_json(w, r.confinement);
  w.close_object();
}

std::string reply_text(const FsListResult& r) {
  std::size_t estimate = 96; // fixed keys, kind, numbers: under 100 bytes an entry besides its path
  for (const ListEntry& e : r.entries) estimate += 100 + e.rel_path.size();
  std::string out;
  out.reserve(estimate);
  json::Writer w(out);
  write_json(w, r);
  return out;
}

void write_json(json::Writer& w, const FsWatchResult& r) {
  w.open_object();
  w.field("watch_id", r.watch_id);
  w.key("confinement");
  write_json(w, r.confinement);
  w.close_object();
}

} // namespace lm::fs
