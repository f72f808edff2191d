// Where the service keeps its private state: files that belong to the running
// program and not to the panel (the sockets of its windows). They live in the
// runtime directory, never below the device root, so a station that lists,
// fetches or deletes the panel's files never meets them.
//
// The runtime directory is the first path of RUNTIME_DIRECTORY (systemd sets
// it, a list separated by ':'), else /run/transport-service for the superuser,
// else $XDG_RUNTIME_DIR/transport-service. Services of different device roots
// on one machine each get a folder of their own inside it:
//   <runtime directory>/<16 hex digits>[-n]/root   the canonical device root
// The digits are FNV-1a 64 of the canonical root; "-n" (1 to 15) follows when
// another root's folder holds that name already.
//
// Threads: any thread.
#ifndef PLATFORM_RUNTIME_DIRECTORY_H_
#define PLATFORM_RUNTIME_DIRECTORY_H_

#include <string>

namespace platform {

// The folder made below /run and $XDG_RUNTIME_DIR.
inline constexpr char kRuntimeFolderName[] = "transport-service";
// The file in a root's folder that names the root it belongs to.
inline constexpr char kRuntimeRootFile[] = "root";

// The runtime directory these inputs give (null or empty means unset; a
// relative path counts as unset); empty when none applies.
std::string ChooseRuntimeDirectory(const char* runtimeDirectory, bool superuser,
                                   const char* xdgRuntimeDir);

struct PrivateStateFolder {
  std::string path;     // empty on failure
  std::string problem;  // why there is none, for the log; empty on success
  bool ok() const { return !path.empty(); }
};

// The folder of the current device root in the runtime directory of this
// process's environment, made (mode 0700) when missing. A runtime directory
// that is not a directory of this user, or that others may write to, is not
// used; there is no fallback into the device root.
PrivateStateFolder PrivateStateFolderOfRoot();

}  // namespace platform

#endif  // PLATFORM_RUNTIME_DIRECTORY_H_
