#include "transport/tcp_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "orvelaTamrixLog/LogFormat.h"
#include "orvelaTamrixLog/LogSrv.h"
#include "platform/text.h"
#include "transport/identification.h"

namespace {

// Pause before accepting again after the system ran out of descriptors or memory.
constexpr int kAcceptBackoffMs = 100;
// Most bytes of a payload received in one call: a 64 MiB file in pieces of a
// frame chunk would cost two thousand passes.
constexpr size_t kDirectReceiveBytes = 1024 * 1024;

void Log(std::u16string_view text) { LogText(kModuleTamrix, text); }

void NotifyLogServer(TcpConnection* connection) {
  if (LogServer* log = LogServer::Instance()) log->ConnectionClosed(connection);
}

// Accept failures that pass when descriptors or memory are free again.
bool IsTransientAcceptError(int error) {
  return error == SocketErrorNumber(EMFILE) || error == ENFILE ||
         error == SocketErrorNumber(ENOBUFS) || error == ENOMEM ||
         error == SocketErrorNumber(ECONNABORTED) || error == EPROTO || error == EPERM ||
         error == SocketErrorNumber(EAGAIN);
}

// Serials of connections; never reused within a process.
std::atomic<uint64_t> gConnectionSerial{0};

}  // namespace

// --- TcpConnection ---------------------------------------------------------------

TcpConnection::TcpConnection(TcpTransport& transport, bool isListener)
    : transport_(transport),
      isListener_(isListener),
      serial_(++gConnectionSerial),
      lifetime_(std::make_shared<char>(0)),
      frames_(transport.Limits().maxPayload) {
  thread_.SetName(u"ServerListenProc");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw CBlockingSocketException(u"Create", SocketErrorNumber(errno));
  thread_.SetWakeHook([this] {
    SignalWake();
    if (!thread_.IsRunning()) {
      std::lock_guard lock(socketLock_);
      socket_.Shutdown();
    }
  });
  if (isListener_) SetupListener();
}

TcpConnection::~TcpConnection() {
  EndThread();
  ShutdownSocket();
  while (!sendQueue_.IsEmpty()) delete static_cast<CMemFile*>(sendQueue_.RemoveHead());
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TcpConnection::SetupListener() {
  try {
    address_ = SockAddr(INADDR_ANY, transport_.Port());
    socket_.Create(1);
    socket_.Bind(address_);
    socket_.Listen();
    socket_.GetSockName(address_);
    StartThread();
  } catch (const CBlockingSocketException& e) {
    ReportSocketError(u"Tamrix Init", e);
    ShutdownSocket();
  }
}

bool TcpConnection::StartThread() { return thread_.Start(&TcpConnection::ThreadProc, true, this); }

void TcpConnection::EndThread() { thread_.Stop(WorkerThread::kInfinite); }

std::u16string TcpConnection::GetName() const {
  std::lock_guard lock(nameLock_);
  return name_;
}

void TcpConnection::SignalWake() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;  // a full counter is signalled already
}

void TcpConnection::DrainWake() {
  uint64_t count;
  ssize_t r = ::read(wakeFd_, &count, sizeof count);
  (void)r;
}

void TcpConnection::QueueMessage(std::unique_ptr<CMemFile> stream) {
  sendQueue_.AddTail(stream.release());
  // The connection's own thread sends right after the handler that queued it.
  if (std::this_thread::get_id() != threadId_) SignalWake();
}

void TcpConnection::WaitForWork(bool withSocket, int timeoutMs, bool* socketReady) {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {socket_.Handle(), POLLIN, 0}};
  int r = ::poll(fds, withSocket ? 2 : 1, timeoutMs);
  if (r < 0 && errno != EINTR)
    throw CBlockingSocketException(u"Receive timeout", SocketErrorNumber(errno));
  if (r > 0 && fds[0].revents != 0) DrainWake();
  if (socketReady != nullptr) *socketReady = withSocket && r > 0 && fds[1].revents != 0;
}

uint32_t TcpConnection::ThreadProc(WorkerThread& thread) {
  thread.Owner<TcpConnection>()->Run();
  return 0;
}

void TcpConnection::Run() {
  threadId_ = std::this_thread::get_id();
  bool firstError = true;
  while (thread_.IsRunning()) {
    try {
      if (isListener_) {
        if (!AcceptPass(firstError)) break;
      } else if (!socket_.IsValid()) {
        WaitForWork(false, -1, nullptr);  // closed: wait to be released
      } else {
        ClientPass();
      }
    } catch (const CBlockingSocketException& e) {
      if (!thread_.IsRunning()) break;
      if (firstError) {
        ReportSocketError(u"Tamrix Thread", e);
        firstError = false;
      }
      if (isListener_) {
        ShutdownSocket();
        break;  // a broken listening socket never recovers
      }
      CloseConnection();
    } catch (...) {
      // A message that could not be handled (memory exhausted) ends only its connection.
      if (!thread_.IsRunning() || isListener_) break;
      Log(u"Tamrix Thread Exception, Connection closed");
      CloseConnection();
    }
  }
  ShutdownSocket();
}

