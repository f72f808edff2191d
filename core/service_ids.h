// The services a message may name in its envelope, as panel and station know them.
#ifndef CORE_SERVICE_IDS_H_
#define CORE_SERVICE_IDS_H_

#include <cstdint>

constexpr uint32_t kSystemDataServiceId = 0;
constexpr uint32_t kLogServiceId = 2;
// This system's own folder listing (sysdata/folder_listing.h), far above the
// ids of the panel's own services so that no later one of theirs meets it.
constexpr uint32_t kFolderListingServiceId = 0x101;

#endif  // CORE_SERVICE_IDS_H_
