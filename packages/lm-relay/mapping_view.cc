#include "lm-relay/mapping_view.h"

#include <utility>

#include "base/json/json.h"
#include "lm-relay/mapping_tree.h"

namespace lm::relay::mapping {
namespace {

using json::Generic;

using Index = std::uint32_t;
constexpr Index kAbsent = JsonLineView::kAbsent;

// The top-level members that the record's labels and the mapping read, found in one pass: the
// kind keys first (in the order they are tried), then the role, then the outer members of the
// content and loose text paths, each name once.
constexpr std::size_t kKindSlots = pty_core::kRecordKindKeys.size();

struct TopKeys {
  std::array<std::string_view, kMaxTopKeys> names{};
  std::size_t count = 0;

  constexpr std::size_t slot(std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return count;
  }
  constexpr void add(std::string_view name) {
    if (slot(name) == count) names[count++] = name;
  }
};

constexpr TopKeys kTop = [] {
  TopKeys top;
  for (std::string_view key : pty_core::kRecordKindKeys) top.add(key);
  top.add(kRoleKey);
  top.add(kRoleHolder);
  for (const Path& path : kContentPaths) top.add(path.outer);
  for (const Path& path : kLooseTextPaths) top.add(path.outer);
  top.add(kParentToolKey);
  top.add(kApiErrorKey);
  return top;
}();
static_assert(kTop.count == kKindSlots + 8 && kTop.slot(kRoleKey) == kKindSlots,
              "the kind keys are distinct and come first, the role next");
constexpr std::size_t kRoleSlot = kTop.slot(kRoleKey);
constexpr std::size_t kRoleHolderSlot = kTop.slot(kRoleHolder);
constexpr std::size_t kParentToolSlot = kTop.slot(kParentToolKey);
constexpr std::size_t kApiErrorSlot = kTop.slot(kApiErrorKey);

using TopLevel = std::array<Index, kMaxTopKeys>;

// The slot of a top-level member name, or kTop.count for a name the mapping does not read.
std::size_t top_slot(std::string_view name) {
  // By length and first letter first: most names of a line are read by nothing.
  static constexpr auto kLengths = [] {
    std::array<bool, 32> lengths{};
    for (std::size_t i = 0; i < kTop.count; ++i) lengths[kTop.names[i].size()] = true;
    return lengths;
  }();
  if (name.size() >= kLengths.size() || !kLengths[name.size()]) return kTop.count;
  for (std::size_t i = 0; i < kTop.count; ++i) {
    const std::string_view key = kTop.names[i];
    if (key.size() == name.size() && key[0] == name[0] && key == name) return i;
  }
  return kTop.count;
}

// The slots of the paths' outer members.
template <std::size_t N>
constexpr std::array<std::size_t, N> slots_of(const std::array<Path, N>& paths) {
  std::array<std::size_t, N> slots{};
  for (std::size_t i = 0; i < N; ++i) slots[i] = kTop.slot(paths[i].outer);
  return slots;
}
constexpr auto kContentSlots = slots_of(kContentPaths);
constexpr auto kLooseTextSlots = slots_of(kLooseTextPaths);

TopLevel top_level(const JsonLineView& view) {
  TopLevel top;
  top.fill(kAbsent);
  view.for_each_member(0, [&](std::string_view name, Index value) {
    // The last of repeated names, as the reader keeps it.
    if (std::size_t key = top_slot(name); key < kTop.count) top[key] = value;
  });
  return top;
}

// Reads one line's events from its view. `ok` turns false when a value needs the full reader.
class ViewMapper {
public:
  // `top`: the top-level members of `view`.
  ViewMapper(const JsonLineView& view, const TopLevel& top, bool quiet)
      : v_(view), top_(top), quiet_(quiet) {}

  bool ok = true;

  // Into `events`, which is empty.
  void events(std::vector<AgentEvent>& events) {
    if (Index content = content_value(); content != kAbsent) {
      if (v_.kind(content) == JsonLineView::Kind::kArray) {
        v_.for_each_element(content, [&](Index item) { map_item(item, events); });
      } else if (v_.is_string(content) && !quiet_) {
        push(events, content);
      }
    }
    if (!events.empty() || quiet_) return;
    for (std::size_t i = 0; i < kLooseTextPaths.size(); ++i) {
      if (Index text = at(kLooseTextSlots[i], kLooseTextPaths[i]); v_.is_string(text)) {
        push(events, text);
        return;
      }
    }
  }

private:
  Index at(std::size_t slot, const Path& path) const {
    return path.inner.empty() ? top_[slot] : v_.member(top_[slot], path.inner);
  }

  Index content_value() const {
    for (std::size_t i = 0; i < kContentPaths.size(); ++i) {
      if (Index content = at(kContentSlots[i], kContentPaths[i]); content != kAbsent)
        return content;
    }
    return kAbsent;
  }

  template <std::size_t N>
  Index first_string(Index item, const std::array<std::string_view, N>& keys) const {
    for (std::string_view key : keys) {
      if (Index m = v_.member(item, key); v_.is_string(m)) return m;
    }
    return kAbsent;
  }

