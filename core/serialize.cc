/*
 * Stores or loads the version stamp; on loading, its first word decides whether a second follows.
 */
#include "core/serialize.h"

#include "core/archive.h"

ORV_IMPLEMENT_CLASS(CD_CSerialize, CObject, kNoArchiveSchema)

void CD_CSerialize::Serialize(Archive& ar) {
  if (ar.IsStoring()) {
    CD_CSerialize* context = ar.GetContext();
    uint16_t version =
        context != nullptr && context->version_ != 0 ? context->version_ : kProductVersion;
    version_ = version;
    ar.WriteWord(version);
    if (version > 5599) ar.WriteWord(stampSchema_);
    return;
  }
  uint16_t first = ar.ReadWord();
  // A first word of 22 gives version 0 and schema 22; after 6221 the schema is read.
  if (first < 5600) {
    version_ = 0;
    stampSchema_ = first;
  } else {
    version_ = first;
    stampSchema_ = ar.ReadWord();
  }
}
