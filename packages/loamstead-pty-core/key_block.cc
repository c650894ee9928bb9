#include "loamstead-pty-core/key_block.h"

#include <algorithm>
#include <cstddef>

#include "base/json/json.h"
#include "base/unicode.h"
#include "loamstead-pty-core/redact.h"

namespace lm::pty_core {
namespace {

constexpr std::string_view kPrivateKeyKind = "PRIVATE-KEY";
constexpr std::string_view kPuttyKeyKind = "PUTTY-KEY";
constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kPuttyHeader = "PuTTY-User-Key-File-";

// The end of a private-key boundary whose marker ("-----BEGIN " or "-----END ") ends at `pos`:
// the label of the redaction rules (an optional word, "PRIVATE KEY", an optional " BLOCK"),
// then "-----". npos when no label of a private key follows.
std::size_t boundary_end(std::string_view text, std::size_t pos) {
  static constexpr std::string_view kWords[] = {"RSA ",     "EC ",        "DSA ",
                                                "OPENSSH ", "ENCRYPTED ", "PGP "};
  std::string_view rest = text.substr(pos);
  for (std::string_view word : kWords) {
    if (rest.starts_with(word)) {
      rest.remove_prefix(word.size());
      break;
    }
  }
  for (std::string_view part :
       {std::string_view("PRIVATE KEY"), std::string_view(" BLOCK"), std::string_view("-----")}) {
    if (rest.starts_with(part)) {
      rest.remove_prefix(part.size());
    } else if (part != " BLOCK") {
      return std::string_view::npos;
    }
  }
  return text.size() - rest.size();
}

// The end of the first private-key boundary of `marker` at or after `from`, or npos.
std::size_t find_boundary(std::string_view text, std::string_view marker, std::size_t from) {
  for (std::size_t at = text.find(marker, from); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    std::size_t end = boundary_end(text, at + marker.size());
    if (end != std::string_view::npos) return end;
  }
  return std::string_view::npos;
}

// The kind of the block a line opens: a begin boundary with no end boundary after it, or
// PuTTY's key-file header ("PuTTY-User-Key-File-<digits>:"). Empty when it opens none.
// `markers`: whether the line holds a begin marker or PuTTY's header at all.
std::string_view opened_kind(std::string_view line, bool& markers) {
  markers = line.find(kBeginMarker) != std::string_view::npos ||
            line.find(kPuttyHeader) != std::string_view::npos;
  if (!markers) return {};
  std::size_t last_begin = std::string_view::npos;
  for (std::size_t end = find_boundary(line, kBeginMarker, 0); end != std::string_view::npos;
       end = find_boundary(line, kBeginMarker, end)) {
    last_begin = end;
  }
  if (last_begin != std::string_view::npos &&
      find_boundary(line, kEndMarker, last_begin) == std::string_view::npos) {
    return kPrivateKeyKind;
  }
  for (std::size_t at = line.find(kPuttyHeader); at != std::string_view::npos;
       at = line.find(kPuttyHeader, at + 1)) {
    std::size_t pos = at + kPuttyHeader.size();
    std::size_t digits = pos;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits > pos && digits < line.size() && line[digits] == ':') return kPuttyKeyKind;
  }
  return {};
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// A body line (the OpenPGP checksum line "=XXXX" included), already trimmed and not empty.
bool is_body_line(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return is_base64_char(c); });
}

// An armour header line: a name of letters, digits and hyphens, then a colon ("Proc-Type:
// 4,ENCRYPTED", "Comment: ...", "Private-Lines: 14").
bool is_header_line(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = line[i];
    bool name_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     (c == '-' && i > 0);
    if (!name_char) return false;
  }
  return true;
}

// The last line of a PuTTY key file: its MAC (format 2 and 3) or hash (format 1).
bool is_putty_last_line(std::string_view line) {
  return line.starts_with("Private-MAC:") || line.starts_with("Private-Hash:");
}

