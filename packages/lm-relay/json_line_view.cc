#include "lm-relay/json_line_view.h"

#include <limits>

#include "base/json/json.h"
#include "base/json/walk.h"

namespace lm::relay {

// The walk's sink that lists the values as nodes of the view. Where the view cannot be sure of
// the reader's answer, it stops the walk and says so.
class JsonLineView::Scanner {
public:
  struct Slot {};

  Scanner(std::string_view text, std::vector<Node>& nodes) : begin_(text.data()), nodes_(nodes) {}

  bool uncertain() const { return uncertain_; }

  std::uint32_t open_object(Slot /*slot*/, const char* at) { return push(Kind::kObject, at); }
  std::uint32_t open_array(Slot /*slot*/, const char* at) { return push(Kind::kArray, at); }
  void close(std::uint32_t index, const char* after) {
    nodes_[index].end = offset(after);
    nodes_[index].next = static_cast<std::uint32_t>(nodes_.size());
  }
  // A key with escapes would have to be decoded to be looked up: the full reader takes it.
  bool member(std::uint32_t /*object*/, const char* at, const json::StringToken& name,
              Slot& /*value*/) {
    if (name.escaped) return refuse();
    close(push(Kind::kString, at), name.end);
    return true;
  }
  static Slot element(std::uint32_t /*array*/) { return {}; }

  bool string(Slot /*slot*/, const char* at, const json::StringToken& token) {
    const std::uint32_t index = push(Kind::kString, at);
    nodes_[index].escaped = token.escaped;
    close(index, token.end);
    return true;
  }

  // Beyond a plain conversion's range lies an overflow the reader refuses or an underflow it
  // accepts: the view leaves both to it.
  bool number(Slot /*slot*/, const char* at, const json::NumberToken& token) {
    if (!json::is_short_integer(at, token)) {
      const json::NumberValue v = json::read_number(at, token);
      if (v.kind == json::NumberValue::Kind::kRefused || v.out_of_range) return refuse();
    }
    close(push(Kind::kNumber, at), token.end);
    return true;
  }

  void literal(Slot /*slot*/, json::Literal literal, const char* at, const char* after) {
    static constexpr Kind kKinds[] = {Kind::kTrue, Kind::kFalse, Kind::kNull};
    close(push(kKinds[static_cast<std::size_t>(literal)], at), after);
  }

  void fault(const json::WalkFault& /*why*/, const char* /*at*/) {}

private:
  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - begin_); }

  std::uint32_t push(Kind kind, const char* start) {
    nodes_.push_back(Node{kind, false, offset(start), 0, 0});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  bool refuse() {
    uncertain_ = true;
    return false;
  }

  const char* begin_;
  std::vector<Node>& nodes_;
  bool uncertain_ = false;
};

JsonLineView::Scan JsonLineView::scan(std::string_view text) {
  text_ = text;
  nodes_.clear();
  nodes_.reserve(64);
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return Scan::kUncertain;
  Scanner scanner(text, nodes_);
  if (!json::walk(text, scanner)) return scanner.uncertain() ? Scan::kUncertain : Scan::kOther;
  return nodes_.front().kind == Kind::kObject ? Scan::kObject : Scan::kOther;
}

std::uint32_t JsonLineView::member(std::uint32_t index, std::string_view key) const {
  if (index == kAbsent || nodes_[index].kind != Kind::kObject) return kAbsent;
  std::uint32_t found = kAbsent;
  for (std::uint32_t k = index + 1; k < nodes_[index].next; k = nodes_[k + 1].next) {
    const Node& name = nodes_[k];
    if (name.end - name.begin - 2 == key.size() && text_.substr(name.begin + 1, key.size()) == key)
      found = k + 1;
  }
  return found;
}

std::string_view JsonLineView::text(std::uint32_t index, std::string& scratch) const {
  const Node& n = nodes_[index];
  std::string_view body = text_.substr(n.begin + 1, n.end - n.begin - 2);
  scratch.clear();
  if (!n.escaped) return body;
  scratch.reserve(body.size());
  json::append_unescaped(scratch, body.data(), body.data() + body.size());
  return scratch;
}

} // namespace lm::relay
