#include "loamstead-pty-core/key_block.h"

#include <algorithm>
#include <cstddef>

#include "base/json/json.h"
#include "base/unicode.h"
#include "loamstead-pty-core/output_record.h"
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

// The end of the first private-key boundary of `marker` at or after `from`, or npos. `start`,
// when given, receives where that boundary begins.
std::size_t find_boundary(std::string_view text, std::string_view marker, std::size_t from,
                          std::size_t* start = nullptr) {
  for (std::size_t at = text.find(marker, from); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    std::size_t end = boundary_end(text, at + marker.size());
    if (end != std::string_view::npos) {
      if (start != nullptr) *start = at;
      return end;
    }
  }
  return std::string_view::npos;
}

// The longest line prefix a block's lines are followed with (a path and a line number); a
// longer text before the begin boundary is no prefix but words around the key.
constexpr std::size_t kMaxPrefixBytes = 256;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// How many bytes of `line` the prefix that a block's first line carried before its begin
// boundary (`shape`) covers on a later line of the block, or npos when `line` does not start
// with such a prefix. Tools that show a file with line numbers give every line the same prefix
// with another number: the Read tool's "N<tab>" and "     N→", `cat -n`'s right-aligned
// "     N<tab>", `grep -n`'s "path:N:" (and "path-N-" for its context lines), "> " quoting, a
// diff's "-" or "+". So a run of digits stands for any run of digits, a run of spaces for any run
// of spaces (numbers are right-aligned), and ':' or '-' right after digits for either.
std::size_t prefix_length(std::string_view shape, std::string_view line) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < shape.size()) {
    const char c = shape[i];
    if (is_digit(c)) {
      while (i < shape.size() && is_digit(shape[i])) ++i;
      const std::size_t digits = j;
      while (j < line.size() && is_digit(line[j])) ++j;
      if (j == digits) return std::string_view::npos;
      continue;
    }
    if (c == ' ') {
      while (i < shape.size() && shape[i] == ' ') ++i;
      while (j < line.size() && line[j] == ' ') ++j;
      continue;
    }
    if ((c == ':' || c == '-') && i > 0 && is_digit(shape[i - 1])) {
      if (j == line.size() || (line[j] != ':' && line[j] != '-')) return std::string_view::npos;
      ++i;
      ++j;
      continue;
    }
    if (j == line.size() || line[j] != c) return std::string_view::npos;
    ++i;
    ++j;
  }
  return j;
}

// The kind of the block a line opens: a begin boundary with no end boundary after it, or
// PuTTY's key-file header ("PuTTY-User-Key-File-<digits>:"). Empty when it opens none.
// `markers`: whether the line holds a begin marker or PuTTY's header at all. `prefix`, when
// given, receives the text before the boundary or header of the block opened (empty when it
// opens none).
std::string_view opened_kind(std::string_view line, bool& markers,
                             std::string_view* prefix = nullptr) {
  if (prefix != nullptr) *prefix = {};
  markers = line.find(kBeginMarker) != std::string_view::npos ||
            line.find(kPuttyHeader) != std::string_view::npos;
  if (!markers) return {};
  std::size_t last_begin = std::string_view::npos;
  std::size_t last_start = 0;
  std::size_t start = 0;
  for (std::size_t end = find_boundary(line, kBeginMarker, 0, &start);
       end != std::string_view::npos; end = find_boundary(line, kBeginMarker, end, &start)) {
    last_begin = end;
    last_start = start;
  }
  if (last_begin != std::string_view::npos &&
      find_boundary(line, kEndMarker, last_begin) == std::string_view::npos) {
    if (prefix != nullptr) *prefix = line.substr(0, last_start);
    return kPrivateKeyKind;
  }
  for (std::size_t at = line.find(kPuttyHeader); at != std::string_view::npos;
       at = line.find(kPuttyHeader, at + 1)) {
    std::size_t pos = at + kPuttyHeader.size();
    std::size_t digits = pos;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits > pos && digits < line.size() && line[digits] == ':') {
      if (prefix != nullptr) *prefix = line.substr(0, at);
      return kPuttyKeyKind;
    }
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
    // A line shown with the prefix the block's first line carried is judged without it; a line
    // of nothing but that prefix is a blank line of the block.
    if (!prefix_.empty()) {
      if (std::size_t n = prefix_length(prefix_, view); n != std::string_view::npos) {
        trimmed = unicode::trim_white_space(view.substr(n));
        if (trimmed.empty()) return std::nullopt;
      }
    }
    if (find_boundary(trimmed, kEndMarker, 0) != std::string_view::npos) {
      std::string out = marker(kind_);
      kind_ = {};
      prefix_.clear();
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
  std::string_view prefix;
  kind_ = opened_kind(view, seen, &prefix);
  prefix_.assign(prefix.size() <= kMaxPrefixBytes ? prefix : std::string_view());
  // Without marks the search was over the line itself.
  markers = marks || seen;
  return std::nullopt;
}

std::optional<std::string> KeyBlockTracker::filter(std::string_view line) {
  const bool marks = has_combining_marks(line);
  // A JSON record is one value: a block is followed inside each of its strings, and the record's
  // line neither opens nor closes a block of the stream (a key a tool result left unfinished
  // does not take the next record's words).
  if (is_object_line(line) && may_be_json_object(line)) {
    const bool markers = line.find(kBeginMarker) != std::string_view::npos ||
                         line.find(kPuttyHeader) != std::string_view::npos;
    if (!may_hold_block(line, marks, markers)) return std::nullopt;
    auto parsed = json::parse_relaxed(line);
    if (parsed && parsed->is_object()) {
      if (!filter_strings(*parsed)) return std::nullopt;
      return json::write(*parsed);
    }
  }
  bool markers = true;
  return filter_plain(line, marks, markers);
}

std::vector<std::pair<std::size_t, std::size_t>> key_block_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t from = 0;
  std::size_t start = 0;
  for (std::size_t end = find_boundary(text, kBeginMarker, from, &start);
       end != std::string_view::npos; end = find_boundary(text, kBeginMarker, from, &start)) {
    const std::size_t lf = text.find('\n', end);
    const std::string_view rest = text.substr(0, lf == std::string_view::npos ? text.size() : lf);
    const std::size_t close = find_boundary(rest, kEndMarker, end);
    if (close == std::string_view::npos) {
      from = start + 1;
      continue;
    }
    spans.emplace_back(start, close);
    from = close;
  }
  return spans;
}

