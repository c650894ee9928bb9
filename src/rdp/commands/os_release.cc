#include "src/rdp/commands/os_release.h"

#include <fstream>
#include <map>
#include <sstream>

namespace lm::rdp {
namespace {

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

} // namespace

std::string os_version_from_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    fields[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
  }
  if (auto it = fields.find("PRETTY_NAME"); it != fields.end() && !it->second.empty())
    return it->second;
  auto name = fields.find("NAME");
  if (name != fields.end() && !name->second.empty()) {
    auto version = fields.find("VERSION_ID");
    if (version != fields.end() && !version->second.empty())
      return name->second + " " + version->second;
    return name->second;
  }
  return "Linux";
}

std::string current_os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    return os_version_from_os_release(text.str());
  }
  return "Linux";
}

} // namespace lm::rdp