// The marker of the redaction rule that names the kind (its fixed replacement, else the default
// marker), so a block's lines read as its first line does.
std::string marker(std::string_view kind) {
  for (const RedactionRule& rule : build_redaction_rules()) {
    if (rule.kind != kind) continue;
    if (rule.replacement && rule.replacement->find("$1") == std::string_view::npos)
      return std::string(*rule.replacement);
    break;
  }
  return "[REDACTED-" + std::string(kind) + "]";
}

// Whether a JSON line may hold a block in one of its strings: the boundary or header in the
// clear, or hidden behind escapes or combining marks that only decoding or the mark-free copy
// shows.
// `marks`: whether the line holds combining marks; `markers`: a begin marker or PuTTY's header.
bool may_hold_block(std::string_view line, bool marks, bool markers) {
  return marks || markers || line.find("\\u") != std::string_view::npos;
}

bool is_object_line(std::string_view line) {
  // The usual line starts with an ASCII character other than white space, which decides.
  if (!line.empty()) {
    const auto first = static_cast<unsigned char>(line.front());
    if (first < 0x80 && !unicode::is_white_space(first)) return first == '{';
  }
  std::string_view trimmed = unicode::trim_white_space(line);
  return !trimmed.empty() && trimmed.front() == '{';
}

// Replaces, in every string of `value` that spans several lines, the key material of the blocks
// it holds. Returns whether anything changed.
bool filter_strings(json::Generic& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find('\n') == std::string::npos) return false;
    KeyBlockTracker own; // a block inside one string is followed within that string
    auto filtered = own.filter_lines(text);
    if (!filtered) return false;
    value = std::move(*filtered);
    return true;
  }
  bool changed = false;
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) changed |= filter_strings(element);
  }
  return changed;
}

} // namespace

std::optional<std::string> KeyBlockTracker::filter_plain(std::string_view line, bool marks,
                                                         bool& markers) {
  markers = true; // unless the search below finds none
  // A mark inside a boundary or a body line hides it from a plain search but not from the
  // redaction's mark-free retry: the lines are judged as that retry sees them.
  std::string stripped;
  std::string_view view = line;
  if (marks) {
    stripped = strip_combining_marks(line);
    view = stripped;
  }
  if (in_block()) {
    std::string_view trimmed = unicode::trim_white_space(view);
    if (trimmed.empty()) return std::nullopt;
    if (find_boundary(trimmed, kEndMarker, 0) != std::string_view::npos) {
      std::string out = marker(kind_);
      kind_ = {};
      return out;
    }
    // A line that opens a block (PuTTY's header reads like an armour header) ends this one: it
    // is judged outside, so its own rule and its block's kind give the markers from here on.
    bool opens_markers = true;
    const bool opens_block = !opened_kind(view, opens_markers).empty();
    if (!opens_block && (is_body_line(trimmed) || is_header_line(trimmed))) {
      std::string out = marker(kind_);
      if (kind_ == kPuttyKeyKind && is_putty_last_line(trimmed)) kind_ = {};
      return out;
    }
    kind_ = {}; // the block also ends at the first line that is not key material
  }
  bool seen = true;
  kind_ = opened_kind(view, seen);
  // Without marks the search was over the line itself.
  markers = marks || seen;
  return std::nullopt;
}

std::optional<std::string> KeyBlockTracker::filter(std::string_view line) {
  const bool marks = has_combining_marks(line);
  bool markers = true;
  if (auto replaced = filter_plain(line, marks, markers)) return replaced;
  if (!is_object_line(line) || !may_hold_block(line, marks, markers)) return std::nullopt;
  auto parsed = json::parse_relaxed(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!filter_strings(*parsed)) return std::nullopt;
  return json::write(*parsed);
}

std::optional<std::string> KeyBlockTracker::filter_lines(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    bool markers = true;
    if (auto replaced = filter_plain(line, has_combining_marks(line), markers)) {
      out += *replaced;
      changed = true;
    } else {
      out += line;
    }
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

} // namespace lm::pty_core
