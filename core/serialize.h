// The version stamp that command classes write behind their base fields, and
// the context object that carries the writer's version into an archive.
//
// stamp := version:word [stampSchema:word]   -- the second word only when version > 5599
// A first word below 5600 is the old form: it is the stamp schema, version 0.
#ifndef CORE_SERIALIZE_H_
#define CORE_SERIALIZE_H_

#include <cstdint>

#include "core/object.h"

// 6.22 service pack 1: major * 1000 + minor * 10 + service pack.
constexpr uint16_t kProductVersion = 6221;

class CD_CSerialize : public CObject {
  ORV_DECLARE_CLASS(CD_CSerialize)
 public:
  explicit CD_CSerialize(uint16_t version = kProductVersion, uint16_t stampSchema = 0)
      : version_(version), stampSchema_(stampSchema) {}

  // Writes the stamp (with the archive context's version) or reads one.
  void Serialize(Archive& ar) override;

  // True when the stamp's version is above v, or equals v with a stamp schema of s or above.
  bool AtLeast(uint16_t v, uint16_t s) const {
    return version_ > v || (version_ == v && stampSchema_ >= s);
  }

  uint16_t version() const { return version_; }
  uint16_t stampSchema() const { return stampSchema_; }
  void set_stampSchema(uint16_t s) { stampSchema_ = s; }

 private:
  uint16_t version_;
  uint16_t stampSchema_;
};

#endif  // CORE_SERIALIZE_H_
