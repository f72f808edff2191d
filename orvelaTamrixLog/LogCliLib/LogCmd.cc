/*
 * Archives, copies and registers the commands that log peers exchange. Each Serialize serves both
 * directions: the helpers ask the archive whether it is storing, so one sequence of calls fixes
 * the order for writer and reader alike, and the base part closes it. Assign goes through
 * SameClass and leaves the target unchanged for a command of another class. The limit for records
 * read by CLogDaten comes from a process-wide function pointer that another thread may replace.
 */
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"

#include <atomic>
#include <limits>

#include "cd_tools/tools_classes.h"
#include "core/archive.h"
#include "orvelaTamrixLog/LogCliLib/log_file_cmd.h"
#include "orvelaTamrixLog/log_classes.h"

ORV_IMPLEMENT_CLASS(CLogCmd, CObject, 0)
ORV_IMPLEMENT_CLASS(CLogCliConnect, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogCliEnd, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogDaten, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogOnlinelog, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogNewOnlineData, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogGetCliList, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogSrvParam, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogCliParam, CLogCmd, 0)
ORV_IMPLEMENT_CLASS(CLogModulNames, CLogCmd, 0)

namespace {

// The layout version in front of every command's fields.
void LayoutVersion(Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteWord(1);
  } else {
    // The word is read to move past it and is not compared with 1.
    ar.ReadWord();
  }
}

// The member's type picks the overload and so the archived form. Changing a member from bool to
// uint32_t compiles without complaint but alters the format for every peer.
void Field(Archive& ar, uint32_t& v) {
  if (ar.IsStoring()) {
    ar.WriteDWord(v);
  } else {
    v = ar.ReadDWord();
  }
}

void Field(Archive& ar, bool& v) {
  if (ar.IsStoring()) {
    ar.WriteBool(v);
  } else {
    v = ar.ReadBool();
  }
}

void Field(Archive& ar, std::u16string& v) {
  if (ar.IsStoring()) {
    ar.WriteString(v);
  } else {
    v = ar.ReadString();
  }
}

// other as a T, or null when it is of another class.
template <class T>
const T* SameClass(const T& self, const CLogCmd& other) {
  // Compares the exact runtime class, which makes the cast below valid; a CLogCliEnd assigned to a
  // CLogCliConnect gives null. Self-assignment gives null too, so an Assign may clear its own
  // members before copying.
  if (&other == &self || other.GetRuntimeClass() != self.GetRuntimeClass()) return nullptr;
  return static_cast<const T*>(&other);
}

std::atomic<RecordsKeptSource> gRecordsKept{nullptr};

size_t RecordsKeptOnLoad() {
  // The pointer is loaded once, so the null check and the call use the same function even if it is
  // replaced in between. Without a source the largest size_t serves as no limit.
  RecordsKeptSource source = gRecordsKept.load(std::memory_order_acquire);
  return source != nullptr ? source() : std::numeric_limits<size_t>::max();
}

}  // namespace

void SetRecordsKeptOnLoad(RecordsKeptSource source) {
  // Release pairs with the acquire above: whatever the caller set up before installing the source
  // is visible to a thread that calls it. A load already under way may still call the previous
  // source after this returns, so that function has to remain callable.
  gRecordsKept.store(source, std::memory_order_release);
}

// --- CLogCmd --------------------------------------------------------------------

void CLogCmd::Serialize(Archive& ar) {
  CObject::Serialize(ar);
  // Derived commands call this last, so this word closes their fields, while their own version
  // word opens them.
  LayoutVersion(ar);
}

// The base has no members to copy.
void CLogCmd::Assign(const CLogCmd& /*other*/) {}

// --- CLogCliConnect -------------------------------------------------------------

CLogCliConnect::CLogCliConnect(std::u16string clientName, uint32_t processId, uint32_t sinkId)
    : clientName_(std::move(clientName)), processId_(processId), sinkId_(sinkId) {}

void CLogCliConnect::Serialize(Archive& ar) {
  LayoutVersion(ar);
  Field(ar, clientName_);
  Field(ar, processId_);
  Field(ar, sinkId_);
  CLogCmd::Serialize(ar);
}

void CLogCliConnect::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    clientName_ = o->clientName_;
    processId_ = o->processId_;
    sinkId_ = o->sinkId_;
  }
}

// --- CLogCliEnd -----------------------------------------------------------------

CLogCliEnd::CLogCliEnd(uint32_t processId, uint32_t sinkId)
    : processId_(processId), sinkId_(sinkId) {}

