#include "orvelaTamrixLog/log_clients.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/connection.h"
#include "core/object_stream.h"
#include "core/serialize.h"
#include "core/service_host.h"
#include "orvelaTamrixLog/LogCliLib/LogCmd.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "orvelaTamrixLog/log_collections.h"
#include "orvelaTamrixLog/log_header_cache.h"
#include "orvelaTamrixLog/log_params.h"
#include "orvelaTamrixLog/log_rec.h"

namespace {

// Growth step of a push message stream.
constexpr size_t kPushStreamStep = 4096;

}  // namespace

uint64_t LogClientKey(uint32_t processId, uint32_t sinkId) {
  // Widened before the shift, as a 32-bit value cannot be shifted by 32. Process 1 with sink 2
  // gives 0x0000000100000002.
  return uint64_t{processId} << 32 | sinkId;
}

LogClients::LogClients(LogHeaderCache& headers, AddRecord addRecord)
    : headers_(headers), addRecord_(std::move(addRecord)) {}

LogClients::~LogClients() = default;

// --- clients ------------------------------------------------------------------------

std::unique_ptr<CLogRec> LogClients::MakeEndRecord(uint32_t peer, uint64_t key) {
  auto rec = std::make_unique<CLogRec>(peer, key, kModuleGeneral, kLevelText, kRecordSourceEnded);
  rec->AddField(CLogField::Make(kFieldIdSourceName, "", kFieldHeader));
  return rec;
}

bool LogClients::Register(Connection* sender, std::u16string_view clientName, uint32_t processId,
                          uint32_t sinkId) {
  uint32_t peer = sender->PeerAddress();
  uint64_t key = LogClientKey(processId, sinkId);
  std::lock_guard lock(clientsLock_);
  auto outer = clients_.find(peer);
  if (outer != clients_.end() && outer->second.count(key) != 0) {
    // End takes clientsLock_ again, which works because the mutex is recursive. The end record of
    // the old registration is thus handed on before the new entry is stored.
    End(sender, processId, sinkId);
  }
  // Looks the peer up afresh: End may have erased its inner map, which would leave outer invalid.
  clients_[peer][key] =
      ClientEntry{std::make_unique<CLogClientData>(std::u16string(clientName), sinkId, processId,
                                                   sender->GetName()),
                  sender};
  return true;
}

bool LogClients::End(Connection* sender, uint32_t processId, uint32_t sinkId) {
  uint32_t peer = sender->PeerAddress();
  uint64_t key = LogClientKey(processId, sinkId);
  std::lock_guard lock(clientsLock_);
  bool found = false;
  auto outer = clients_.find(peer);
  if (outer != clients_.end()) {
    found = outer->second.erase(key) != 0;
    // A peer leaves the table with its last key, so no empty inner maps pile up.
    if (outer->second.empty()) clients_.erase(outer);
  }
  // Still under clientsLock_, so no other thread can register the same key between the removal and
  // its end record.
  addRecord_(MakeEndRecord(peer, key));
  return found;
}

void LogClients::List(CCliInfoArray& clients) const {
  clients.RemoveAll();
  std::lock_guard lock(clientsLock_);
  for (const auto& [peer, keys] : clients_) {
    for (const auto& [key, entry] : keys) {
      const CLogClientData& d = *entry.data;
      clients.Add(std::make_unique<CCliInfo>(d.ClientName(), d.ConnectionName(), d.ProcessId(),
                                             d.SinkId()));
    }
  }
}

size_t LogClients::ClientCount() const {
  std::lock_guard lock(clientsLock_);
  size_t n = 0;
  for (const auto& [peer, keys] : clients_) n += keys.size();
  return n;
}

// Removes the viewers first and releases their lock before turning to the clients. Entries under
// every peer address are compared, since the match is by connection pointer.
bool LogClients::ConnectionClosed(Connection* connection) {
  {
    std::lock_guard lock(subscribersLock_);
    for (auto outer = subscribers_.begin(); outer != subscribers_.end();) {
      std::erase_if(outer->second, [&](const auto& entry) { return entry.second == connection; });
      // erase returns the next peer, so the loop must not advance again after removing one.
      outer = outer->second.empty() ? subscribers_.erase(outer) : std::next(outer);
    }
    subscriberCount_.store(CountSubscribers());
  }
  // Matched by the connection itself rather than by its name: two connections
  // without a name, or a connection that replaced another of the same name,
  // keep their registrations.
  std::vector<std::pair<uint32_t, uint32_t>> ended;
  std::lock_guard lock(clientsLock_);
  for (const auto& [peer, keys] : clients_) {
    for (const auto& [key, entry] : keys) {
      if (entry.connection == connection) {
        ended.emplace_back(entry.data->ProcessId(), entry.data->SinkId());
      }
    }
  }
  // The ids were collected first because End erases from the very maps walked above. The lock
  // stays held, so the list cannot go stale in between.
  for (const auto& [processId, sinkId] : ended) End(connection, processId, sinkId);
  return !ended.empty();
}

