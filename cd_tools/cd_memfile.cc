#include "cd_tools/cd_memfile.h"

#include "core/archive.h"

ORV_IMPLEMENT_CLASS(CD_CMemFile, CObject, 0)

void CD_CMemFile::GrowFile(uint64_t needed) {
  uint64_t have = GetBufferSize();
  if (needed <= have) return;
  if ((growBytes_ & 0x80000000u) == 0) growBytes_ <<= 1;
  uint64_t step = growBytes_;
  uint64_t steps = (needed - have + step - 1) / step;
  Reallocate(have + steps * step);
}

void CD_CMemFile::Serialize(Archive& ar) {
  if (ar.IsStoring()) {
    uint64_t length = GetLength();
    if (length > UINT32_MAX) throw ArchiveError(ArchiveError::Generic, "memory file length");
    ar.WriteDWord(static_cast<uint32_t>(length));
    if (length == 0) return;
    SeekToBegin();
    ar.WriteRaw(GetBuffer(), static_cast<size_t>(length));
    return;
  }
  uint32_t length = ar.ReadDWord();
  if (length == 0) return;
  ar.Require(length);
  // Read in place: sizing the contents first would fill them with zeros that
  // the read overwrites at once, for every byte of every file received.
  SetLength(0);
  ar.ReadRaw(ReserveTail(length), length);
  CommitTail(length);
  SeekToBegin();
}
