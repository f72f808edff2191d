/*
 * Lists, starts and ends processes, sets the system clock, passes service actions to overridable
 * hooks and answers a status query. The work goes through the platform layer's current process,
 * window and clock objects. CAF_GetAllProcesses gathers CProcessItem objects in a ProcessItemList
 * that owns them, and FindProcess searches a copy of such a fresh listing. CAF_TerminateProcess
 * has two ways: CloseOrTerminate first asks the windows to close and falls back on Execute, whose
 * Perform uses force.
 */
#include "admin/process_commands.h"

#include "core/archive.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_clock.h"
#include "platform/text.h"
#include "platform/window.h"

ORV_IMPLEMENT_CLASS(CProcessItem, CObject, 0)
ORV_IMPLEMENT_CLASS(CAF_GetAllProcesses, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_CreateProcess, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_TerminateProcess, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_SetSystemTime, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_ManageService, CAdminFunctionClient, 0)
ORV_IMPLEMENT_CLASS(CAF_QueryServerStatus, CAdminFunctionClient, 0)

namespace {

// Time a started program gets to come up before the caller goes on.
constexpr uint32_t kStartPauseMs = 1000;

template <class T>
void AssignFrom(T& self, const CAdminFunctionClient& other) {
  const auto* o = dynamic_cast<const T*>(&other);
  if (o != nullptr && o != &self) self = *o;
}

}  // namespace

// ---- CProcessItem ----

bool CProcessItem::operator==(const CProcessItem& o) const {
  // Compares all seven members, so two listings of the same running process differ as soon as,
  // say, its thread count has changed.
  return fileName == o.fileName && modulePath == o.modulePath && processId == o.processId &&
         parentProcessId == o.parentProcessId && threadCount == o.threadCount &&
         basePriority == o.basePriority && furtherText == o.furtherText;
}

void CProcessItem::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  // The item is not a command and cannot reach the protected SerializeStamp, so it builds its
  // stamp itself.
  CD_CSerialize stamp(kProductVersion, 1);
  stamp.Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteString(fileName);
    ar.WriteString(modulePath);
    ar.WriteDWord(processId);
    ar.WriteDWord(parentProcessId);
    ar.WriteDWord(threadCount);
    ar.WriteInt(basePriority);
    ar.WriteString(furtherText);
  } else {
    fileName = ar.ReadString();
    modulePath = ar.ReadString();
    processId = ar.ReadDWord();
    parentProcessId = ar.ReadDWord();
    threadCount = ar.ReadDWord();
    basePriority = ar.ReadInt();
    furtherText = ar.ReadString();
  }
}

// ---- ProcessItemList ----

ProcessItemList& ProcessItemList::operator=(const ProcessItemList& other) {
  if (this == &other) return *this;
  // The copies are gathered aside and moved in at the end, so running out of memory on the way
  // leaves this list as it was.
  std::vector<std::unique_ptr<CProcessItem>> copy;
  copy.reserve(other.items_.size());
  for (const auto& item : other.items_) copy.push_back(std::make_unique<CProcessItem>(*item));
  items_ = std::move(copy);
  elementClass_ = other.elementClass_;
  return *this;
}

void ProcessItemList::Serialize(Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteWord(1);
    ar.WriteByte(1);  // owning
    ar.WriteByte(elementClass_ != nullptr ? 1 : 0);
    if (elementClass_ != nullptr) ar.WriteClass(elementClass_);
    ar.WriteCount(static_cast<uint32_t>(items_.size()));
    for (const auto& item : items_) {
      // The class must match exactly; a derived item does not qualify. For marker 1 the reader
      // creates an object of the element class and reads only that class's fields, so another
      // class would be restored wrongly. Such items go out as object references, which is also
      // what happens to every item when no element class is set.
      bool ofElementClass = elementClass_ != nullptr && item->GetRuntimeClass() == elementClass_;
      ar.WriteByte(ofElementClass ? 1 : 0);
      if (ofElementClass) {
        item->Serialize(ar);
      } else {
        ar.WriteObject(item.get());
      }
    }
    return;
  }
  ar.ReadWord();  // list version
  // A list that does not own its elements carries pointer values of the
  // writer's memory; nothing can be made of them here.
  if (ar.ReadByte() == 0)
    throw ArchiveError(ArchiveError::Generic, "process list without ownership");
  // Cleared first, so that a list stored without a class also drops one that was set or read
  // earlier.
  elementClass_ = nullptr;
  if (ar.ReadByte() != 0) elementClass_ = ar.ReadClass(RuntimeClassOf<CProcessItem>());
  uint32_t count = ar.ReadCount();
  for (uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<CProcessItem> item;
    if (ar.ReadByte() != 0) {
      // Marker 1 brings fields but no class of its own, so without an element class there is
      // nothing to create.
      if (elementClass_ == nullptr) {
        throw ArchiveError(ArchiveError::BadClass, "process item without element class");
      }
      // The downcast relies on the element class being CProcessItem or derived from it, the class
      // handed to ReadClass above. release() passes ownership to item, which frees the object if
      // reading its fields throws.
      item.reset(static_cast<CProcessItem*>(elementClass_->CreateObject().release()));
      if (!item) throw ArchiveError(ArchiveError::OutOfMemory, "process item");
      item->Serialize(ar);
    } else {
      item = ar.ReadObjectAs<CProcessItem>();
      // Copying, storing and searching the list dereference each element without a test, so a null
      // must not get in.
      if (!item) throw ArchiveError(ArchiveError::BadClass, "null process item");
    }
    items_.push_back(std::move(item));
  }
}

