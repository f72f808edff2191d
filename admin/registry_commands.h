// Commands that change the device registry. There is no command that reads it.
//
// CAF_RegCreateKey   := stamp(1) root:raw4 subKey:string class:string options:dword
//                       disposition:dword result:int access:raw4 security:raw12
// CAF_RegWriteValue  := stamp(1) root:raw4 subKey:string valueName:string type:dword
//                       dataSize:dword data:raw[dataSize] result:int
// CAF_RegDeleteValue := stamp(1) root:raw4 subKey:string valueName:string result:int
// A raw4 is the 32-bit value as held in memory, little-endian.
#ifndef ADMIN_REGISTRY_COMMANDS_H_
#define ADMIN_REGISTRY_COMMANDS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "admin/admin_function.h"

// The security block: length, descriptor pointer value, inherit flag (three
// 32-bit words, little-endian). This device keeps no security on keys.
using SecurityAttributesBlock = std::array<uint8_t, 12>;

class CAF_RegCreateKey : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_RegCreateKey)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  // Creates or opens root\subKey. `keyClass` comes back unchanged; the security
  // block is taken only when given; *disposition receives 1 (created) or 2 (opened).
  virtual int32_t CreateKey(uint32_t root, const std::u16string& subKey, std::u16string& keyClass,
                            uint32_t options, uint32_t desiredAccess,
                            const SecurityAttributesBlock* security, uint32_t* disposition);

  uint32_t rootKey = 0;
  std::u16string subKey;
  std::u16string keyClass;
  uint32_t options = 0;
  uint32_t disposition = 0;  // result; set only on success
  int32_t result = 0;
  uint32_t desiredAccess = 0;
  SecurityAttributesBlock security{};
};

class CAF_RegWriteValue : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_RegWriteValue)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  // Writes one value into the existing key root\subKey; no key is created.
  virtual int32_t WriteValue(uint32_t root, const std::u16string& subKey,
                             const std::u16string& valueName, uint32_t valueType,
                             std::span<const uint8_t> data);

  // The command's own copy of the data; its size is the archived data size.
  void SetData(std::span<const uint8_t> data) { data_.assign(data.begin(), data.end()); }
  const std::vector<uint8_t>& data() const { return data_; }
  uint32_t dataSize() const { return static_cast<uint32_t>(data_.size()); }

  uint32_t rootKey = 0;
  std::u16string subKey;
  std::u16string valueName;
  uint32_t valueType = 0;
  int32_t result = 0;

 private:
  std::vector<uint8_t> data_;
};

class CAF_RegDeleteValue : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_RegDeleteValue)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  virtual int32_t DeleteValue(uint32_t root, const std::u16string& subKey,
                              const std::u16string& valueName);

  uint32_t rootKey = 0;
  std::u16string subKey;
  std::u16string valueName;
  int32_t result = 0;
};

#endif  // ADMIN_REGISTRY_COMMANDS_H_
