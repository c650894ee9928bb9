// The application's definition: its version, the configuration record (identity, window "main",
// the content security policy, deep-link settings), the package description and the default
// window icon, and the shell's context (platform/app_context.h) built from them and the embedded
// web files once at start-up on the context thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/app_context.h"
#include "platform/embedded_assets.h"

namespace lm::app {

// The program's version, as the configuration and `--version` give it.
inline constexpr std::string_view kAppVersion = "1.0.0";

// The content security policy of every HTML page: seven directives joined by "; ".
std::string content_security_policy();

// The configuration record (all constants of the build).
platform::AppConfiguration build_configuration();

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; kInvalidArgument otherwise.
[[nodiscard]] Result<platform::SemVer> parse_semver(std::string_view text);

// The 16 x 16 RGBA default window icon (1,024 bytes, in the program's constant data).
platform::RgbaImage default_window_icon();

// Builds the whole context from the embedded table. An error means a broken constant of the
// build; the context thread turns it into the fatal start-up error.
[[nodiscard]] Result<platform::AppContext> build_app_context(platform::EmbeddedAssets assets);

} // namespace lm::app