void LogClients::Clear() {
  {
    std::lock_guard lock(clientsLock_);
    clients_.clear();
  }
  {
    std::lock_guard lock(subscribersLock_);
    subscribers_.clear();
    subscriberCount_.store(0);
  }
}

// --- online log ---------------------------------------------------------------------

size_t LogClients::CountSubscribers() const {
  size_t n = 0;
  for (const auto& [peer, keys] : subscribers_) n += keys.size();
  return n;
}

size_t LogClients::SubscriberCount() const {
  std::lock_guard lock(subscribersLock_);
  return CountSubscribers();
}

// Starting again under the same key replaces the connection and queues the headers once more.
void LogClients::StartOnline(Connection* sender, uint32_t processId, uint32_t sinkId) {
  std::lock_guard lock(subscribersLock_);
  subscribers_[sender->PeerAddress()][LogClientKey(processId, sinkId)] = sender;
  subscriberCount_.store(CountSubscribers());
  // The lock is still held, so PushOnline cannot queue a record to this viewer between the cached
  // headers. No queue limit applies to them.
  headers_.ForEach([&](CLogRec& record) { return QueuePush(*sender, record, sinkId); });
}

void LogClients::StopOnline(Connection* sender, uint32_t processId, uint32_t sinkId) {
  std::lock_guard lock(subscribersLock_);
  auto outer = subscribers_.find(sender->PeerAddress());
  if (outer == subscribers_.end()) return;
  outer->second.erase(LogClientKey(processId, sinkId));
  if (outer->second.empty()) subscribers_.erase(outer);
  subscriberCount_.store(CountSubscribers());
}

std::unique_ptr<CMemFile> LogClients::BuildPush(const CLogRec& record, uint32_t sinkId) {
  // Built in a scratch stream, then copied into one of its exact size: a
  // viewer's queue holds up to max buffered records of them.
  thread_local CMemFile scratch(kPushStreamStep);
  scratch.SetLength(0);
  scratch.SeekToBegin();
  const uint8_t id[4] = {kLogServiceId, 0, 0, 0};
  CLogNewOnlineData command(&record, sinkId);
  CD_CSerialize context(kProductVersion);
  try {
    scratch.Write(id, sizeof id);
  } catch (const FileError&) {
    return nullptr;
  }
  if (!ObjectToFile(scratch, &command, &context)) return nullptr;
  const auto length = static_cast<size_t>(scratch.GetLength());
  auto stream = std::make_unique<CMemFile>(static_cast<uint32_t>(length));
  try {
    stream->Write(scratch.GetBuffer(), length);
  } catch (const FileError&) {
    return nullptr;
  }
  stream->SeekToBegin();
  return stream;
}

bool LogClients::QueuePush(Connection& connection, const CLogRec& record, uint32_t sinkId) {
  std::unique_ptr<CMemFile> stream = BuildPush(record, sinkId);
  if (stream == nullptr) return false;
  connection.QueueMessage(std::move(stream));
  return true;
}

void LogClients::PushOnline(const std::vector<const CLogRec*>& records, size_t queueLimit) {
  if (records.empty() || subscriberCount_.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::unique_ptr<CMemFile>> messages;
  std::lock_guard lock(subscribersLock_);
  for (const auto& [peer, keys] : subscribers_) {
    for (const auto& [key, connection] : keys) {
      // A viewer that does not read loses records rather than holding the writer.
      size_t queued = connection->QueuedMessages();
      for (const auto& record : records) {
        if (queued + messages.size() >= queueLimit) break;
        if (auto message = BuildPush(*record, static_cast<uint32_t>(key))) {
          messages.push_back(std::move(message));
        }
      }
      connection->QueueMessages(messages);
      messages.clear();
    }
  }
}