// ---- CAF_GetAllProcesses ----

void CAF_GetAllProcesses::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteBool(success);
  } else {
    success = ar.ReadBool();
    // The list's Serialize appends what it reads and does not clear, so without this step a reused
    // command would keep its old items in front of the loaded ones.
    list.RemoveAll();
  }
  list.Serialize(ar);
}

void CAF_GetAllProcesses::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_GetAllProcesses::Perform() {
  success = false;
  platform::Processes& processes = platform::CurrentProcesses();
  std::vector<platform::ProcessEntry> entries;
  // When the snapshot fails the list has not been cleared yet: success is false, but the items of
  // an earlier run are still there.
  if (!processes.Snapshot(&entries)) return;
  list.RemoveAll();
  for (const platform::ProcessEntry& e : entries) {
    // An entry with id 0 gets no item, yet it counts towards success below, which looks at the
    // entries and not at the list.
    if (e.processId == 0) continue;
    int32_t error = 0;
    // The handle serves only as a test of access. Just a refusal of access leaves the process out;
    // one that cannot be opened for another reason, for example because it has ended since the
    // snapshot, is still listed.
    auto handle = processes.Open(e.processId, platform::kProcessQueryInformation, &error);
    if (!handle && error == platform::kErrorAccessDenied) continue;
    auto item = std::make_unique<CProcessItem>();
    item->fileName = e.exeFile;
    item->processId = e.processId;
    item->parentProcessId = e.parentProcessId;
    item->threadCount = e.threadCount;
    item->basePriority = e.basePriority;
    std::vector<platform::ModuleEntry> modules;
    // An empty file name must be kept out: its length of 0 would make each head below empty and
    // equal, and the first module would be taken.
    if (!e.exeFile.empty() && processes.Modules(e.processId, &modules)) {
      for (const auto& m : modules) {
        // Only as many characters as exeFile has are compared, so the module name may be longer:
        // "srv" has 3 characters, and "Srv.exe" is cut to "Srv", which matches. The first match
        // wins; with none, modulePath stays empty.
        std::u16string_view head = std::u16string_view(m.moduleName).substr(0, e.exeFile.size());
        if (platform::EqualsNoCase(head, e.exeFile)) {
          item->modulePath = m.exePath;
          break;
        }
      }
    }
    list.AddTail(std::move(item));
  }
  success = !entries.empty();
}

bool CAF_GetAllProcesses::GetAll(ProcessItemList& out) {
  Execute(0);
  // The copy is made after a failure too, so the return value must be checked before the contents
  // are used.
  out = list;
  return success;
}

bool CAF_GetAllProcesses::FindProcess(const std::u16string& name, CProcessItem* out) {
  ProcessItemList all;
  if (!GetAll(all)) return false;
  uint32_t self = platform::CurrentProcesses().CurrentProcessId();
  for (const auto& item : all) {
    // Skipping the caller's own id lets a program search for its own file name and find only
    // another instance. *out is written only on a match and may be null when just the answer
    // matters.
    if (platform::EqualsNoCase(item->fileName, name) && item->processId != self) {
      if (out != nullptr) *out = *item;
      return true;
    }
  }
  return false;
}

// ---- CAF_CreateProcess ----

void CAF_CreateProcess::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteString(commandLine);
    ar.WriteString(secondText);
    ar.WriteBool(wait);
    ar.WriteDWord(status);
  } else {
    commandLine = ar.ReadString();
    secondText = ar.ReadString();
    wait = ar.ReadBool();
    status = ar.ReadDWord();
  }
}

void CAF_CreateProcess::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_CreateProcess::Perform() {
  int32_t error = 0;
  auto process = platform::CurrentProcesses().Start(u"", commandLine, {}, &error);
  if (!process) {
    status = kStartFailed;
    return;
  }
  // With wait, running out of time sets kStillRunning, while an end in time leaves status alone.
  // Without wait the call still holds the caller for one second and does not look at the process
  // again.
  if (wait) {
    if (!process->Wait(kAdminWaitMs)) status = kStillRunning;
  } else {
    platform::Sleep(kStartPauseMs);
  }
}

uint32_t CAF_CreateProcess::Launch(const std::u16string& line, const std::u16string& second,
                                   bool waitForEnd) {
  commandLine = line;
  secondText = second;
  wait = waitForEnd;
  Execute(0);
  return status;
}

