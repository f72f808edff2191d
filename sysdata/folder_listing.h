// The folder listing: this system's own request (service kFolderListingServiceId)
// that names every file and folder below a device folder, without contents.
// The panel's file read (system data kind 5) lists one folder's files only,
// so a station that fetches a tree or reports what a clean-up removed asks
// this first. Panels of the earlier kind have no such service and stay silent,
// as they do for every id they do not know.
//
// Request and reply are CD_CSysSystem_Data records (sysdata_records.h):
//
//   request := Kind=kListFolder Echo Station Text1=device path
//              Number1=depth (0: the whole tree, 1: the folder's own entries)
//   reply   := Kind=kListFolder Echo (the request's) Station (the panel's)
//              Status (ListingStatus) Text3 (why, for kListingRefused)
//              Number1 (1 when a limit cut the listing short)
//              Names  (paths relative to the folder, "\" between levels;
//                      a folder's path ends in "\")
//              Values (parallel to Names: a file's size, low 32 bits; 0 for a folder)
//
// The panel answers what its file read would give a station: the same access
// rule (with a transport password, only a connection that has passed it), the
// same files (".BLD" left out, as are the temporary files of writes and links
// out of the device root), and no path its device-path rules refuse. Other
// kinds get no answer.
#ifndef SYSDATA_FOLDER_LISTING_H_
#define SYSDATA_FOLDER_LISTING_H_

#include <cstddef>
#include <cstdint>

constexpr uint32_t kListFolder = 1;

enum ListingStatus : uint32_t {
  kListingMissing = 0,  // nothing at the path
  kListingFolder = 1,   // a folder: Names holds its entries
  kListingFile = 2,     // a file: Names holds its name, Values its size
  kListingRefused = 3,  // the device-path rules refuse the path (Text3 says why)
};

// A listing stops at this many entries, or once its names hold this many
// characters in all (Number1 says so); what a station reads stays far below
// any message limit a panel may be given.
constexpr size_t kMaxListingEntries = 20000;
constexpr size_t kMaxListingChars = 1u << 20;

#endif  // SYSDATA_FOLDER_LISTING_H_
