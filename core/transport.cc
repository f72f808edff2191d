/*
 * Holds two callback slots, each a function with its user data, and answers for a host without a
 * transport. Setters and deliveries share callbackLock_, but the call itself runs after the lock
 * is released.
 */
#include "core/transport.h"

#include "core/memfile.h"

Transport::Transport(int serverMode, std::u16string connectionString)
    : serverMode_(serverMode), connectionString_(std::move(connectionString)) {}

Transport::~Transport() = default;

int Transport::Send(std::u16string_view /*target*/, std::unique_ptr<CMemFile> /*stream*/) {
  return 0;
}

void Transport::SetReceiveCallback(void* userData, ReceiveCallback callback) {
  std::lock_guard lock(callbackLock_);
  receiveUserData_ = userData;
  receiveCallback_ = callback;
}

int Transport::DeliverReceived(CMemFile& stream, Connection* sender) {
  void* userData;
  ReceiveCallback callback;
  {
    // Copying both under one lock keeps a function from meeting another's user data. Calling
    // outside it lets a callback set callbacks without deadlock, but clearing a slot does not wait
    // for a call already under way.
    std::lock_guard lock(callbackLock_);
    userData = receiveUserData_;
    callback = receiveCallback_;
  }
  return callback != nullptr ? callback(userData, stream, sender) : 0;
}

void Transport::SetClosedCallback(void* userData, ClosedCallback callback) {
  std::lock_guard lock(callbackLock_);
  closedUserData_ = userData;
  closedCallback_ = callback;
}

void Transport::ReportClosed(Connection* connection) {
  void* userData;
  ClosedCallback callback;
  {
    std::lock_guard lock(callbackLock_);
    userData = closedUserData_;
    callback = closedCallback_;
  }
  if (callback != nullptr) callback(userData, connection);
}

ServingStatus StatusOf(const Transport* transport) {
  if (transport != nullptr) return transport->Status();
  ServingStatus status;
  status.cause = ServeCause::kNoDevice;
  return status;
}
