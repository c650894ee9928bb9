// Whether a D-Bus session bus is configured for this process.
#pragma once

namespace lm::platform {

// DBUS_SESSION_BUS_ADDRESS set, or a socket at "$XDG_RUNTIME_DIR/bus". GIO would otherwise
// autolaunch a session bus through X11 that outlives us, and its keyring would prompt for a
// password nobody answers; callers stop before touching GIO when this is false.
bool session_bus_configured();

} // namespace lm::platform
