// A one-pass view of one JSON line for the output mapping: the text is checked as the relay
// reader (json::parse_relaxed) checks it, and its values are kept as spans of the text in a flat
// list instead of a tree, so the mapping reads the few members it needs without building
// anything. Strings without escapes are read in place.
//
// Where the view cannot be sure of the reader's answer (a key written with escapes, a number the
// reader would have to read as a double), it says so and the caller reads the line with the
// full reader instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm::relay {

class JsonLineView {
public:
  enum class Scan {
    kObject,   // one JSON object, as the relay reader would accept it
    kOther,    // the reader refuses the text, or its value is not an object
    kUncertain // the view cannot tell: use the full reader
  };
  enum class Kind : std::uint8_t { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

  // A value in the view. Indices count from 0 (the top-level value); a value's members or
  // elements follow it, and `next` is the index just past them.
  struct Node {
    Kind kind;
    bool escaped = false; // a string holding backslash escapes
    std::uint32_t begin;  // the value's text: [begin, end) of the line, quotes included
    std::uint32_t end;
    std::uint32_t next = 0;
  };
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  // Reads `text`; the view keeps pointing into it. The view's storage is reused between scans.
  Scan scan(std::string_view text);

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  Kind kind(std::uint32_t index) const { return nodes_[index].kind; }
  bool is_string(std::uint32_t index) const {
    return index != kAbsent && nodes_[index].kind == Kind::kString;
  }
  // The member `key` of the object at `index`: the last one of that name, as the reader keeps
  // it. kAbsent when missing, or when `index` is absent or no object.
  std::uint32_t member(std::uint32_t index, std::string_view key) const;
  // The members of the object at `index`, in text order (repeated names included), by calling
  // `f(name, value index)`. Nothing when `index` is absent or no object.
  template <class F> void for_each_member(std::uint32_t index, F&& f) const {
    if (index == kAbsent || nodes_[index].kind != Kind::kObject) return;
    for (std::uint32_t k = index + 1; k < nodes_[index].next; k = nodes_[k + 1].next)
      f(text_.substr(nodes_[k].begin + 1, nodes_[k].end - nodes_[k].begin - 2), k + 1);
  }
  // The first of `keys` present in the object at `index`.
  template <class Keys> std::uint32_t first_present(std::uint32_t index, const Keys& keys) const {
    for (std::string_view key : keys) {
      if (std::uint32_t m = member(index, key); m != kAbsent) return m;
    }
    return kAbsent;
  }
  // The elements of the array at `index`, in order, by calling `f(element index)`.
  template <class F> void for_each_element(std::uint32_t index, F&& f) const {
    for (std::uint32_t i = index + 1; i < nodes_[index].next; i = nodes_[i].next) f(i);
  }
  // The decoded text of the string at `index`. A string without escapes is a span of the line.
  std::string_view text(std::uint32_t index, std::string& scratch) const;
  std::string text(std::uint32_t index) const {
    std::string scratch;
    std::string_view t = text(index, scratch);
    return scratch.empty() ? std::string(t) : scratch;
  }
  // The value's JSON text as written in the line.
  std::string_view raw(std::uint32_t index) const {
    return text_.substr(nodes_[index].begin, nodes_[index].end - nodes_[index].begin);
  }

private:
  class Scanner;

  std::string_view text_;
  std::vector<Node> nodes_;
};

} // namespace lm::relay