void CLogCliEnd::Serialize(Archive& ar) {
  LayoutVersion(ar);
  // The sink id goes first here, unlike in CLogCliConnect and in the constructor. Both are dwords,
  // so swapping them would raise no error and just exchange the values. Process 10 with sink 3 is
  // written as 1, 3, 10, 1.
  Field(ar, sinkId_);
  Field(ar, processId_);
  CLogCmd::Serialize(ar);
}

void CLogCliEnd::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    processId_ = o->processId_;
    sinkId_ = o->sinkId_;
  }
}

// --- CLogDaten ------------------------------------------------------------------

CLogDaten::CLogDaten(CLogRecList& records) {
  // Taking from the front and adding at the tail keeps the order: A, B, C arrive as A, B, C.
  CLogRecList::Records taken = records.TakeAll();
  while (!taken.IsEmpty()) records_.AddTail(taken.TakeAt(0));
}

void CLogDaten::Serialize(Archive& ar) {
  LayoutVersion(ar);
  // Storing writes the whole list; only reading has a limit. It is asked for anew at each load, so
  // a changed setting applies from the next command read.
  if (ar.IsStoring()) {
    records_.Serialize(ar);
  } else {
    records_.Load(ar, RecordsKeptOnLoad());
  }
  CLogCmd::Serialize(ar);
}

void CLogDaten::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) records_ = o->records_;
}

// --- CLogOnlinelog --------------------------------------------------------------

CLogOnlinelog::CLogOnlinelog(bool on, uint32_t processId, uint32_t sinkId)
    : on_(on), sinkId_(sinkId), processId_(processId) {}

void CLogOnlinelog::Serialize(Archive& ar) {
  LayoutVersion(ar);
  // The sink id again precedes the process id, although the constructor takes them the other way
  // round.
  Field(ar, on_);
  Field(ar, sinkId_);
  Field(ar, processId_);
  CLogCmd::Serialize(ar);
}

void CLogOnlinelog::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    on_ = o->on_;
    sinkId_ = o->sinkId_;
    processId_ = o->processId_;
  }
}

// --- CLogNewOnlineData ----------------------------------------------------------

CLogNewOnlineData::CLogNewOnlineData(const CLogRec* record, uint32_t sinkId)
    : record_(record != nullptr ? std::make_unique<CLogRec>(*record) : nullptr), sinkId_(sinkId) {}

// Written out because a unique_ptr member cannot be copied. The record itself is duplicated, so
// each command owns its own.
CLogNewOnlineData::CLogNewOnlineData(const CLogNewOnlineData& other)
    : CLogCmd(other), sinkId_(other.sinkId_) {
  if (other.record_ != nullptr) record_ = std::make_unique<CLogRec>(*other.record_);
}

void CLogNewOnlineData::Serialize(Archive& ar) {
  LayoutVersion(ar);
  if (ar.IsStoring()) {
    // The dword tells the reader whether record fields follow. They are written without any class
    // information, so both sides must use CLogRec itself. With no record the command is a word,
    // two dwords and a word, 12 bytes.
    ar.WriteDWord(record_ != nullptr ? 1 : 0);
    if (record_ != nullptr) record_->Serialize(ar);
  } else {
    // Cleared first, so an object that is read a second time does not keep an earlier record when
    // the new data has none.
    record_.reset();
    if (ar.ReadDWord() != 0) {
      // The record is filled in a local and moved into the member only when complete; if reading
      // throws, record_ stays null.
      auto record = std::make_unique<CLogRec>();
      record->Serialize(ar);
      record_ = std::move(record);
    }
  }
  Field(ar, sinkId_);
  CLogCmd::Serialize(ar);
}

void CLogNewOnlineData::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    // When the other command has no record, this one loses its own as well.
    record_ = o->record_ != nullptr ? std::make_unique<CLogRec>(*o->record_) : nullptr;
    sinkId_ = o->sinkId_;
  }
}

// --- CLogGetCliList -------------------------------------------------------------

void CLogGetCliList::Serialize(Archive& ar) {
  LayoutVersion(ar);
  // The value precedes the client list in the archive, although the members are declared the other
  // way round.
  Field(ar, value_);
  clients_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogGetCliList::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    value_ = o->value_;
    clients_ = o->clients_;
  }
}

// --- CLogSrvParam ---------------------------------------------------------------

CLogSrvParam::CLogSrvParam(const CSrvParam& params) : query_(false), params_(params) {}

