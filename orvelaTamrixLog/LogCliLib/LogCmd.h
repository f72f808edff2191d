// The log commands: the objects that peers and the log server exchange under
// service id 2. A log client announces itself (CLogCliConnect), sends records
// (CLogDaten) and leaves (CLogCliEnd); a viewer asks for the online log
// (CLogOnlinelog) and receives CLogNewOnlineData pushes, lists the clients
// (CLogGetCliList), reads and changes the server's parameters (CLogSrvParam)
// and talks to a client through the server (CLogCliParam, CLogModulNames,
// relayed by target name). The log file commands are in log_file_cmd.h, which
// this header includes at its end.
//
// Every command archives as: word 1, its own fields in the order below, then
// the base part, which is the word 1 again.
//   CLogCmd           := word 1
//   CLogCliConnect    := word 1, clientName:string, processId, sinkId, CLogCmd
//   CLogCliEnd        := word 1, sinkId, processId, CLogCmd
//   CLogDaten         := word 1, records:collection of CLogRec, CLogCmd
//   CLogOnlinelog     := word 1, on:byte, sinkId, processId, CLogCmd
//   CLogNewOnlineData := word 1, present:dword, [CLogRec fields], sinkId, CLogCmd
//   CLogGetCliList    := word 1, value, clients:collection of CCliInfo, CLogCmd
//   CLogSrvParam      := word 1, query:byte, value, CSrvParam fields, CLogCmd
//   CLogCliParam      := word 1, senderName:string, targetName:string, query:byte,
//                        second:byte, valueB, valueA, CCliParam fields, CLogCmd
//   CLogModulNames    := word 1, flag:byte, targetName:string, senderName:string,
//                        valueA, valueB, names:CStringArray fields, CLogCmd
// (numbers without a type are dwords.)
//
// Execute runs on the thread of the connection the command came from and is
// called once; the host destroys the command afterwards. Answers and relays
// are archived before SendObject returns. A command object is used by one
// thread at a time.
#ifndef ORVELATAMRIXLOG_LOGCLILIB_LOGCMD_H_
#define ORVELATAMRIXLOG_LOGCLILIB_LOGCMD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/collections.h"
#include "core/object.h"
#include "orvelaTamrixLog/log_collections.h"
#include "orvelaTamrixLog/log_params.h"
#include "orvelaTamrixLog/log_rec.h"
#include "orvelaTamrixLog/log_rec_list.h"

class ServiceHost;
class Connection;

// How many records a CLogDaten keeps when it reads, the newest: the log
// server installs its max buffered records while it exists; without a source
// every record is kept. Any thread.
using RecordsKeptSource = size_t (*)();
void SetRecordsKeptOnLoad(RecordsKeptSource source);

class CLogCmd : public CObject {
  ORV_DECLARE_CLASS(CLogCmd)
 public:
  CLogCmd() = default;
  CLogCmd(const CLogCmd&) = default;
  CLogCmd& operator=(const CLogCmd&) = delete;

  void Serialize(Archive& ar) override;
  // Copies the members of another command of the same class.
  virtual void Assign(const CLogCmd& other);
  // Carries the command out on the server. sender is the connection it came
  // from (null on the serial line). True for every derived command; the log
  // server's ExecuteLogCommand picks the derived one. Not virtual, so that a
  // program that only sends and reads commands (the station) links none of
  // the server.
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);
};

class CLogCliConnect : public CLogCmd {
  ORV_DECLARE_CLASS(CLogCliConnect)
 public:
  CLogCliConnect() = default;
  CLogCliConnect(std::u16string clientName, uint32_t processId, uint32_t sinkId);
  CLogCliConnect(const CLogCliConnect&) = default;

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  const std::u16string& ClientName() const { return clientName_; }
  uint32_t ProcessId() const { return processId_; }
  uint32_t SinkId() const { return sinkId_; }

 private:
  std::u16string clientName_;
  uint32_t processId_ = 0;
  uint32_t sinkId_ = 0;
};

class CLogCliEnd : public CLogCmd {
  ORV_DECLARE_CLASS(CLogCliEnd)
 public:
  CLogCliEnd() = default;
  CLogCliEnd(uint32_t processId, uint32_t sinkId);
  CLogCliEnd(const CLogCliEnd&) = default;

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  uint32_t ProcessId() const { return processId_; }
  uint32_t SinkId() const { return sinkId_; }

 private:
  uint32_t processId_ = 0;
  uint32_t sinkId_ = 0;
};

class CLogDaten : public CLogCmd {
  ORV_DECLARE_CLASS(CLogDaten)
 public:
  CLogDaten() = default;
  // Takes over every record of records (which is empty afterwards).
  explicit CLogDaten(CLogRecList& records);
  CLogDaten(const CLogDaten&) = default;

