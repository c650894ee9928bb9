// Fuzzes the JSON layer in both reading modes: no input may crash them, both modes (and the
// one-pass check) accept the same texts, a text holding a NUL byte or opening with a byte-order
// mark is refused, the texts accepted and the values read are those of the nlohmann reader (below
// the nesting limit), and an accepted document writes out to a text that reads back to the same
// document; the record writer writes strings as the DOM writer does. The typed and record readers
// run over whatever was read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/writer.h"

using namespace lm::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kFields[] = {"a", "b", "c"};

void read_all(const Value& v, int depth) {
  (void)describe(v);
  (void)read_text(v);
  (void)read_bool(v);
  (void)read_u32(v);
  (void)read_u64(v);
  if (auto f = RecordFields::locate(v, "struct Fuzz", kFields)) {
    (void)f->required(field(kFields, "a"), read_u64);
    (void)f->optional(field(kFields, "b"), read_text);
    (void)f->defaulted(field(kFields, "c"), read_bool, false);
  }
  if (depth < 4 && (v.is_array() || v.is_object())) {
    for (const auto& element : v) read_all(element, depth + 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = parse_strict(text);
  auto relaxed = parse_relaxed(text);
  check(strict.has_value() == relaxed.has_value());
  check(is_valid(text) == relaxed.has_value());
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) check(!strict);
  {
    std::string quoted;
    Writer(quoted).text(text);
    check(quoted == write(Value(std::string(text))));
  }
  const bool plain = text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF");
  Generic reference;
  bool reference_ok = false;
  if (plain) {
    try {
      reference = Generic::parse(text);
      reference_ok = true;
    } catch (const std::exception&) {
    }
  }
  if (!strict) {
    check(!strict.error().message.empty());
    check(!reference_ok || strict.error().message == "recursion limit exceeded");
    return 0;
  }
  check(reference_ok);
  check(write(*relaxed) == write(reference));
  const std::string written = write(*strict);
  auto again = parse_strict(written);
  check(again.has_value());
  check(write(*again) == written);
  check(write(to_generic(*strict)) == write(*relaxed));
  read_all(*strict, 0);
  return 0;
}
