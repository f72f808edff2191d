// The common object base of every class that crosses the wire, its run-time
// class record, and the class registry from which the archive creates objects
// by name. Class records are static and live as long as the process.
#ifndef CORE_OBJECT_H_
#define CORE_OBJECT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

class Archive;
class CObject;

// Marks a class whose schema word carries a version the reader may accept.
constexpr uint32_t kVersionableSchema = 0x80000000u;
// Schema of classes that have a class record but are never archived.
constexpr uint32_t kNoArchiveSchema = 0xFFFFu;

struct CRuntimeClass {
  const char* className;  // 8-bit, unique, at most 63 bytes
  uint32_t objectSize;
  uint32_t schema;
  CObject* (*createObject)();  // null: cannot be created by name
  const CRuntimeClass* baseClass;

  bool IsDerivedFrom(const CRuntimeClass* base) const;
  // Low 16 bits: the schema number written to the stream.
  uint16_t SchemaNumber() const { return static_cast<uint16_t>(schema & 0xFFFFu); }
  bool IsVersionable() const { return (schema & kVersionableSchema) != 0; }
  std::unique_ptr<CObject> CreateObject() const;
};

class CObject {
 public:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
  virtual ~CObject();

  virtual const CRuntimeClass* GetRuntimeClass() const;
  // The root writes and reads nothing.
  virtual void Serialize(Archive& ar);

  bool IsKindOf(const CRuntimeClass* cls) const;

  static const CRuntimeClass classCObject;
};

template <class T>
const CRuntimeClass* RuntimeClassOf() {
  return &T::class_;
}

// Declares the class record of an archivable (or at least class-tested) class.
#define ORV_DECLARE_CLASS(name)                          \
 public:                                                 \
  static const CRuntimeClass class_;                     \
  const CRuntimeClass* GetRuntimeClass() const override; \
  static CObject* CreateInstance();                      \
                                                         \
 private:

// Defines it; `schema` as in the registry table.
#define ORV_IMPLEMENT_CLASS(name, base, schema)                                             \
  CObject* name::CreateInstance() { return new name; }                                      \
  const CRuntimeClass name::class_ = {#name, sizeof(name), (schema), &name::CreateInstance, \
                                      RuntimeClassOf<base>()};                              \
  const CRuntimeClass* name::GetRuntimeClass() const { return &class_; }

// For classes that cannot be created by name (no default constructor or abstract).
#define ORV_IMPLEMENT_CLASS_NOCREATE(name, base, schema)                      \
  CObject* name::CreateInstance() { return nullptr; }                         \
  const CRuntimeClass name::class_ = {#name, sizeof(name), (schema), nullptr, \
                                      RuntimeClassOf<base>()};                \
  const CRuntimeClass* name::GetRuntimeClass() const { return &class_; }

template <>
inline const CRuntimeClass* RuntimeClassOf<CObject>() {
  return &CObject::classCObject;
}

// The registry of classes that may be created by name while reading. It is
// filled before the first archive is used and never changes afterwards; only
// the fixed set of names the protocol knows may ever be added.
class ClassRegistry {
 public:
  // Adds a class record; aborts the program for a name outside the protocol's
  // set or a second record under the same name (both are our own bugs).
  static void Register(const CRuntimeClass* cls);
  static const CRuntimeClass* Find(std::string_view name);
  static std::span<const CRuntimeClass* const> All();
  // The names the protocol defines; nothing else is ever registered.
  static std::span<const std::string_view> KnownNames();
};

#endif  // CORE_OBJECT_H_
