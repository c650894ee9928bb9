// The running system's name and version for the device registration, from os-release(5).
#pragma once

#include <string>
#include <string_view>

namespace lm::rdp {

// PRETTY_NAME, else NAME and VERSION_ID, from the text of an os-release file (quotes and
// backslash escapes removed); "Linux" when neither is there.
std::string os_version_from_os_release(std::string_view text);

// os_version_from_os_release of /etc/os-release, else /usr/lib/os-release; "Linux" without them.
std::string current_os_version();

} // namespace lm::rdp
