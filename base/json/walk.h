// The JSON grammar, walked in one place for every reader of it: the strict and relaxed readers
// (which build a tree), the one-pass check (which builds nothing) and the relay's line view
// (which lists spans of the text). The walk decides what a JSON text is (nothing but white space
// around the one value, no byte-order mark, strings of well-formed UTF-8 without raw control
// characters, escapes and surrogate pairs, numbers by the grammar, fewer than kMaxDepth levels of
// nesting); a sink decides what to keep of it and what to say about a fault, so the readers accept
// the same texts by construction.
//
// A sink is a class with these members (all inline in practice; the walk is a template over it):
//
//   using Slot = ...;  // where one value goes: a tree node, nothing, ...
//   auto open_object(Slot, const char* at);  // at the '{'; gives the object being filled
//   auto open_array(Slot, const char* at);   // at the '['; gives the array being filled
//   // A member's name (its opening quote at `at`); sets `value` to where its value goes.
//   bool member(Object&, const char* at, const StringToken& name, Slot& value);
//   Slot element(Array&);                    // where the next element goes
//   void close(Object& or Array&, const char* after);  // past the '}' or ']'
//   bool string(Slot, const char* at, const StringToken&);  // at the opening quote
//   bool number(Slot, const char* at, const NumberToken&);
//   void literal(Slot, Literal, const char* at, const char* after);
//   void fault(WalkFault, const char* at);   // the text is no JSON text: why, and where
//
// member, string and number return false to stop the walk (a value the sink refuses or cannot
// take); the sink then keeps its own reason, and fault() is not called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "base/json/string_scan.h"

namespace lm::json {

enum class Literal : std::uint8_t { kTrue, kFalse, kNull };

// Why a text is no JSON text, as the walk found it.
enum class Fault : std::uint8_t {
  kMarkBeforeValue,        // a byte-order mark before the value
  kEndOfInput,             // where a value should start
  kInvalidLiteral,         // a value starting with no letter, digit or bracket of the grammar
  kExpectedKey,            // an object member that does not start with a string
  kExpectedColon,          // after a member's name
  kExpectedCommaOrBrace,   // after a member's value
  kExpectedCommaOrBracket, // after an element
  kExpectedEnd,            // anything but white space after the value
  kTooDeep,                // kMaxDepth levels of nesting
  kString,                 // see the string's own fault
  kNumber                  // see the number's own fault
};

struct WalkFault {
  constexpr WalkFault(Fault f, StringFault s = StringFault::kNone, // NOLINT: a Fault is one
                      NumberFault n = NumberFault::kNone)
      : fault(f), string(s), number(n) {}
  Fault fault;
  StringFault string; // with kString
  NumberFault number; // with kNumber
};

// Whether a number is an integer of up to 18 characters: one that fits every 64-bit kind, so a
// sink that only checks the range need not convert it.
inline bool is_short_integer(const char* at, const NumberToken& token) {
  return token.integral && token.end - at <= 18;
}

template <class Sink> class Walk {
public:
  using Slot = typename Sink::Slot;

  Walk(std::string_view text, Sink& sink)
      : p_(text.data()), end_(text.data() + text.size()), sink_(sink) {}

  // Walks the whole text into `root`; false when the text is no JSON text or the sink stopped.
  bool run(Slot root) {
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(kByteOrderMark))
      return fault(Fault::kMarkBeforeValue);
    skip_space();
    if (!value(root, 0)) return false;
    skip_space();
    if (p_ != end_) return fault(Fault::kExpectedEnd);
    return true;
  }

private:
  bool fault(WalkFault why) { return fault(why, p_); }
  bool fault(WalkFault why, const char* at) {
    sink_.fault(why, at);
    return false;
  }

  void skip_space() { p_ = json::skip_space(p_, end_); }

  bool value(Slot slot, std::size_t depth) {
    if (p_ == end_) return fault(Fault::kEndOfInput);
    switch (*p_) {
    case '{':
      return object(slot, depth);
    case '[':
      return array(slot, depth);
    case '"':
      return string(slot);
    case 't':
      return literal(slot, "true", Literal::kTrue);
    case 'f':
      return literal(slot, "false", Literal::kFalse);
    case 'n':
      return literal(slot, "null", Literal::kNull);
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(slot);
      return fault(Fault::kInvalidLiteral);
    }
  }

  bool literal(Slot slot, std::string_view word, Literal kind) {
    const char* at = p_;
    for (char c : word) {
      if (p_ == end_ || *p_ != c) return fault(Fault::kInvalidLiteral);
      ++p_;
    }
    sink_.literal(slot, kind, at, p_);
    return true;
  }

  bool object(Slot slot, std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return fault(Fault::kTooDeep);
    auto members = sink_.open_object(slot, p_);
    ++p_;
    if (closes_at_once('}', members)) return true;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fault(Fault::kExpectedKey);
      const char* at = p_;
      const StringToken name = scan_string(p_, end_);
      if (!name.ok()) return fault({Fault::kString, name.fault}, name.end);
      Slot member_slot{};
      if (!sink_.member(members, at, name, member_slot)) return false;
      p_ = name.end;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fault(Fault::kExpectedColon);
      ++p_;
      skip_space();
      if (!value(member_slot, depth + 1)) return false;
      if (const Next next = after_item('}', members, Fault::kExpectedCommaOrBrace);
          next != Next::kItem)
        return next == Next::kClosed;
    }
  }

  bool array(Slot slot, std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return fault(Fault::kTooDeep);
    auto elements = sink_.open_array(slot, p_);
    ++p_;
    if (closes_at_once(']', elements)) return true;
    for (;;) {
      if (!value(sink_.element(elements), depth + 1)) return false;
      if (const Next next = after_item(']', elements, Fault::kExpectedCommaOrBracket);
          next != Next::kItem)
        return next == Next::kClosed;
    }
  }

  // Past the white space after an opening bracket: whether `close` follows at once (an empty
  // container, closed).
  template <class Container> bool closes_at_once(char close, Container& container) {
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    sink_.close(container, p_);
    return true;
  }

  // What follows a member or an element: a comma and the next one, the closing bracket (the
  // container is closed), or a fault.
  enum class Next : std::uint8_t { kItem, kClosed, kFault };
  template <class Container> Next after_item(char close, Container& container, Fault otherwise) {
    skip_space();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      skip_space();
      return Next::kItem;
    }
    if (p_ != end_ && *p_ == close) {
      ++p_;
      sink_.close(container, p_);
      return Next::kClosed;
    }
    fault(otherwise);
    return Next::kFault;
  }

  bool string(Slot slot) {
    const char* at = p_;
    const StringToken token = scan_string(p_, end_);
    if (!token.ok()) return fault({Fault::kString, token.fault}, token.end);
    if (!sink_.string(slot, at, token)) return false;
    p_ = token.end;
    return true;
  }

  bool number(Slot slot) {
    const char* at = p_;
    const NumberToken token = scan_number(p_, end_);
    if (token.fault != NumberFault::kNone)
      return fault({Fault::kNumber, StringFault::kNone, token.fault}, token.end);
    if (!sink_.number(slot, at, token)) return false;
    p_ = token.end;
    return true;
  }

  const char* p_;
  const char* end_;
  Sink& sink_;
};

// Walks `text` into `sink`, the top-level value into `root`.
template <class Sink> bool walk(std::string_view text, Sink& sink, typename Sink::Slot root = {}) {
  return Walk<Sink>(text, sink).run(root);
}

} // namespace lm::json
