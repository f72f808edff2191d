// Lists of file packets: collecting a file or a directory into packets,
// marking the packets whose copy on this device differs, and removing the
// project files that a transferred project no longer holds. Project
// directories hold "*.ZPP" files, a ".BLD" companion of each, and "RGM_FB\".
//
// Long list operations pause on a fixed pattern so that a transfer leaves the
// panel's other work some time; the pauses are settings (PacketPauses).
//
// Lists belong to one thread at a time; the operations lock nothing.
#ifndef CD_TOOLS_PACKET_LIST_H_
#define CD_TOOLS_PACKET_LIST_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "cd_tools/backup_file.h"
#include "cd_tools/containers.h"

// Pause lengths in milliseconds, read from section SYS_REMOTE of the profile
// at the start of each operation; 0 turns a pause off.
struct PacketPauses {
  // "FILEPauseContents": after every entry collected with contents (10).
  int contentsMs = 10;
  // "FILEPauseList": after every 101st entry collected without contents (1).
  int listMs = 1;
  // "FILEPauseCompare": after every 101 steps of the search for unlisted files (10).
  int compareMs = 10;
};
PacketPauses ReadPacketPauses();

// Appends a packet for the file at `path`, or one for each plain, read-only,
// hidden, system or archive entry of the directory at `path` that matches
// `pattern` (".BLD" files left out). Entries of a directory get action 0 and
// no arguments. False when the path names nothing, the search finds nothing,
// or a file error stops it; packets appended until then stay.
bool CollectFiles(std::u16string_view path, std::optional<std::u16string_view> targetDir,
                  CD_CObList& list, bool withContents, uint16_t action,
                  std::optional<std::u16string_view> arguments, std::u16string_view pattern,
                  bool recurse);

// Compares every packet not yet marked with its file on this device. Entries
// that are no packets are left alone.
void RefreshDiffers(CObList& list, uint32_t peerVersion);

// Deletes, in the project directory of the first packet's target, the files
// below "RGM_FB\" and the "*.ZPP" files (with their ".BLD") that no packet
// targets. Returns whether the first packet asks for the clean-up only
// (action 3); false for an empty list.
bool RemoveStaleProjectFiles(CObList& list);

#endif  // CD_TOOLS_PACKET_LIST_H_
