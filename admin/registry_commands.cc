/*
 * Creates registry keys and writes or deletes single values in the device registry. The
 * convenience methods copy their arguments into the members, call Execute and return result;
 * Perform works from the members alone, so a command loaded from an archive can be executed as it
 * is. Each Perform gets its own registry pointer, closes a key it has opened before it returns,
 * and reports 1 for success or 0 for failure.
 */
#include "admin/registry_commands.h"

#include "core/archive.h"
#include "platform/registry.h"

ORV_IMPLEMENT_CLASS(CAF_RegCreateKey, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_RegWriteValue, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_RegDeleteValue, CAdminFunctionClient, 0)

namespace {

constexpr uint32_t kWriteAccess = 0x20006;
constexpr uint32_t kSetValueAccess = 2;

}  // namespace

void CAF_RegCreateKey::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteDWord(rootKey);
    ar.WriteString(subKey);
    ar.WriteString(keyClass);
    ar.WriteDWord(options);
    ar.WriteDWord(disposition);
    ar.WriteInt(result);
    ar.WriteDWord(desiredAccess);
    // The block is stored raw and without a length, so its size is part of the archive format and
    // must be the same for writer and reader.
    ar.WriteRaw(security.data(), security.size());
  } else {
    rootKey = ar.ReadDWord();
    subKey = ar.ReadString();
    keyClass = ar.ReadString();
    options = ar.ReadDWord();
    disposition = ar.ReadDWord();
    result = ar.ReadInt();
    desiredAccess = ar.ReadDWord();
    ar.ReadRaw(security.data(), security.size());
  }
}

void CAF_RegCreateKey::Assign(const CAdminFunctionClient& other) {
  const auto* o = dynamic_cast<const CAF_RegCreateKey*>(&other);
  if (o == nullptr || o == this) return;
  *this = *o;
}

void CAF_RegCreateKey::Perform() {
  // Keys here carry no security descriptor: a given block (length word not 0)
  // is accepted and has no effect, as are the creation options.
  std::shared_ptr<platform::Registry> reg = platform::DeviceRegistry();
  platform::HKey key = 0;
  // The disposition arrives in a local first, so a failed call leaves the member as it was.
  uint32_t disp = 0;
  if (reg && reg->CreateKey(rootKey, subKey, keyClass, desiredAccess, &key, &disp) ==
                 platform::kErrorSuccess) {
    // Only the key's existence is wanted, so the handle is given back at once.
    reg->CloseKey(key);
    disposition = disp;
    result = 1;
  } else {
    result = 0;
  }
}

int32_t CAF_RegCreateKey::CreateKey(uint32_t root, const std::u16string& path, std::u16string& cls,
                                    uint32_t opts, uint32_t access,
                                    const SecurityAttributesBlock* sa, uint32_t* disp) {
  rootKey = root;
  subKey = path;
  keyClass = cls;
  options = opts;
  desiredAccess = access;
  // Null does not clear the member: a block from an earlier call or a loaded archive stays and is
  // archived with the command.
  if (sa != nullptr) security = *sa;
  Execute(0);
  // cls goes in and comes back. Perform does not change keyClass, so the caller gets its own text
  // again.
  cls = keyClass;
  // After a failure this is the disposition the member held before the call, so result has to be
  // checked first.
  if (disp != nullptr) *disp = disposition;
  return result;
}

void CAF_RegWriteValue::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteDWord(rootKey);
    ar.WriteString(subKey);
    ar.WriteString(valueName);
    ar.WriteDWord(valueType);
    // The size is written even when it is 0, and then no data bytes follow; the reading side skips
    // them on the same condition.
    ar.WriteDWord(dataSize());
    if (!data_.empty()) ar.WriteRaw(data_.data(), data_.size());
    ar.WriteInt(result);
  } else {
    rootKey = ar.ReadDWord();
    subKey = ar.ReadString();
    valueName = ar.ReadString();
    valueType = ar.ReadDWord();
    uint32_t size = ar.ReadDWord();
    // Cleared before the size is looked at, so that a stored size of 0 also replaces older data.
    data_.clear();
    if (size != 0) {
      // The size is whatever the archive says, up to nearly 4 GB, so this call must stay ahead of
      // the resize, which sets the memory aside before a single data byte is read.
      ar.Require(size);
      data_.resize(size);
      ar.ReadRaw(data_.data(), size);
    }
    result = ar.ReadInt();
  }
}

void CAF_RegWriteValue::Assign(const CAdminFunctionClient& other) {
  const auto* o = dynamic_cast<const CAF_RegWriteValue*>(&other);
  if (o == nullptr || o == this) return;
  *this = *o;
}

void CAF_RegWriteValue::Perform() {
  std::shared_ptr<platform::Registry> reg = platform::DeviceRegistry();
  platform::HKey key = 0;
  // The key is opened, not created, so a missing one gives 0; CAF_RegCreateKey is the command that
  // makes it.
  if (!reg || reg->OpenKey(rootKey, subKey, kWriteAccess, &key) != platform::kErrorSuccess) {
    result = 0;
    return;
  }
  // Made only after a successful open, so there is a key to close whichever way SetValue ends.
  platform::RegKeyCloser closer(*reg, key);
  result = reg->SetValue(key, valueName, valueType, data_) == platform::kErrorSuccess ? 1 : 0;
}

int32_t CAF_RegWriteValue::WriteValue(uint32_t root, const std::u16string& path,
                                      const std::u16string& name, uint32_t type,
                                      std::span<const uint8_t> data) {
  rootKey = root;
  subKey = path;
  valueName = name;
  valueType = type;
  SetData(data);
  Execute(0);
  return result;
}

void CAF_RegDeleteValue::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteDWord(rootKey);
    ar.WriteString(subKey);
    ar.WriteString(valueName);
    ar.WriteInt(result);
  } else {
    rootKey = ar.ReadDWord();
    subKey = ar.ReadString();
    valueName = ar.ReadString();
    result = ar.ReadInt();
  }
}

void CAF_RegDeleteValue::Assign(const CAdminFunctionClient& other) {
  const auto* o = dynamic_cast<const CAF_RegDeleteValue*>(&other);
  if (o == nullptr || o == this) return;
  *this = *o;
}

void CAF_RegDeleteValue::Perform() {
  // Set first, so that the early return and a failed deletion both report 0 without touching
  // result again.
  result = 0;
  std::shared_ptr<platform::Registry> reg = platform::DeviceRegistry();
  platform::HKey key = 0;
  if (!reg || reg->OpenKey(rootKey, subKey, kSetValueAccess, &key) != platform::kErrorSuccess) {
    return;
  }
  platform::RegKeyCloser closer(*reg, key);
  if (reg->DeleteValue(key, valueName) == platform::kErrorSuccess) result = 1;
}

int32_t CAF_RegDeleteValue::DeleteValue(uint32_t root, const std::u16string& path,
                                        const std::u16string& name) {
  rootKey = root;
  subKey = path;
  valueName = name;
  Execute(0);
  return result;
}