  void push(std::vector<AgentEvent>& events, Index string) {
    std::string_view text = v_.text(string, scratch_);
    if (is_blank(text)) return;
    events.emplace_back(ContentDelta{outgoing(std::string(text))});
  }

  std::string string_or(Index index, std::string_view fallback) const {
    return v_.is_string(index) ? v_.text(index) : std::string(fallback);
  }

  // The value as the full reader would hold it.
  std::optional<Generic> value(Index index) {
    if (v_.is_string(index)) return Generic(v_.text(index));
    Result<Generic> parsed = json::parse_relaxed(v_.raw(index));
    if (!parsed) {
      ok = false;
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  // The compact JSON text of a value that is no string.
  std::string compact(Index index) {
    std::string_view raw = v_.raw(index);
    switch (v_.kind(index)) {
    case JsonLineView::Kind::kTrue:
    case JsonLineView::Kind::kFalse:
    case JsonLineView::Kind::kNull:
      return std::string(raw);
    case JsonLineView::Kind::kNumber:
      // A short integer is written as it was read; "-0" is the integer 0.
      if (raw.size() <= 18 && raw.find_first_of(".eE") == std::string_view::npos && raw != "-0")
        return std::string(raw);
      [[fallthrough]];
    default: {
      std::optional<Generic> parsed = value(index);
      return parsed ? json::write(*parsed) : std::string();
    }
    }
  }

  std::string result_text(Index index) {
    if (index == kAbsent || v_.kind(index) == JsonLineView::Kind::kNull) return {};
    if (v_.is_string(index)) return v_.text(index);
    if (v_.kind(index) == JsonLineView::Kind::kArray) {
      std::string out;
      v_.for_each_element(index, [&](Index part) {
        if (v_.is_string(part)) {
          out += v_.text(part, scratch_);
        } else if (Index text = v_.member(part, kPartTextKey); v_.is_string(text)) {
          out += v_.text(text, scratch_);
        } else {
          out += compact(part);
        }
      });
      return out;
    }
    return compact(index);
  }

  void map_item(Index item, std::vector<AgentEvent>& events) {
    Index type = v_.member(item, kItemTypeKey);
    if (!v_.is_string(type)) return;
    std::string_view t = v_.text(type, type_scratch_);
    if (is_one_of(kTextItemTypes, t)) {
      if (quiet_) return;
      if (Index text = first_string(item, kTextItemKeys); text != kAbsent) push(events, text);
      return;
    }
    if (is_one_of(kToolUseTypes, t)) {
      ToolUse use;
      use.tool_id = outgoing(string_or(v_.first_present(item, kToolUseIdKeys), ""));
      use.tool_name = outgoing(string_or(v_.first_present(item, kToolUseNameKeys), kUnnamedTool));
      if (Index input = v_.first_present(item, kToolUseInputKeys); input != kAbsent) {
        use.input = value(input);
        if (use.input) redact_input(*use.input);
      }
      events.emplace_back(std::move(use));
      return;
    }
    if (is_one_of(kToolResultTypes, t)) {
      ToolResult result;
      result.tool_id = outgoing(string_or(v_.first_present(item, kToolResultIdKeys), ""));
      result.result = outgoing(result_text(v_.first_present(item, kToolResultKeys)));
      events.emplace_back(std::move(result));
    }
  }

  const JsonLineView& v_;
  const TopLevel top_;
  bool quiet_;
  std::string scratch_;
  std::string type_scratch_;
};

} // namespace

RecordView::RecordView(const JsonLineView& view)
    : v_(view), top_(top_level(view)), kind_(pty_core::kUnnamedKind) {
  // The kind and role an output record takes from the object.
  for (std::size_t key = 0; key < kKindSlots; ++key) {
    if (Index m = top_[key]; v_.is_string(m) && v_.raw(m).size() > 2) {
      kind_ = v_.text(m);
      break;
    }
  }
  if (Index role = v_.member(top_[kRoleHolderSlot], kRoleKey); v_.is_string(role)) {
    role_ = v_.text(role);
  } else if (v_.is_string(top_[kRoleSlot]) && v_.raw(top_[kRoleSlot]).size() > 2) {
    role_ = v_.text(top_[kRoleSlot]);
  }
}

bool RecordView::is_subagent() const {
  const Index parent = top_[kParentToolSlot];
  return parent != kAbsent && v_.kind(parent) != JsonLineView::Kind::kNull;
}

bool RecordView::is_notice() const {
  if (kind_ != kAssistantKind) return false;
  if (const Index flag = top_[kApiErrorSlot];
      flag != kAbsent && v_.kind(flag) == JsonLineView::Kind::kTrue)
    return true;
  const Index model = v_.member(top_[kRoleHolderSlot], kModelKey);
  return v_.is_string(model) && v_.text(model) == kSyntheticModel;
}

bool RecordView::content_events(bool quiet, std::vector<AgentEvent>& events) const {
  ViewMapper mapper(v_, top_, quiet);
  mapper.events(events);
  return mapper.ok;
}

} // namespace lm::relay::mapping
