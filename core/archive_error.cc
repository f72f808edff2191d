/*
 * Gives an archive failure its message text and its number.
 */
#include "core/archive_error.h"

ArchiveError::ArchiveError(Cause cause, std::string detail)
    : cause_(cause), detail_(std::move(detail)) {
  // EndOfData with detail "raw block" reads "EndOfData: raw block"; without a detail the name
  // stands alone.
  message_ = std::string(CauseName(cause)) + (detail_.empty() ? "" : ": " + detail_);
}

int ArchiveError::code() const {
  switch (cause_) {
    case Generic:
      return 1;
    case EndOfData:
      return 3;
    case BadIndex:
      return 5;
    case BadClass:
      return 6;
    case BadSchema:
      return 7;
    case OutOfMemory:
    case NotSupported:
      return 0;
  }
  // Reached only by a value outside the enum; leaving out a default case lets compilers warn when
  // a new cause is not handled.
  return 0;
}

const char* ArchiveError::CauseName(Cause cause) {
  switch (cause) {
    case Generic:
      return "Generic";
    case EndOfData:
      return "EndOfData";
    case BadIndex:
      return "BadIndex";
    case BadClass:
      return "BadClass";
    case BadSchema:
      return "BadSchema";
    case OutOfMemory:
      return "OutOfMemory";
    case NotSupported:
      return "NotSupported";
  }
  return "?";
}
