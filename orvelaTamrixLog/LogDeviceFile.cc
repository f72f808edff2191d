// The device store's open files. Until the tools library's file class is
// available here, no device file can be opened for writing.
#include "orvelaTamrixLog/LogFileStore.h"

std::unique_ptr<LogOutputFile> DeviceLogFileStore::OpenAppend(std::u16string_view /*path*/,
                                                              bool /*create*/) {
  return nullptr;
}
