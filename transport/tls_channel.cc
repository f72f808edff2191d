/*
 * Puts the context and the channel on top of the config and session objects that the crypto module
 * hands out. A context wraps one config; Accepting or Connecting asks that config for a session on
 * a socket and wraps it in a channel, which then goes through Handshake before Read and Write.
 * Handshake and Read pass one session call through and leave waiting to the caller, while Write
 * loops and waits on the socket itself.
 */
#include "transport/tls_channel.h"

#include "platform/crypto_module.h"
#include "platform/socket.h"
#include "transport/blocking_socket.h"

namespace {

// kFailed leaves the switch, so a value outside the enumerators also ends as a failure. Without a
// default label a compiler can warn when a new step is not handled here.
TlsChannel::Step StepOf(platform::TlsStep step) {
  switch (step) {
    case platform::TlsStep::kDone:
      return TlsChannel::Step::kDone;
    case platform::TlsStep::kWantRead:
      return TlsChannel::Step::kWantRead;
    case platform::TlsStep::kWantWrite:
      return TlsChannel::Step::kWantWrite;
    case platform::TlsStep::kFailed:
      break;
  }
  return TlsChannel::Step::kFailed;
}

}  // namespace

// --- TlsContext -------------------------------------------------------------------

TlsContext::TlsContext(std::unique_ptr<platform::TlsConfig> config) : config_(std::move(config)) {}

// Defined here because the header only forward-declares the config's type, and unique_ptr needs
// the complete type to delete it.
TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> TlsContext::ForServer(std::string_view certificatePem,
                                                  std::string_view keyPem, std::string& error) {
  const platform::CryptoModule* crypto = platform::CryptoModuleOrError(&error);
  if (crypto == nullptr) return nullptr;
  std::unique_ptr<platform::TlsConfig> config = crypto->ServerTls(certificatePem, keyPem, error);
  if (!config) return nullptr;
  // make_shared could not reach the private constructor, hence the plain new.
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(config)));
}

std::shared_ptr<TlsContext> TlsContext::ForClient(const std::string& caFile, std::string& error) {
  const platform::CryptoModule* crypto = platform::CryptoModuleOrError(&error);
  if (crypto == nullptr) return nullptr;
  std::unique_ptr<platform::TlsConfig> config = crypto->ClientTls(caFile, error);
  if (!config) return nullptr;
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(config)));
}

bool TlsContext::VerifiesPeer() const { return config_->VerifiesPeer(); }

// --- TlsChannel -------------------------------------------------------------------

TlsChannel::TlsChannel(std::shared_ptr<TlsContext> context,
                       std::unique_ptr<platform::TlsSession> session, int socket)
    : context_(std::move(context)), session_(std::move(session)), socket_(socket) {}

TlsChannel::~TlsChannel() = default;

std::unique_ptr<TlsChannel> TlsChannel::Accepting(const std::shared_ptr<TlsContext>& context,
                                                  int socket) {
  std::unique_ptr<platform::TlsSession> session = context->Config().Accept(socket);
  if (!session) return nullptr;
  // The channel takes its own share of the context, so the caller may drop its reference while the
  // channel lives.
  return std::unique_ptr<TlsChannel>(new TlsChannel(context, std::move(session), socket));
}

std::unique_ptr<TlsChannel> TlsChannel::Connecting(const std::shared_ptr<TlsContext>& context,
                                                   int socket, const std::string& host) {
  bool isAddress = platform::ParseIPv4(host).has_value();
  std::unique_ptr<platform::TlsSession> session =
      context->Config().Connect(socket, host, isAddress);
  if (!session) return nullptr;
  return std::unique_ptr<TlsChannel>(new TlsChannel(context, std::move(session), socket));
}

TlsChannel::Step TlsChannel::Handshake() { return StepOf(session_->Handshake()); }

long TlsChannel::Read(void* buffer, size_t size) { return session_->Read(buffer, size); }

bool TlsChannel::HasBuffered() const { return session_->HasBuffered(); }

void TlsChannel::Write(const void* data, size_t length, int timeoutSeconds) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // With length 10000 and a first step that writes 4096, the next call offers the remaining 5904.
  // A length of 0 returns without touching the session. After an exception part of the data may
  // already have been sent, and the count is lost.
  while (done < length) {
    size_t written = 0;
    platform::TlsStep step = session_->WriteSome(p + done, length - done, &written);
    if (step == platform::TlsStep::kDone) {
      done += written;
      continue;
    }
    if (step == platform::TlsStep::kFailed) {
      throw CBlockingSocketException(u"Send", platform::LastSocketError());
    }
    // The wait follows what the session asked for, since a TLS write can need incoming bytes
    // first. Waiting for writability then could return at once and make the loop spin. done is
    // unchanged, so the retry offers the same bytes.
    int ready =
        platform::WaitSocket(socket_, step == platform::TlsStep::kWantWrite, timeoutSeconds * 1000);
    if (ready < 0) throw CBlockingSocketException(u"Send", platform::LastSocketError());
    if (ready == 0) throw CBlockingSocketException(u"Send timeout", 0);
  }
}

std::string TlsChannel::PeerFingerprint() const { return session_->PeerFingerprint(); }

const std::string& TlsChannel::FailureText() const { return session_->FailureText(); }

bool TlsChannel::PeerRejected() const { return session_->PeerRejected(); }

std::string PemFingerprint(std::string_view certificatePem) {
  const platform::CryptoModule* crypto = platform::CryptoModuleOrError(nullptr);
  return crypto == nullptr ? std::string() : crypto->PemFingerprint(certificatePem);
}
