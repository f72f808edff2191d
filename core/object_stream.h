// The only places where archives over message streams are made. Each catches
// every archive and stream error and reports failure as false or null; nothing
// is logged. Archives use a 4096-byte buffer.
#ifndef CORE_OBJECT_STREAM_H_
#define CORE_OBJECT_STREAM_H_

#include <memory>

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

#endif  // CORE_OBJECT_STREAM_H_