  // Reading keeps at most the log server's max buffered records, the newest:
  // the server would drop the older ones anyway, and a peer's message of a
  // million small records must not become a million objects here.
  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  CLogRecList& Records() { return records_; }

 private:
  CLogRecList records_;
};

class CLogOnlinelog : public CLogCmd {
  ORV_DECLARE_CLASS(CLogOnlinelog)
 public:
  CLogOnlinelog() = default;
  CLogOnlinelog(bool on, uint32_t processId, uint32_t sinkId);
  CLogOnlinelog(const CLogOnlinelog&) = default;

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  bool IsOn() const { return on_; }
  uint32_t ProcessId() const { return processId_; }
  uint32_t SinkId() const { return sinkId_; }

 private:
  bool on_ = false;
  uint32_t sinkId_ = 0;
  uint32_t processId_ = 0;
};

class CLogNewOnlineData : public CLogCmd {
  ORV_DECLARE_CLASS(CLogNewOnlineData)
 public:
  CLogNewOnlineData() = default;
  // Stores a copy of record (none when null).
  CLogNewOnlineData(const CLogRec* record, uint32_t sinkId);
  CLogNewOnlineData(const CLogNewOnlineData& other);

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;

  // Null when the command carries no record.
  const CLogRec* Record() const { return record_.get(); }
  uint32_t SinkId() const { return sinkId_; }

 private:
  std::unique_ptr<CLogRec> record_;
  uint32_t sinkId_ = 0;
};

class CLogGetCliList : public CLogCmd {
  ORV_DECLARE_CLASS(CLogGetCliList)
 public:
  CLogGetCliList() = default;
  explicit CLogGetCliList(uint32_t value) : value_(value) {}
  CLogGetCliList(const CLogGetCliList&) = default;

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  uint32_t Value() const { return value_; }
  CCliInfoArray& Clients() { return clients_; }

 private:
  CCliInfoArray clients_;
  uint32_t value_ = 0;
};

class CLogSrvParam : public CLogCmd {
  ORV_DECLARE_CLASS(CLogSrvParam)
 public:
  CLogSrvParam() = default;
  // A query.
  explicit CLogSrvParam(uint32_t value) : value_(value) {}
  // A change to these parameters.
  explicit CLogSrvParam(const CSrvParam& params);
  CLogSrvParam(const CLogSrvParam& other);

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  bool IsQuery() const { return query_; }
  uint32_t Value() const { return value_; }
  CSrvParam& Params() { return params_; }

 private:
  bool query_ = true;
  CSrvParam params_;
  uint32_t value_ = 0;
};

class CLogCliParam : public CLogCmd {
  ORV_DECLARE_CLASS(CLogCliParam)
 public:
  CLogCliParam() = default;
  // A request for a client's parameters.
  CLogCliParam(uint32_t valueB, std::u16string targetName, uint32_t valueA);
  // A request that carries new parameters.
  CLogCliParam(std::u16string targetName, uint32_t valueA, const CCliParam& params);
  CLogCliParam(const CLogCliParam&) = default;

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  const std::u16string& TargetName() const { return targetName_; }
  const std::u16string& SenderName() const { return senderName_; }
  bool IsQuery() const { return query_; }
  bool SecondFlag() const { return second_; }
  uint32_t ValueA() const { return valueA_; }
  uint32_t ValueB() const { return valueB_; }
  CCliParam& Params() { return params_; }

 private:
  std::u16string targetName_;
  std::u16string senderName_;
  CCliParam params_;
  bool query_ = true;
  bool second_ = false;
  uint32_t valueA_ = 0;
  uint32_t valueB_ = 0;
};

class CLogModulNames : public CLogCmd {
  ORV_DECLARE_CLASS(CLogModulNames)
 public:
  CLogModulNames() = default;
  CLogModulNames(uint32_t valueA, std::u16string targetName, uint32_t valueB);
  CLogModulNames(const CLogModulNames& other);

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  const std::u16string& TargetName() const { return targetName_; }
  const std::u16string& SenderName() const { return senderName_; }
  bool Flag() const { return flag_; }
  uint32_t ValueA() const { return valueA_; }
  uint32_t ValueB() const { return valueB_; }
  CStringArray& Names() { return names_; }

 private:
  std::u16string targetName_;
  std::u16string senderName_;
  CStringArray names_;
  bool flag_ = false;
  uint32_t valueA_ = 0;
  uint32_t valueB_ = 0;
};

// Registers the tools library's classes, the log record classes and the log
// commands. Call before the first archive is read.
void RegisterLogCmdClasses();

#endif  // ORVELATAMRIXLOG_LOGCLILIB_LOGCMD_H_

#include "orvelaTamrixLog/LogCliLib/log_file_cmd.h"  // IWYU pragma: export
