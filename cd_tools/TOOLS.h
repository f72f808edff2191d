// The tools library: profile access, file system utilities, the worker
// thread, the containers, the file classes and the file packet lists.
#ifndef CD_TOOLS_TOOLS_H_
#define CD_TOOLS_TOOLS_H_

#include "cd_tools/backup_file.h"
#include "cd_tools/cd_memfile.h"
#include "cd_tools/containers.h"
#include "cd_tools/disk_file_stream.h"
#include "cd_tools/file_system.h"
#include "cd_tools/packet_list.h"
#include "cd_tools/path_text.h"
#include "cd_tools/profile.h"
#include "cd_tools/worker_thread.h"

#endif  // CD_TOOLS_TOOLS_H_
