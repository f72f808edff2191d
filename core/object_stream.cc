/*
 * Runs one archive pass over a stream to store or load an object. WriteObject and ReadObject
 * handle a whole reference, class included, while the Direct functions call Serialize on an object
 * the caller already has. A message is four envelope bytes put straight on the stream, then a
 * reference, so ReadEnvelope must come first and leaves the stream where FileToObject starts.
 */
#include "core/object_stream.h"

#include <new>

#include "core/archive.h"
#include "core/byte_order.h"
#include "core/serialize.h"

namespace {

constexpr size_t kArchiveBuffer = 4096;

// Runs one archive pass; false when the archive or the stream failed.
template <class Pass>
bool Guarded(Pass&& pass) {
  try {
    pass();
    return true;
  } catch (const ArchiveError&) {
  } catch (const FileError&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace

bool ObjectToFile(CFile& stream, const CObject* object, CD_CSerialize* context) {
  return Guarded([&] {
    Archive ar(stream, Archive::kStore, context, kArchiveBuffer);
    ar.WriteObject(object);
    // Close belongs to the guarded pass, so an archive or stream error it raises also gives false.
    ar.Close();
  });
}

bool ObjectToFileDirect(CFile& stream, CObject& object, CD_CSerialize* context) {
  return Guarded([&] {
    Archive ar(stream, Archive::kStore, context, kArchiveBuffer);
    object.Serialize(ar);
    ar.Close();
  });
}

std::unique_ptr<CObject> FileToObject(CFile& stream, CD_CSerialize* context) {
  std::unique_ptr<CObject> object;
  Guarded([&] {
    Archive ar(stream, Archive::kLoad, context, kArchiveBuffer);
    object = ar.ReadObject();
    ar.Close();
  });
  return object;
}

bool FileToObjectDirect(CFile& stream, CObject& object, CD_CSerialize* context) {
  return Guarded([&] {
    Archive ar(stream, Archive::kLoad, context, kArchiveBuffer);
    object.Serialize(ar);
    ar.Close();
  });
}

bool CopyObjectDirect(CObject& from, CObject& to, CD_CSerialize* context) {
  CMemFile stream;
  if (!ObjectToFileDirect(stream, from, context)) return false;
  // Nothing was stored, so there is nothing to load and the target stays as it was.
  if (stream.GetLength() == 0) return true;
  stream.SeekToBegin();
  return FileToObjectDirect(stream, to, context);
}

bool MessageToFile(CFile& stream, uint32_t serviceId, const CObject* object) {
  uint8_t envelope[kEnvelopeSize];
  PutLE32(envelope, serviceId);
  if (!Guarded([&] { stream.Write(envelope, sizeof envelope); })) return false;
  CD_CSerialize context(kProductVersion);
  return ObjectToFile(stream, object, &context);
}

std::optional<uint32_t> ReadEnvelope(CFile& stream) {
  uint8_t envelope[kEnvelopeSize];
  size_t got = 0;
  // With 3 bytes left, got is 3 and no id is made from a partly filled buffer.
  if (!Guarded([&] { got = stream.Read(envelope, sizeof envelope); }) || got != sizeof envelope) {
    return std::nullopt;
  }
  return GetLE32(envelope);
}
