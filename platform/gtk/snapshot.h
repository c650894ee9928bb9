// Saving what window "main" shows, for machines without a screen: once the page reports that it
// is ready (or after a time limit), its picture goes to a PNG file and its text beside it, and
// the program closes its windows.
#pragma once

#include <string>

#include "platform/gtk/gtk_shell.h"

namespace lm::platform::gtk {

// Schedules the snapshot of window "main" into `png_path` (text into `png_path` + ".txt"), then
// asks "main" to close. The page signals readiness by setting
// document.documentElement.dataset.lmState to "ready". Prints the saved paths on stdout.
void schedule_snapshot_and_close(GtkShell& shell, std::string png_path, int timeout_ms = 15000);

} // namespace lm::platform::gtk
