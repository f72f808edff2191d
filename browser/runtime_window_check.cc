/*
 * Searches for the window afresh on each call and caches nothing.
 */
#include "browser/runtime_window_check.h"

#include "platform/window.h"

bool RuntimeWindowShown() { return platform::FindWindowByTitle(kRuntimeWindowTitle).has_value(); }
