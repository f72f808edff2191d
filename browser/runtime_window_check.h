// Whether the visualisation runtime shows its main window: then its project
// files are in use and the browser deletes nothing.
#ifndef BROWSER_RUNTIME_WINDOW_CHECK_H_
#define BROWSER_RUNTIME_WINDOW_CHECK_H_

#include <string_view>

// The title the runtime's main window carries.
inline constexpr char16_t kRuntimeWindowTitle[] = u"ORVELA Runtime";

// True when a top-level window with the runtime's title exists.
bool RuntimeWindowShown();

#endif  // BROWSER_RUNTIME_WINDOW_CHECK_H_