bool TcpConnection::AcceptPass(bool& firstError) {
  bool ready = false;
  WaitForWork(true, -1, &ready);
  if (!thread_.IsRunning() || !ready) return true;
  auto client = std::make_unique<TcpConnection>(transport_, false);
  bool accepted;
  try {
    accepted = socket_.Accept(client->socket_, client->address_);
  } catch (const CBlockingSocketException& e) {
    client.reset();
    if (!thread_.IsRunning() || !IsTransientAcceptError(e.error())) throw;
    if (firstError) {
      ReportSocketError(u"Tamrix Thread", e);
      firstError = false;
    }
    WaitForWork(false, kAcceptBackoffMs, nullptr);
    return true;
  }
  if (!accepted) {
    if (thread_.IsRunning()) Log(u"Tamrix Accept Failed");
    return false;
  }
  firstError = true;
  transport_.Adopt(std::move(client));
  return true;
}

void TcpConnection::ClientPass() {
  bool readable = false;
  WaitForWork(true, sendQueue_.IsEmpty() ? -1 : 0, &readable);
  if (!thread_.IsRunning()) return;
  if (readable && !ReceivePending()) {
    CloseConnection();
    return;
  }
  SendPending();
}

bool TcpConnection::ReceivePending() {
  auto sink = [this](std::unique_ptr<CMemFile>& payload) { OnFrameComplete(*payload); };
  // Inside a payload the bytes go straight into its stream.
  std::span<uint8_t> room = frames_.PayloadRoom(kDirectReceiveBytes);
  if (!room.empty()) {
    int got = socket_.Receive(room.data(), static_cast<int>(room.size()), 0);
    if (got < 0) return false;
    if (!thread_.IsRunning()) return false;
    frames_.PayloadReceived(static_cast<size_t>(got), sink);
    return true;
  }
  int n = socket_.Receive(receiveBuffer_.data(), static_cast<int>(kFirstChunkPayload), 0);
  if (n < 0) return false;
  if (n == 0) return true;
  if (!thread_.IsRunning()) return false;
  auto result = frames_.Feed({receiveBuffer_.data(), static_cast<size_t>(n)}, sink);
  if (result == FrameState::FeedResult::kTooLarge) {
    Log(FormatText(u"Tamrix Frame Length %u above limit %u, Connection closed",
                   frames_.RefusedLength(), transport_.Limits().maxPayload));
    return false;
  }
  return true;
}

bool TcpConnection::SendPending() {
  while (!sendQueue_.IsEmpty()) {
    if (!thread_.IsRunning()) return false;
    auto* stream = static_cast<CMemFile*>(sendQueue_.GetHead());
    while (frames_.BuildChunk(*stream)) {
      auto chunk = frames_.Chunk();
      socket_.Write(chunk.data(), static_cast<int>(chunk.size()), transport_.Timeout());
      frames_.ChunkWritten(*stream);
    }
    delete static_cast<CMemFile*>(sendQueue_.RemoveHead());
  }
  return true;
}

void TcpConnection::OnFrameComplete(CMemFile& payload) {
  if (TakeIdentification(payload)) return;
  payload.SeekToBegin();
  transport_.DeliverReceived(payload, this);
}

bool TcpConnection::TakeIdentification(CMemFile& payload) {
  std::optional<Identification> identification =
      ReadIdentification({payload.GetBuffer(), static_cast<size_t>(payload.GetLength())});
  if (!identification) return false;
  std::u16string name = std::move(identification->name);
  if (identification->withPort) name += FormatText(u":%d", address_.Port());
  {
    std::lock_guard lock(nameLock_);
    name_ = std::move(name);
  }
  transport_.AddClient(this);
  return true;
}

void TcpConnection::CloseConnection() {
  if (!isListener_) {
    transport_.ConnectionEnded(this);
    NotifyLogServer(this);
  }
  ShutdownSocket();
}

void TcpConnection::ShutdownSocket() {
  std::lock_guard lock(socketLock_);
  socket_.Cleanup();
}

// --- TcpTransport ------------------------------------------------------------------

TcpTransport::TcpTransport(int serverMode, std::u16string connectionString, TransportLimits limits)
    : Transport(serverMode, std::move(connectionString)),
      port_(static_cast<uint16_t>(GetConnectionInt(ConnectionString(), u"PORT", 1101))),
      timeout_(GetConnectionInt(ConnectionString(), u"TIMEOUT", 10)),
      host_(ResolveHostName(GetConnectionValue(ConnectionString(), u"HOST", u"localhost"))),
      limits_(limits) {
  releaser_.SetName(u"ServerReleaseProc");
}

TcpTransport::~TcpTransport() { Stop(); }

