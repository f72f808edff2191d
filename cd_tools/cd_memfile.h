// The archivable memory file: the contents of a file packet, and the streams
// whose growth step doubles at every growth.
//
//   CD_CMemFile := length:dword bytes[length]
//
// Used by one thread at a time.
#ifndef CD_TOOLS_CD_MEMFILE_H_
#define CD_TOOLS_CD_MEMFILE_H_

#include <cstdint>

#include "core/memfile.h"

class CD_CMemFile : public CMemFile {
  ORV_DECLARE_CLASS(CD_CMemFile)
 public:
  explicit CD_CMemFile(uint32_t growBytes = 1024) : CMemFile(growBytes) {}

  // Reading checks the length against the bytes that can still arrive before
  // it allocates, and leaves the position at the start.
  void Serialize(Archive& ar) override;

 protected:
  // Doubles the step (unless its top bit is set), then grows by whole steps.
  void GrowFile(uint64_t needed) override;
};

#endif  // CD_TOOLS_CD_MEMFILE_H_
