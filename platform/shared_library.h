// Libraries the program needs only now and then, loaded on their first use
// instead of at every start.
//
// Threads: any.
#ifndef PLATFORM_SHARED_LIBRARY_H_
#define PLATFORM_SHARED_LIBRARY_H_

namespace platform {

// The address of `symbol` in the library of file name `library` (as the
// system's library search finds it), which is loaded on the first call and
// stays loaded; null when either is missing. A library the process has loaded
// already is the same copy, with the same state.
void* LibrarySymbol(const char* library, const char* symbol);

}  // namespace platform

#endif  // PLATFORM_SHARED_LIBRARY_H_
