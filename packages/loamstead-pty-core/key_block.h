// Private-key blocks printed over several lines. The redaction rules see one line at a time, so
// of a PEM, OpenSSH, PGP or PuTTY private key printed line by line they catch only the first
// line. A tracker follows one output stream (one per stream) and replaces every line of key
// material after the block's first line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm::pty_core {

// One stream's state: outside a block, or inside one of a kind (PRIVATE-KEY or PUTTY-KEY).
//
// A block opens on a line holding the begin boundary of a private key (RFC 7468 labels, the
// OpenSSH, encrypted and OpenPGP armour forms included) with no end boundary after it, or
// PuTTY's key-file header. That line itself is left to the redaction rules. Inside a block every
// line of key material becomes the marker of the rule that names the kind: base64 body lines
// (the OpenPGP checksum line too), armour header lines ("Proc-Type: ...", "Comment: ...",
// PuTTY's "Private-Lines: ..."), and the end boundary, which closes the block (PuTTY's files
// have none: their last line, "Private-MAC: ...", closes theirs). Blank lines are left as they
// are and keep the block open. A line that opens a block, and the first other line, close the
// block and are treated as outside it (the former opens the next one).
//
// A JSON object line is also looked into: every string member holding a block over several
// lines (its own line feeds) has the key material of that block replaced the same way, and the
// line comes back written anew. Such blocks are tracked within their string only.
//
// A JSON object line (one record) is looked into only: the line itself neither opens nor closes
// a block of the stream.
//
// Thread rule: one tracker per stream, used by one thread.
class KeyBlockTracker {
public:
  // The line as it may leave: nullopt when it stays as it is, else its replacement.
  std::optional<std::string> filter(std::string_view line);

  // The same over a text of several lines (split at line feeds), sharing this tracker's state.
  std::optional<std::string> filter_lines(std::string_view text);

  bool in_block() const { return !kind_.empty(); }

private:
  // `marks`: whether `line` holds combining marks. `markers` is set false only when `line` holds
  // no begin marker and no PuTTY header.
  std::optional<std::string> filter_plain(std::string_view line, bool marks, bool& markers);

  std::string_view kind_; // empty outside a block
  std::string prefix_;    // what the block's first line carried before its boundary
};

// The private-key blocks written whole on `text` as the first redaction rule finds them: a begin
// boundary, the fewest characters other than a line feed, the first end boundary; left to
// right, not overlapping. Each as [begin, end) of `text`.
std::vector<std::pair<std::size_t, std::size_t>> key_block_spans(std::string_view text);

// A JSON line's strings redacted as they are written, escapes and all, the way the rules read the
// whole line: a key block whose boundaries lie in different strings loses every part of it that
// lies in a string (the first part becomes the marker), and each string written with escapes is
// redacted as written (a block whose line feeds are "\n" escapes is one block there). The line
// keeps its structure. nullopt when nothing changed or the line's strings cannot be told apart.
// Thread rule: any thread.
std::optional<std::string> redact_strings_as_written(std::string_view line);

} // namespace lm::pty_core
