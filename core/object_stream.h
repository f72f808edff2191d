// The only places where archives over message streams are made. Each catches
// every archive and stream error and reports failure as false or null; nothing
// is logged. Archives use a 4096-byte buffer.
#ifndef CORE_OBJECT_STREAM_H_
#define CORE_OBJECT_STREAM_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "core/memfile.h"
#include "core/object.h"

class CD_CSerialize;

// Writes one object reference (class tag, class record, fields).
bool ObjectToFile(CFile& stream, const CObject* object, CD_CSerialize* context);
// Writes only the object's fields, through its Serialize.
bool ObjectToFileDirect(CFile& stream, CObject& object, CD_CSerialize* context);
// Reads one object reference of any registered class; null on failure.
std::unique_ptr<CObject> FileToObject(CFile& stream, CD_CSerialize* context);
// Reads fields into an existing object through its Serialize.
bool FileToObjectDirect(CFile& stream, CObject& object, CD_CSerialize* context);
// Copies from's fields into to (same class) through a memory stream.
bool CopyObjectDirect(CObject& from, CObject& to, CD_CSerialize* context);

// A message between panel and station: the envelope, which names the service
// the object is for, then the object.
//
//   message := serviceId:dword objref    -- bytes after the object are ignored
constexpr size_t kEnvelopeSize = 4;
// Writes the envelope and the object reference, archived as this product's
// version writes it.
bool MessageToFile(CFile& stream, uint32_t serviceId, const CObject* object);
// Reads the envelope at the stream's position; nullopt when the stream ends first.
std::optional<uint32_t> ReadEnvelope(CFile& stream);

#endif  // CORE_OBJECT_STREAM_H_