// ---- CAF_TerminateProcess ----

void CAF_TerminateProcess::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteString(processName);
    ar.WriteDWord(processId);
    ar.WriteInt(exitCode);
    ar.WriteInt(ended);
  } else {
    processName = ar.ReadString();
    processId = ar.ReadDWord();
    exitCode = ar.ReadInt();
    ended = ar.ReadInt();
  }
}

void CAF_TerminateProcess::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_TerminateProcess::Perform() {
  platform::Processes& processes = platform::CurrentProcesses();
  int32_t error = 0;
  if (auto p = processes.Open(processId, platform::kProcessTerminate, &error)) {
    p->Terminate(static_cast<uint32_t>(exitCode));
  }
  // Waiting needs a different access right, hence the second open. If the id cannot be opened,
  // ended becomes 1 without a wait, which covers a process that is already gone. The conditional
  // applies to the whole "or" expression.
  auto p = processes.Open(processId, platform::kProcessSynchronize, &error);
  ended = !p || p->Wait(kAdminWaitMs) ? 1 : 0;
}

int32_t CAF_TerminateProcess::CloseOrTerminate(uint32_t id, int32_t code) {
  processId = id;
  exitCode = code;
  bool closed = false;
  int32_t error = 0;
  // The handle is taken before any window is asked, so that a process that closes at once can
  // still be waited for; opened later, the id might no longer be found.
  if (auto p = platform::CurrentProcesses().Open(id, platform::kProcessSynchronize, &error)) {
    int asked = 0;
    platform::Windows& windows = platform::CurrentWindows();
    for (const auto& w : windows.TopLevelWindows()) {
      if (w.processId != id) continue;
      windows.Post(w.handle, platform::kWmClose, 0, 0);
      ++asked;
    }
    // With no window asked, the wait is skipped, since nothing has told the process to end. After
    // a timeout here, Perform can wait 20 s more, so the whole call may take 40 s.
    closed = asked > 0 && p->Wait(kAdminWaitMs);
  }
  if (closed) {
    ended = 1;
  } else {
    // exitCode reaches the process only on this forced way; one that closes by itself ends with
    // its own code.
    Execute(0);
  }
  return ended;
}

// ---- CAF_SetSystemTime ----

void CAF_SetSystemTime::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  // One table serves both directions, which keeps writing and reading in step. Its order is the
  // stored order, with dayOfWeek between month and day, so rearranging it changes the archive
  // format.
  uint16_t* fields[8] = {&time.year, &time.month,  &time.dayOfWeek, &time.day,
                         &time.hour, &time.minute, &time.second,    &time.milliseconds};
  if (ar.IsStoring()) {
    for (uint16_t* f : fields) ar.WriteWord(*f);
    ar.WriteDWord(result);
  } else {
    for (uint16_t* f : fields) *f = ar.ReadWord();
    result = ar.ReadDWord();
  }
}

void CAF_SetSystemTime::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_SetSystemTime::Perform() {
  result = platform::CurrentClockSetter().SetSystemTime(time) ? 1 : 0;
}

uint32_t CAF_SetSystemTime::SetTime(const platform::SystemTime& t) {
  time = t;
  Execute(0);
  return result;
}

// ---- CAF_ManageService ----

void CAF_ManageService::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteString(serviceName);
    ar.WriteInt(action);
    ar.WriteInt(result);
  } else {
    serviceName = ar.ReadString();
    action = ar.ReadInt();
    result = ar.ReadInt();
  }
}

void CAF_ManageService::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

void CAF_ManageService::Perform() {
  // Other action values do nothing. result is not set here, so Manage returns what the member
  // already held unless an overriding StartService or StopService changes it.
  if (action == kStart) {
    StartService();
  } else if (action == kStop) {
    StopService();
  }
}

int32_t CAF_ManageService::Manage(const std::u16string& name, int32_t act) {
  serviceName = name;
  action = act;
  Execute(0);
  return result;
}

// ---- CAF_QueryServerStatus ----

void CAF_QueryServerStatus::Serialize(Archive& ar) {
  CAdminFunctionClient::Serialize(ar);
  SerializeStamp(ar, 1);
  if (ar.IsStoring()) {
    ar.WriteInt(status);
  } else {
    status = ar.ReadInt();
  }
}

void CAF_QueryServerStatus::Assign(const CAdminFunctionClient& other) { AssignFrom(*this, other); }

// That the command ran is the whole answer. ResetStatus puts the member back to 0, so that a later
// run can be told from an earlier one.
void CAF_QueryServerStatus::Perform() { status = 1; }

int32_t CAF_QueryServerStatus::Query(uint32_t* elapsedMs) {
  uint32_t start = platform::TickCount();
  Execute(0);
  // Unsigned subtraction stays right when the tick counter wraps once: from 0xFFFFFFF0 to 0x10
  // gives 0x20, which is 32 ms.
  if (elapsedMs != nullptr) *elapsedMs = platform::TickCount() - start;
  return status;
}
