// Profile (INI) files: sections of KEY=VALUE lines, one byte per character,
// CR LF line ends. The system reads and writes them itself: a section runs from
// "[NAME]" to the next "[" anywhere, a key line counts only directly behind a
// CR LF, and names are matched without regard to case when reading but with
// regard to case when writing (so a write may add a line that reads never see).
//
// Every operation holds one process-wide lock from start to end, so calls from
// all threads run one after another. The text of each file read stays cached,
// with its upper-cased copy, until the file's status changes or it is written;
// the cache holds a bounded number of files, keyed by the file a name resolves to.
// A file name without a backslash lies in the application directory.
#ifndef CD_TOOLS_PROFILE_H_
#define CD_TOOLS_PROFILE_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Larger profile files read as unreadable: the cache keeps two wide copies of a
// file for the life of the process, and a profile is a few KiB.
constexpr size_t kMaxProfileBytes = 16u << 20;

// Copies the value, or the default when no value applies, into buffer
// (bufferSize counts characters with the terminator). Returns the value's
// length with its trailing blanks, or the default's length, or 0 when the
// file cannot be read (the buffer holds the default then). A value that does
// not fit gives the default.
int ProfileGetString(std::u16string_view section, std::u16string_view key,
                     std::u16string_view defaultValue, char16_t* buffer, int bufferSize,
                     std::u16string_view fileName);
// The same into a text, read through a buffer of bufferSize characters.
std::u16string ProfileGetText(std::u16string_view section, std::u16string_view key,
                              std::u16string_view defaultValue, int bufferSize,
                              std::u16string_view fileName);
// The whole value however long it is, without its trailing blanks; the
// default when no value applies or the file cannot be read. For values whose
// meaning changes when they are cut, such as a password.
std::u16string ProfileGetWholeText(std::u16string_view section, std::u16string_view key,
                                   std::u16string_view defaultValue, std::u16string_view fileName);
// The value as a signed decimal number (12abc gives 12, abc gives 0); the
// default only when no value applies.
int ProfileGetInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                  std::u16string_view fileName);

// One number of a section read by ProfileGetInts.
struct ProfileInt {
  std::u16string_view key;
  int defaultValue = 0;
  int value = 0;
};
// Each entry's value as ProfileGetInt would give it, all from one look at the
// file: a reader of many keys at once stats and resolves it once, and gets
// values that belong together even while another program writes the file.
void ProfileGetInts(std::u16string_view section, std::span<ProfileInt> entries,
                    std::u16string_view fileName);

// Writes KEY=VALUE into the section; true without touching the file when the
// entry already holds the value. A character above U+00FF is written as "?"
// (the file holds one byte per character). False when the file is missing,
// empty or not writable (a profile is never created here), and, logged, for a
// section, key or value that could start a line or section of its own: an
// empty section or key, CR, LF or NUL anywhere, "[" anywhere, "]" in a
// section, "=" in a key. An entry added to a section goes behind its last
// line that holds anything, before the blank lines that part it from the next
// section (with a CR LF in front when that line has none, so it never runs on
// from it); a new section goes at the end with exactly one blank line in
// front, however many blank lines trailed the file.
bool ProfileWriteString(std::u16string_view section, std::u16string_view key,
                        std::u16string_view value, std::u16string_view fileName);
// Whether a value would be stored exactly as it is: no character above U+00FF
// and none that the writer refuses.
bool ProfileHoldsExactly(std::u16string_view value);
bool ProfileWriteInt(std::u16string_view section, std::u16string_view key, int value,
                     std::u16string_view fileName);

// Files whose text the cache holds now, and forgetting them all (for tests
// and diagnostics).
size_t ProfileCachedFiles();
void ProfileClearCache();

// Turns each code unit 0xFFC4, 0xFFD6, 0xFFDC, 0xFFDF, 0xFFE4, 0xFFF6, 0xFFFC
// (a sign-extended 8-bit umlaut) into its letter; returns text.
std::u16string& RepairUmlauts(std::u16string& text);

// The service's profile "ORVELA6.INI" in the application directory.
inline constexpr char16_t kProfileFileName[] = u"ORVELA6.INI";

// Writes a commented first profile with the settings a new panel needs when
// none exists (or it is empty): sections SYS_REMOTE (the connection, INIT,
// BROWSE, and module masks 3, errors and warnings, for modules 0 to 31),
// TRANSPASS (no password) and SERIAL (no entries). Returns whether it wrote one.
bool EnsureDefaultProfile(std::u16string_view fileName = kProfileFileName);

#endif  // CD_TOOLS_PROFILE_H_
