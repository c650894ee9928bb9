// Claude Code's own marks on its records (`-p --output-format stream-json`): a subagent's records
// and its notices of a failure. Its content records are the shared content shapes.
#include "lm-relay/mapping_tree.h"

namespace lm::relay::mapping {

using json::Generic;

bool is_subagent_record(const Generic& value) {
  const Generic* parent = member(value, kParentToolKey);
  return parent != nullptr && !parent->is_null();
}

bool is_notice_record(const Generic& value, std::string_view kind) {
  if (kind != kAssistantKind) return false;
  if (const Generic* flag = member(value, kApiErrorKey);
      flag != nullptr && flag->is_boolean() && flag->get<bool>())
    return true;
  const Generic* model = at(value, Path{kRoleHolder, kModelKey});
  return model != nullptr && model->is_string() &&
         model->get_ref<const std::string&>() == kSyntheticModel;
}

// The notice's text items, one line each, are the failure's message.
void notice_record(const Record& record, RecordOut out) {
  std::string text;
  if (const Generic* content = content_value(record.value);
      content != nullptr && content->is_array()) {
    for (const Generic& item : *content) {
      const Generic* type = member(item, kItemTypeKey);
      if (type == nullptr || !type->is_string() ||
          !is_one_of(kTextItemTypes, type->get<std::string>()))
        continue;
      if (const Generic* t = first_string(item, kTextItemKeys)) {
        if (!text.empty()) text += '\n';
        text += t->get<std::string>();
      }
    }
  } else if (content != nullptr && content->is_string()) {
    text = content->get<std::string>();
  }
  if (is_blank(text)) text = error_message(record.value);
  push_error(out.errors, text);
}

} // namespace lm::relay::mapping
