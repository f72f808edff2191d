// The tools library: profile access, file system utilities, the worker
// thread, the containers, the file classes and the file packet lists.
#ifndef CD_TOOLS_TOOLS_H_
#define CD_TOOLS_TOOLS_H_

#include "cd_tools/BackupFile.h"
#include "cd_tools/DiskFile.h"
#include "cd_tools/FileSystem.h"
#include "cd_tools/MemFile.h"
#include "cd_tools/PacketList.h"
#include "cd_tools/PathText.h"
#include "cd_tools/Profile.h"
#include "cd_tools/containers.h"
#include "cd_tools/worker_thread.h"

#endif  // CD_TOOLS_TOOLS_H_
