// The tools library: profile access and file system utilities.
#ifndef CD_TOOLS_TOOLS_H_
#define CD_TOOLS_TOOLS_H_

#include "cd_tools/FileSystem.h"
#include "cd_tools/PathText.h"
#include "cd_tools/Profile.h"
#include "cd_tools/containers.h"
#include "cd_tools/worker_thread.h"

#endif  // CD_TOOLS_TOOLS_H_
