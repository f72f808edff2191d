// The log file commands: a viewer lists the log files (CLogGetFileInfo, one
// packet per file without its bytes) and then fetches one file at a time
// (CLogGetFile, one packet with the whole file). The server answers each by
// sending the command back, filled in, to the connection that asked.
//
//   CLogGetFileInfo := word 1, success:byte, value:dword, files:CD_CObList fields, CLogCmd
//   CLogGetFile     := word 1, fileName:string, success:byte, value:dword,
//                      file:CD_CBackupFile fields, CLogCmd
#ifndef ORVELATAMRIXLOG_LOGCLILIB_LOG_FILE_CMD_H_
#define ORVELATAMRIXLOG_LOGCLILIB_LOG_FILE_CMD_H_

#include <cstdint>
#include <string>

#include "cd_tools/backup_file.h"
#include "cd_tools/containers.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"

class CLogGetFileInfo : public CLogCmd {
  ORV_DECLARE_CLASS(CLogGetFileInfo)
 public:
  CLogGetFileInfo() = default;
  explicit CLogGetFileInfo(uint32_t value) : value_(value) {}
  CLogGetFileInfo(const CLogGetFileInfo& other);

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  bool Succeeded() const { return success_; }
  uint32_t Value() const { return value_; }
  // The packets (CD_CBackupFile), owned.
  CD_CObList& Files() { return files_; }

 private:
  CD_CObList files_;
  bool success_ = false;
  uint32_t value_ = 0;
};

class CLogGetFile : public CLogCmd {
  ORV_DECLARE_CLASS(CLogGetFile)
 public:
  CLogGetFile() = default;
  CLogGetFile(uint32_t value, std::u16string fileName)
      : fileName_(std::move(fileName)), value_(value) {}
  CLogGetFile(const CLogGetFile& other);

  void Serialize(Archive& ar) override;
  void Assign(const CLogCmd& other) override;
  bool Execute(ServiceHost* host, bool* deleteObject, Connection* sender);

  // A plain file name: no separator, not made of dots only.
  static bool IsPlainFileName(std::u16string_view name);

  const std::u16string& FileName() const { return fileName_; }
  bool Succeeded() const { return success_; }
  uint32_t Value() const { return value_; }
  CD_CBackupFile& File() { return file_; }

 private:
  std::u16string fileName_;
  CD_CBackupFile file_;
  bool success_ = false;
  uint32_t value_ = 0;
};

#endif  // ORVELATAMRIXLOG_LOGCLILIB_LOG_FILE_CMD_H_
