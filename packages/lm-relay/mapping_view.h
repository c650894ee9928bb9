// The output mapping over a view of a JSON object line (lm-relay/json_line_view.h), without a
// tree: the record's labels, Claude Code's marks and the content shapes, read as the tree reading
// (lm-relay/mapping_tree.h) reads them. What the view cannot hand over is left to the tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm-relay/json_line_view.h"
#include "lm-relay/mapping_rules.h"
#include "lm-relay/relay_message.h"
#include "loamstead-pty-core/output_record.h"

namespace lm::relay::mapping {

// The most top-level members the mapping reads: the kind keys, the role and its holder, the
// outer members of the content and loose text paths, Claude Code's two marks.
inline constexpr std::size_t kMaxTopKeys =
    pty_core::kRecordKindKeys.size() + 4 + kContentPaths.size() + kLooseTextPaths.size();

class RecordView {
public:
  // `view`: a scan of a JSON object line (Scan::kObject); it must outlive this.
  explicit RecordView(const JsonLineView& view);

  // The record's kind, as make_output_record names it.
  const std::string& kind() const { return kind_; }
  // The role the record names itself, if any.
  const std::optional<std::string>& role() const { return role_; }
  // A subagent's record: a non-null parent tool call.
  bool is_subagent() const;
  // Claude Code's notice of a failure.
  bool is_notice() const;
  // The events of the content shapes into `events` (empty). False when a value needs the full
  // reader: the events are then incomplete.
  bool content_events(bool quiet, std::vector<AgentEvent>& events) const;

private:
  const JsonLineView& v_;
  std::array<std::uint32_t, kMaxTopKeys> top_{};
  std::string kind_;
  std::optional<std::string> role_;
};

} // namespace lm::relay::mapping