namespace {

// A string of a JSON line: its body (between the quotes) as [begin, end) of the line.
struct StringToken {
  std::size_t begin;
  std::size_t end;
  bool escaped;
};

// The strings of a JSON line in order; false when a string does not end.
bool string_tokens(std::string_view line, std::vector<StringToken>& out) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    const std::size_t begin = i + 1;
    bool escaped = false;
    std::size_t j = begin;
    for (; j < line.size() && line[j] != '"'; ++j) {
      if (line[j] == '\\') {
        escaped = true;
        ++j;
      }
    }
    if (j >= line.size()) return false;
    out.push_back(StringToken{begin, j, escaped});
    i = j;
  }
  return true;
}

// A replacement of [begin, end) of a line.
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

std::string apply_edits(std::string_view line, const std::vector<Edit>& edits) {
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  for (const Edit& e : edits) {
    out.append(line.substr(at, e.begin - at));
    out += e.text;
    at = e.end;
  }
  out.append(line.substr(at));
  return out;
}

// Blocks that run from one string into another: every part of them inside a string goes, the
// first becomes the marker. Blocks inside one string are left to that string's redaction.
std::vector<Edit> cross_string_blocks(std::string_view line,
                                      const std::vector<StringToken>& tokens) {
  std::vector<Edit> edits;
  if (line.find(kBeginMarker) == std::string_view::npos) return edits;
  for (auto [begin, end] : key_block_spans(line)) {
    bool first = true;
    for (const StringToken& t : tokens) {
      if (t.end <= begin || t.begin >= end) continue;
      if (first && t.begin <= begin && end <= t.end) break; // within one string
      edits.push_back(Edit{std::max(begin, t.begin), std::min(end, t.end),
                           first ? marker(kPrivateKeyKind) : std::string()});
      first = false;
    }
  }
  return edits;
}

// Whether `body` reads as the body of a JSON string.
bool is_string_body(std::string_view body) {
  auto parsed = json::parse_relaxed("\"" + std::string(body) + "\"");
  return parsed && parsed->is_string();
}

} // namespace

std::optional<std::string> redact_strings_as_written(std::string_view line) {
  if (line.find('\\') == std::string_view::npos &&
      line.find(kBeginMarker) == std::string_view::npos)
    return std::nullopt;
  std::vector<StringToken> tokens;
  if (!string_tokens(line, tokens)) return std::nullopt;
  std::string joined;
  std::vector<Edit> cross = cross_string_blocks(line, tokens);
  if (!cross.empty()) {
    joined = apply_edits(line, cross);
    line = joined;
    tokens.clear();
    if (!string_tokens(line, tokens)) return std::nullopt;
  }
  std::vector<Edit> edits;
  for (const StringToken& t : tokens) {
    if (!t.escaped) continue; // read as it is written: its own redaction sees the same text
    const std::string_view body = line.substr(t.begin, t.end - t.begin);
    Redaction r = redact_text_changes(body);
    if (r.kinds.empty()) continue;
    // The rules keep escapes whole (no match starts or ends inside one); should a result still
    // not read as a string, the string goes whole.
    if (!is_string_body(r.text)) r.text = "[REDACTED-" + std::string(r.kinds.front()) + "]";
    edits.push_back(Edit{t.begin, t.end, std::move(r.text)});
  }
  if (edits.empty()) {
    if (cross.empty()) return std::nullopt;
    return joined;
  }
  return apply_edits(line, edits);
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
