// The embedded web interface: the table generated at build time from the folder LM_WEB_DIST. The
// definition is the source tools/embed-assets writes (lm::web_assets, or a test's own table); an
// executable links exactly one.
#pragma once

#include "platform/embedded_assets.h"

namespace lm::web {

// The table of every file of the embedded folder, sorted by path, bodies brotli-compressed.
platform::EmbeddedAssets embedded_assets();

} // namespace lm::web
