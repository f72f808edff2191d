/*
 * Joins, splits and resolves device paths as text. The splitting functions cut at the last
 * backslash, which stays with the directory, so DirectoryOf with the drive kept plus FileNameOf
 * gives the whole path again. AbsolutePath first decides whether a name can stand alone and
 * otherwise applies it to the base segment by segment.
 */
#include "cd_tools/path_text.h"

#include "platform/devicefs.h"
#include "platform/text.h"

std::u16string JoinPath(std::u16string_view first, std::u16string_view second) {
  if (first.empty()) return std::u16string(second);
  std::u16string out(first);
  bool firstEnds = first.back() == u'\\';
  bool secondStarts = !second.empty() && second.front() == u'\\';
  // One backslash is dropped when both sides bring one: "\A\" and "\B" give "\A\B".
  if (firstEnds && secondStarts) {
    second.remove_prefix(1);
  } else if (!firstEnds && !secondStarts) {
    out += u'\\';
  }
  out += second;
  return out;
}

std::u16string FileNameOf(std::u16string_view path) {
  size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string DirectoryOf(std::u16string_view path, bool keepDrive) {
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string_view::npos) return {};
  std::u16string_view dir = path.substr(0, slash + 1);
  if (!keepDrive) {
    size_t colon = dir.find(u':');
    if (colon != std::u16string_view::npos) dir.remove_prefix(colon + 1);
  }
  return std::u16string(dir);
}

std::u16string ExtensionOf(std::u16string_view path) {
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0 || dot + 1 == path.size()) return {};
  return std::u16string(path.substr(dot + 1));
}

std::u16string FileTitleOf(std::u16string_view path) {
  std::u16string name = FileNameOf(path);
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return name;
  name.resize(dot);
  return name;
}

namespace {

// Both sides are lowered, so letter case does not matter; the markers may stand anywhere in the
// name.
bool LiesOnPersistentStorage(std::u16string_view name) {
  if (name.empty() || name[0] != u'\\') return false;
  std::u16string lower = platform::ToLower(name);
  return lower.find(u"storage card") != std::u16string::npos ||
         lower.find(u"speicherkarte") != std::u16string::npos ||
         lower.find(platform::ToLower(platform::ApplicationDirectory())) != std::u16string::npos;
}

// Without a backslash nothing is left, so surplus ".." segments end in an empty text instead of
// failing.
void DropLastLevel(std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  path.resize(slash == std::u16string::npos ? 0 : slash);
}

}  // namespace

// Base "\App\" with "..\Data\.\x.ini" goes from "\App" to an empty text, then to "\Data", and ends
// as "\Data\x.ini".
std::u16string AbsolutePath(std::u16string_view base, std::u16string_view name) {
  if (base.empty()) return {};
  if (!name.empty() && (name.substr(0, base.size()) == base ||
                        (name.size() > 1 && name[1] == u':') || LiesOnPersistentStorage(name))) {
    return std::u16string(name);
  }
  std::u16string result(base);
  if (result.back() == u'\\') result.pop_back();
  bool endsWithSeparator = false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == std::u16string_view::npos) end = name.size();
    std::u16string_view segment = name.substr(start, end - start);
    // Set anew for each segment, so the last one decides: "Sub\" and ".." end in a backslash,
    // "Sub\x" does not.
    endsWithSeparator = end < name.size() || segment == u"." || segment == u"..";
    if (segment == u"..") {
      DropLastLevel(result);
    } else if (!segment.empty() && segment != u".") {
      result += u'\\';
      result += segment;
    }
    start = end + 1;
  }
  if (endsWithSeparator) result += u'\\';
  return result;
}