CLogSrvParam::CLogSrvParam(const CLogSrvParam& other)
    : CLogCmd(other), query_(other.query_), params_(other.params_), value_(other.value_) {}

void CLogSrvParam::Serialize(Archive& ar) {
  LayoutVersion(ar);
  Field(ar, query_);
  Field(ar, value_);
  // The parameters are archived for a query too, so the reader needs no branch on query_.
  params_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogSrvParam::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    query_ = o->query_;
    value_ = o->value_;
    params_.Assign(o->params_);
  }
}

// --- CLogCliParam ---------------------------------------------------------------

CLogCliParam::CLogCliParam(uint32_t valueB, std::u16string targetName, uint32_t valueA)
    : targetName_(std::move(targetName)), query_(true), valueA_(valueA), valueB_(valueB) {}

// A false query_ marks the command as carrying new parameters; valueB_ stays 0. The constructor
// above takes valueB first and valueA last, so its two numbers are easily swapped at a call.
CLogCliParam::CLogCliParam(std::u16string targetName, uint32_t valueA, const CCliParam& params)
    : targetName_(std::move(targetName)), params_(params), query_(false), valueA_(valueA) {}

void CLogCliParam::Serialize(Archive& ar) {
  LayoutVersion(ar);
  // Sender comes before target and valueB before valueA, the reverse of CLogModulNames. The pairs
  // have equal types, so a mix-up would go unnoticed until the values are used.
  Field(ar, senderName_);
  Field(ar, targetName_);
  Field(ar, query_);
  Field(ar, second_);
  Field(ar, valueB_);
  Field(ar, valueA_);
  params_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogCliParam::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    targetName_ = o->targetName_;
    senderName_ = o->senderName_;
    params_.Assign(o->params_);
    query_ = o->query_;
    second_ = o->second_;
    valueA_ = o->valueA_;
    valueB_ = o->valueB_;
  }
}

// --- CLogModulNames -------------------------------------------------------------

CLogModulNames::CLogModulNames(uint32_t valueA, std::u16string targetName, uint32_t valueB)
    : targetName_(std::move(targetName)), valueA_(valueA), valueB_(valueB) {}

// A new member has to be added here as well as in Serialize and Assign; if it is left out here,
// copies silently hold its default.
CLogModulNames::CLogModulNames(const CLogModulNames& other)
    : CLogCmd(other),
      targetName_(other.targetName_),
      senderName_(other.senderName_),
      names_(other.names_),
      flag_(other.flag_),
      valueA_(other.valueA_),
      valueB_(other.valueB_) {}

void CLogModulNames::Serialize(Archive& ar) {
  LayoutVersion(ar);
  Field(ar, flag_);
  Field(ar, targetName_);
  Field(ar, senderName_);
  Field(ar, valueA_);
  Field(ar, valueB_);
  names_.Serialize(ar);
  CLogCmd::Serialize(ar);
}

void CLogModulNames::Assign(const CLogCmd& other) {
  if (const auto* o = SameClass(*this, other)) {
    targetName_ = o->targetName_;
    senderName_ = o->senderName_;
    // Without this the copied names would be added behind the old ones. It relies on SameClass
    // turning away self-assignment, as otherwise the source would be emptied before the loop.
    names_.RemoveAll();
    for (const std::u16string& n : o->names_.items()) names_.Add(n);
    flag_ = o->flag_;
    valueA_ = o->valueA_;
    valueB_ = o->valueB_;
  }
}

// --- registration ----------------------------------------------------------------

void RegisterLogCmdClasses() {
  // The classes that commands carry are registered before the commands themselves.
  RegisterToolsClasses();
  RegisterLogClasses();
  // The list also takes in the two log file commands from log_file_cmd.h. A new command class
  // needs an entry here so that the registry knows it when an archive names it.
  for (const CRuntimeClass* c :
       {RuntimeClassOf<CLogCmd>(), RuntimeClassOf<CLogCliConnect>(), RuntimeClassOf<CLogCliParam>(),
        RuntimeClassOf<CLogCliEnd>(), RuntimeClassOf<CLogDaten>(), RuntimeClassOf<CLogOnlinelog>(),
        RuntimeClassOf<CLogNewOnlineData>(), RuntimeClassOf<CLogGetCliList>(),
        RuntimeClassOf<CLogModulNames>(), RuntimeClassOf<CLogSrvParam>(),
        RuntimeClassOf<CLogGetFileInfo>(), RuntimeClassOf<CLogGetFile>()}) {
    ClassRegistry::Register(c);
  }
}
