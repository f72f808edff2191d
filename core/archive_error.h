// Failures of an archive read or write. Thrown only inside one message's
// read or write and caught at that boundary (the object stream operations).
#ifndef CORE_ARCHIVE_ERROR_H_
#define CORE_ARCHIVE_ERROR_H_

#include <exception>
#include <string>

class ArchiveError : public std::exception {
 public:
  enum Cause {
    Generic,    // malformed input with no cause of its own (nesting too deep, marker after marker)
    EndOfData,  // more bytes needed than the stream holds
    BadIndex,   // object or class index out of range, of the wrong kind, or the table is full
    BadClass,   // unknown class name, name too long, or not the class expected
    BadSchema,  // schema differs for a class that is not versionable
    OutOfMemory,   // an instance cannot be created
    NotSupported,  // writing or expecting a class that is never archived
  };

  ArchiveError(Cause cause, std::string detail);

  Cause cause() const { return cause_; }
  // The panel's archive exception number; 0 for the two causes it raises as
  // other exception kinds (memory, not supported).
  int code() const;
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return message_.c_str(); }

  static const char* CauseName(Cause cause);

 private:
  Cause cause_;
  std::string detail_;
  std::string message_;
};

#endif  // CORE_ARCHIVE_ERROR_H_
