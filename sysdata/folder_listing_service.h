// The panel's side of this system's own requests on kFolderListingServiceId:
// the folder listing (sysdata/folder_listing.h) and the log forwarder's
// status (sysdata/forward_status.h).
//
// Threads: messages arrive on transport threads, several at once with TCP/IP;
// the service keeps no state between them.
#ifndef SYSDATA_FOLDER_LISTING_SERVICE_H_
#define SYSDATA_FOLDER_LISTING_SERVICE_H_

#include "core/service_host.h"
#include "sysdata/folder_listing.h"
#include "sysdata/forward_status.h"
#include "sysdata/sysdata_records.h"

class FolderListingService : public ServiceBase {
 public:
  // forwardStatus: what answers kForwardStatus (the program installs the log
  // server's); null leaves that kind unanswered.
  explicit FolderListingService(ServiceHost* host, ForwardStatusSource forwardStatus = nullptr);
  int OnServerMessage(CObject* object, bool* deleteObject, Connection* sender) override;

 private:
  int AnswerForwardStatus(const CD_CSysSystem_Data& request);

  const ForwardStatusSource forwardStatus_;
};

// The listing of `devicePath` into `reply` (Status, Text3, Number1, Names,
// Values), `depth` as the request's Number1.
void ListDeviceFolder(std::u16string_view devicePath, uint32_t depth, CD_CSysSystem_Data& reply);

#endif  // SYSDATA_FOLDER_LISTING_SERVICE_H_
