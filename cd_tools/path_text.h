// Path texts of device paths: wide texts, backslash separators. Pure text
// operations; nothing here touches the file system.
#ifndef CD_TOOLS_PATH_TEXT_H_
#define CD_TOOLS_PATH_TEXT_H_

#include <string>
#include <string_view>

// first and second with exactly one backslash between them; an empty first
// gives second, an empty second gives first and a backslash.
std::u16string JoinPath(std::u16string_view first, std::u16string_view second);
// The text after the last backslash (the whole path without one).
std::u16string FileNameOf(std::u16string_view path);
// The text up to and including the last backslash (empty without one); without
// keepDrive everything up to and including the first ":" is dropped too.
std::u16string DirectoryOf(std::u16string_view path, bool keepDrive);
// The text after the last dot of the whole path; empty when there is no dot or
// the last dot is the first or the last character.
std::u16string ExtensionOf(std::u16string_view path);
// FileNameOf without its last dot and what follows; a name whose only dot is
// its first character stays whole.
std::u16string FileTitleOf(std::u16string_view path);
// `name` taken relative to `base`, with "." and ".." segments applied. A name
// that begins with base, has a drive or lies on persistent storage (an
// absolute path below the application directory or a storage card) is
// returned unchanged; an empty base gives an empty text.
std::u16string AbsolutePath(std::u16string_view base, std::u16string_view name);

#endif  // CD_TOOLS_PATH_TEXT_H_
