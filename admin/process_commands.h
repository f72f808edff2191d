// Commands on the device's processes, clock and services.
//
// CProcessItem          := stamp(1) fileName:string modulePath:string processId:dword
//                          parentProcessId:dword threadCount:dword basePriority:int
//                          furtherText:string
// ProcessItemList       := version:word(1) owns:byte
//                          owns=1: hasClass:byte [classref] count (marker:byte element)*
//                                  marker 1: the element's own fields; 0: an object reference
//                          owns=0: count raw4*   -- pointer values; refused when read
// CAF_GetAllProcesses   := stamp(1) success:flag list:ProcessItemList
// CAF_CreateProcess     := stamp(1) commandLine:string secondText:string wait:flag status:raw4
// CAF_TerminateProcess  := stamp(1) processName:string processId:dword exitCode:int ended:int
// CAF_SetSystemTime     := stamp(1) time:raw16 (eight words: year month dayOfWeek day hour
//                          minute second milliseconds) result:dword
// CAF_ManageService     := stamp(1) serviceName:string action:int result:int
// CAF_QueryServerStatus := stamp(1) status:int
#ifndef ADMIN_PROCESS_COMMANDS_H_
#define ADMIN_PROCESS_COMMANDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_function.h"
#include "platform/clock.h"

class CProcessItem : public CObject {
  ORV_DECLARE_CLASS(CProcessItem)
 public:
  CProcessItem() = default;
  CProcessItem(const CProcessItem&) = default;
  CProcessItem& operator=(const CProcessItem&) = default;
  bool operator==(const CProcessItem& o) const;

  void Serialize(Archive& ar) override;

  std::u16string fileName;
  std::u16string modulePath;
  uint32_t processId = 0;
  uint32_t parentProcessId = 0;
  uint32_t threadCount = 0;
  int32_t basePriority = 0;
  std::u16string furtherText;
};

// An owning list of process items (the only kind this system makes).
class ProcessItemList {
 public:
  ProcessItemList() = default;
  ProcessItemList(const ProcessItemList& other) { *this = other; }
  // Deep copy: every element is copied.
  ProcessItemList& operator=(const ProcessItemList& other);

  void Serialize(Archive& ar);

  void AddTail(std::unique_ptr<CProcessItem> item) { items_.push_back(std::move(item)); }
  void RemoveAll() { items_.clear(); }
  size_t GetCount() const { return items_.size(); }
  const CProcessItem& At(size_t i) const { return *items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Element class written with each element's own fields; none in this system.
  void SetElementClass(const CRuntimeClass* cls) { elementClass_ = cls; }

 private:
  std::vector<std::unique_ptr<CProcessItem>> items_;
  const CRuntimeClass* elementClass_ = nullptr;
};

class CAF_GetAllProcesses : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_GetAllProcesses)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  // Runs Execute and replaces `out` with a copy of the list.
  virtual bool GetAll(ProcessItemList& out);
  // The first process with this file name (letter case ignored) that is not the caller.
  virtual bool FindProcess(const std::u16string& name, CProcessItem* out);

  bool success = false;
  ProcessItemList list;
};

class CAF_CreateProcess : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_CreateProcess)
 public:
  static constexpr uint32_t kStarted = 0;
  static constexpr uint32_t kStartFailed = 2;
  static constexpr uint32_t kStillRunning = 3;

  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  // A command line over 259 characters is refused (status 2), never cut.
  void Perform() override;

  virtual uint32_t Launch(const std::u16string& commandLine, const std::u16string& secondText,
                          bool wait);

  std::u16string commandLine;
  std::u16string secondText;
  bool wait = false;
  uint32_t status = 0;  // kept from before when a start succeeds
};

class CAF_TerminateProcess : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_TerminateProcess)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  // Ends the process by force and waits for its end.
  void Perform() override;

  // Asks the process's windows to close; ends it by force when it has none or
  // does not end within 20 s.
  virtual int32_t CloseOrTerminate(uint32_t processId, int32_t exitCode);

  std::u16string processName;
  uint32_t processId = 0;
  int32_t exitCode = 0;
  int32_t ended = 0;
};

class CAF_SetSystemTime : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_SetSystemTime)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  virtual uint32_t SetTime(const platform::SystemTime& t);

  platform::SystemTime time{0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t result = 0;
};

class CAF_ManageService : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_ManageService)
 public:
  static constexpr int32_t kStart = 0;
  static constexpr int32_t kStop = 1;

  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  virtual int32_t Manage(const std::u16string& serviceName, int32_t action);
  // The device has no services to manage: both do nothing.
  virtual void StartService() {}
  virtual void StopService() {}

  std::u16string serviceName;
  int32_t action = 0;
  int32_t result = 0;
};

class CAF_QueryServerStatus : public CAdminFunctionClient {
  ORV_DECLARE_CLASS(CAF_QueryServerStatus)
 public:
  void Serialize(Archive& ar) override;
  void Assign(const CAdminFunctionClient& other) override;
  void Perform() override;

  // Status 1, and in *elapsedMs the milliseconds the call took.
  virtual int32_t Query(uint32_t* elapsedMs);
  virtual void ResetStatus() { status = 0; }

  int32_t status = 0;
};

#endif  // ADMIN_PROCESS_COMMANDS_H_
