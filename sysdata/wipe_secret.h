// Wiping a password's text once it has served: the bytes are overwritten in a
// way the compiler may not leave out, then the text is emptied, so that what
// the memory later shows (a core dump, a page that reaches swap, a buffer
// taken again by other code) no longer holds it.
//
// Threads: any; the caller owns the text.
#ifndef SYSDATA_WIPE_SECRET_H_
#define SYSDATA_WIPE_SECRET_H_

#include <optional>
#include <string>

void WipeSecret(std::string& text);
void WipeSecret(std::u16string& text);
void WipeSecret(std::optional<std::string>& text);

#endif  // SYSDATA_WIPE_SECRET_H_
