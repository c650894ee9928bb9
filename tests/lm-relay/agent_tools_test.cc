#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "lm-relay/agent_tools.h"
#include "lm-relay/record_kinds.h"

namespace lm::relay {
namespace {

using mapping::each_kind_once;
using mapping::ReadWhen;
using mapping::Record;
using mapping::RecordKind;
using mapping::RecordOut;

void reads_nothing(const Record& /*record*/, RecordOut /*out*/) {}

// The check the table of record kinds is held to when it compiles: a kind claimed by two rows (of
// one tool or of two) fails it, as does a row without a kind; a row cannot be made without a
// reader.
static_assert(each_kind_once(std::array{RecordKind{"a", ReadWhen::kAlone, reads_nothing},
                                        RecordKind{"b", ReadWhen::kAlone, reads_nothing}}));
static_assert(!each_kind_once(std::array{
    RecordKind{"result", ReadWhen::kWhenNoContent, reads_nothing},
    RecordKind{"item.started", ReadWhen::kWhenNoContent, reads_nothing},
    RecordKind{"result", ReadWhen::kAlone, reads_nothing}}));
static_assert(!each_kind_once(std::array{RecordKind{"", ReadWhen::kAlone, reads_nothing}}));
static_assert(!std::is_constructible_v<RecordKind, std::string_view, ReadWhen, std::nullptr_t>);
static_assert(mapping::find_record_kind("turn.failed")->when == ReadWhen::kAlone);
static_assert(mapping::find_record_kind("item") == nullptr);

// Every name of a row reaches that row, whatever its case; a row is found by its tool.
TEST(AgentTools, EachRowIsReachedByItsNames) {
  ASSERT_EQ(agent_tool_rows().size(), pty_core::kAgentToolCount);
  for (const AgentToolRow& row : agent_tool_rows()) {
    EXPECT_EQ(&agent_tool_row(row.tool), &row);
    for (std::string_view name : row.names) {
      if (name.empty()) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(parse_agent_tool(name), row.tool);
      std::string upper(name);
      for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      EXPECT_EQ(parse_agent_tool(" " + upper + "\t"), row.tool);
    }
  }
}

} // namespace
} // namespace lm::relay
