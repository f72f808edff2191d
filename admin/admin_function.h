// The administration command framework. A command carries the parameters of
// one administrative operation on the device, performs it when executed and
// keeps the outcome in its result members; set the parameters, call Execute,
// read the results. Commands archive parameters and results alike, so an
// executed command archived again carries its outcome.
//
// layout := stamp (CD_CSerialize, the class's stamp schema) members...
// The base class adds no bytes before the stamp.
//
// A command is used by one thread at a time and runs on the caller's thread;
// the process and server commands may block it for up to 20 s.
#ifndef ADMIN_ADMIN_FUNCTION_H_
#define ADMIN_ADMIN_FUNCTION_H_

#include <cstdint>

#include "core/object.h"
#include "core/serialize.h"

// HRESULT failure value of results that have not succeeded.
constexpr int32_t kAdminEFail = static_cast<int32_t>(0x80004005u);
// Bounded wait of the process and server commands.
constexpr uint32_t kAdminWaitMs = 20000;

class CAdminFunctionClient : public CObject {
  ORV_DECLARE_CLASS(CAdminFunctionClient)
 public:
  // Writes and reads nothing of its own; each command writes its stamp and members.
  void Serialize(Archive& ar) override;
  // Runs Perform; always true: the outcome is in the result members.
  virtual bool Execute(uint32_t unused = 0);
  // Copies every parameter and result from a command of the same class;
  // another class or the object itself leaves it unchanged.
  virtual void Assign(const CAdminFunctionClient& other);
  // Does the work on this device and fills the result members.
  virtual void Perform();

 protected:
  // Writes the stamp with `stampSchema`, or reads one; returns the stamp.
  static CD_CSerialize SerializeStamp(Archive& ar, uint16_t stampSchema);
};

// Puts the administration classes and those of the libraries below into the class registry.
void RegisterAdminClasses();

#endif  // ADMIN_ADMIN_FUNCTION_H_