int TcpTransport::Start() {
  if (listener_) return 1;
  releaser_.Start(&TcpTransport::ReleaseProc, true, this);
  {
    std::lock_guard lock(lock_);
    accepting_ = true;
  }
  try {
    listener_ = std::make_unique<TcpConnection>(*this, true);
  } catch (const CBlockingSocketException& e) {
    ReportSocketError(u"Tamrix Init", e);
  }
  return 1;
}

int TcpTransport::Stop() {
  {
    std::lock_guard lock(lock_);
    if (!accepting_) return 1;
    accepting_ = false;
  }
  if (listener_) listener_->EndThread();  // no connection is accepted after this
  RemoveAllClients();
  releaser_.Stop(WorkerThread::kInfinite);
  ReleasePending();
  listener_.reset();
  return 1;
}

uint16_t TcpTransport::ListeningPort() const { return listener_ ? listener_->address_.Port() : 0; }

int TcpTransport::Send(std::u16string_view target, std::unique_ptr<CMemFile> stream) {
  std::u16string name = platform::ToUpper(target);
  std::lock_guard lock(lock_);
  if (!accepting_ || stream->GetLength() > 0xFFFFFFFFu) return 0;
  if (name == u"C") {
    for (auto& [clientName, connection] : clients_) {
      auto copy = std::make_unique<CMemFile>(1024);
      copy->Write(stream->GetBuffer(), static_cast<size_t>(stream->GetLength()));
      connection->QueueMessage(std::move(copy));
    }
    return 1;
  }
  auto it = clients_.find(name);
  if (it == clients_.end()) return 0;
  it->second->QueueMessage(std::move(stream));
  return 1;
}

bool TcpTransport::HasClient(std::u16string_view name) {
  std::lock_guard lock(lock_);
  return clients_.contains(std::u16string(name));
}

size_t TcpTransport::ConnectionCount() {
  std::lock_guard lock(lock_);
  return connections_.size();
}

void TcpTransport::EraseFromTable(TcpConnection* connection) {
  if (!connection->inTable_) return;
  auto it = clients_.find(connection->tableName_);
  if (it != clients_.end() && it->second == connection) clients_.erase(it);
  connection->inTable_ = false;
  connection->tableName_.clear();
}

void TcpTransport::AddClient(TcpConnection* connection) {
  std::u16string name = connection->GetName();
  std::lock_guard lock(lock_);
  auto it = clients_.find(name);
  if (it != clients_.end() && it->second != connection) {
    TcpConnection* older = it->second;
    EraseFromTable(older);
    ReleaseLater(older);
  }
  EraseFromTable(connection);
  Log(FormatText(u"Tamrix Client:%s in List Insert", name));
  clients_[name] = connection;
  connection->tableName_ = name;
  connection->inTable_ = true;
}

void TcpTransport::ConnectionEnded(TcpConnection* connection) {
  std::lock_guard lock(lock_);
  if (connection->inTable_) {
    Log(FormatText(u"Tamrix Client:%s in List Delete!", connection->tableName_));
  }
  EraseFromTable(connection);
  ReleaseLater(connection);
}

// Caller holds lock_.
void TcpTransport::ReleaseLater(TcpConnection* connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;  // already being released
  toRelease_.push_back(std::move(it->second));
  connections_.erase(it);
  releaser_.Wake();
}

void TcpTransport::Adopt(std::unique_ptr<TcpConnection> connection) {
  TcpConnection* c = connection.get();
  ++accepted_;
  {
    std::lock_guard lock(lock_);
    if (accepting_ && connections_.size() < limits_.maxConnections) {
      connections_.emplace(c, std::move(connection));
    }
  }
  if (connection) {
    Log(FormatText(u"Tamrix Connection Limit %u reached, Connection closed",
                   limits_.maxConnections));
    return;  // closed by its destructor
  }
  c->StartThread();
}

void TcpTransport::RemoveAllClients() {
  for (;;) {
    std::unique_ptr<TcpConnection> connection;
    {
      std::lock_guard lock(lock_);
      if (connections_.empty()) break;
      auto it = connections_.begin();
      connection = std::move(it->second);
      connections_.erase(it);
      EraseFromTable(connection.get());
    }
    Release(std::move(connection));
  }
}

void TcpTransport::Release(std::unique_ptr<TcpConnection> connection) {
  // The thread ends first, so no handler can subscribe it again afterwards.
  connection->EndThread();
  NotifyLogServer(connection.get());
  connection.reset();
}

uint32_t TcpTransport::ReleaseProc(WorkerThread& thread) {
  auto* transport = thread.Owner<TcpTransport>();
  while (thread.IsRunning()) {
    thread.WaitWake();
    transport->ReleasePending();
  }
  return 0;
}

void TcpTransport::ReleasePending() {
  for (;;) {
    std::vector<std::unique_ptr<TcpConnection>> batch;
    {
      std::lock_guard lock(lock_);
      batch.swap(toRelease_);
    }
    if (batch.empty()) return;
    for (auto& connection : batch) Release(std::move(connection));
  }
}
