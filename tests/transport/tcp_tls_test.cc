// The transport's TLS port in this process: payloads of every size, sent
// back to back, come back whole through TLS (records read ahead of the
// socket are not left waiting); the identity the service made is kept and
// used again, and a broken one, or a missing crypto module, stops the
// service with a reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/crypto_module.h"
#include "station/station_client.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_environment.h"
#include "tests/transport/service_fixture.h"
#include "transport/limits.h"
#include "transport/tcp_transport.h"
#include "transport/tls_channel.h"
#include "transport/tls_identity.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests store the result of Make in the transport member before any station connects, because Echo
// replies through that member and Secured waits on it. Members are destroyed in reverse order, so
// the transport is gone before its state folder is.
class TlsTransportTest : public ::testing::Test {
 protected:
  // Send takes ownership of what it is given, while the stream is only lent to the callback, hence
  // the copy. Replies are addressed by name, so a sender that has not identified itself gets none.
  static int Echo(void* self, CMemFile& stream, Connection* sender) {
    auto* test = static_cast<TlsTransportTest*>(self);
    auto copy = std::make_unique<CMemFile>(1024);
    copy->Write(stream.GetBuffer(), static_cast<size_t>(stream.GetLength()));
    if (sender != nullptr && !sender->GetName().empty()) {
      test->transport->Send(sender->GetName(), std::move(copy));
    }
    return 0;
  }
  std::unique_ptr<TcpTransport> Make(const std::string& extra = "") {
    TransportLimits limits;
    // The folder belongs to the fixture, not to the transport, so a second Make in the same test
    // finds the identity the first one left.
    limits.tlsStateFolder = state_ / "private";
    // Each call picks a new port and overwrites the old number; Secured therefore reaches the
    // transport made last.
    tlsPort_ = FreePort();
    std::string connection =
        "DEVICE=TCP/IP;PORT=0;TLS=" + std::to_string(tlsPort_) + ";TIMEOUT=5;" + extra;
    // Widening character by character is right for ASCII only, so extra has to be plain ASCII.
    auto made = std::make_unique<TcpTransport>(
        1, std::u16string(connection.begin(), connection.end()), limits);
    // Set before Start, so no message can arrive while there is no receiver.
    made->SetReceiveCallback(this, &TlsTransportTest::Echo);
    made->Start();
    return made;
  }
  // The name is sent only after the TLS handshake, and so travels encrypted. The wait at the end
  // matters because the transport handles the name on its own time, and Echo is silent until it
  // has.
  std::unique_ptr<StationClient> Secured(std::u16string_view name) {
    auto client = std::make_unique<StationClient>();
    std::string error;
    auto context = TlsContext::ForClient("", error);
    EXPECT_TRUE(client->Connect(SockAddr(kLoopbackAddress, tlsPort_), 5));
    EXPECT_TRUE(client->StartTls(context, "127.0.0.1")) << client->TlsError();
    EXPECT_TRUE(client->Identify(name));
    EXPECT_TRUE(WaitUntil([&] { return transport->HasClient(name); }));
    return client;
  }

  TempDir state_;
  uint16_t tlsPort_ = 0;
  std::unique_ptr<TcpTransport> transport;
};

TEST_F(TlsTransportTest, PayloadsOfEverySizeSentBackToBackComeBackWhole) {
  transport = Make();
  ASSERT_TRUE(transport->Status().serving) << DescribeServingStatus(transport->Status());
  auto station = Secured(u"ECHO");
  ASSERT_TRUE(station->IsTls());
  // 16384 bytes is the most a TLS record carries, so its neighbours test the step from one record
  // to two. The frame header takes 12 bytes, so 32756 makes a frame of exactly 32768 bytes and
  // 32757 one more. The small sizes at the end follow directly behind a frame of many records.
  const size_t sizes[] = {
      1, 2, 11, 12, 13, 16383, 16384, 16385, 32756, 32757, 65536, 3 * 1024 * 1024 + 5, 7, 1};
  std::vector<Bytes> sent;
  for (size_t size : sizes) {
    Bytes payload(size);
    // Neighbouring bytes differ by 32 or 33 modulo 256, so a lost or doubled byte shows: a payload
    // of 13 bytes begins 3, 36, 68.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>((i * 131 + size) >> 2);
    ASSERT_TRUE(station->SendPayload(payload)) << size;
    sent.push_back(std::move(payload));
  }
  for (const Bytes& payload : sent) {
    auto back = station->ReceivePayload(20000);
    ASSERT_NE(back, nullptr) << payload.size();
    // Must stop the test on a mismatch, as the comparison below reads payload.size() bytes from
    // the received buffer.
    ASSERT_EQ(back->GetLength(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back->GetBuffer())) << payload.size();
  }
}

TEST_F(TlsTransportTest, TheMadeIdentityIsKeptAndABrokenOneStopsTheService) {
  transport = Make();
  ASSERT_TRUE(transport->Status().serving);
  const std::string fingerprint = transport->TlsFingerprint();
  EXPECT_EQ(fingerprint, PemFingerprint(FileText(state_ / "private/tls-certificate.pem")));
  EXPECT_NE(transport->Status().where.find(fingerprint), std::string::npos);
  EXPECT_EQ(Secured(u"FIRST")->PeerFingerprint(), fingerprint);
  // Without this reset the assignment below would start the new transport first and destroy the
  // old one afterwards, with both using the same folder for a while.
  transport.reset();

  transport = Make();
  EXPECT_EQ(transport->TlsFingerprint(), fingerprint);  // not made again
  transport.reset();

  // The temporary stream closes at the end of the statement, so the damaged text is on disk before
  // Make reads it.
  std::ofstream(state_ / "private/tls-certificate.pem") << "not a certificate\n";
  transport = Make();
  ServingStatus status = transport->Status();
  EXPECT_FALSE(status.serving);
  EXPECT_NE(status.detail.find("certificate cannot be read"), std::string::npos) << status.detail;
}

// A broken installation: without the crypto module the TLS port stays
// closed and the status says why, without blaming the certificate.
TEST_F(TlsTransportTest, WithoutTheCryptoModuleTheTlsPortStaysClosedAndSaysWhy) {
  // The choice of module outlives the transport, so it is undone in a destructor, which also runs
  // when a test leaves early.
  struct Restore {
    ~Restore() { UseBuiltCryptoModule(); }
  } restore;
  platform::UseCryptoModuleFile(state_.path() + "/missing/libtransport-service-crypto.so");
  transport = Make();
  ServingStatus status = transport->Status();
  EXPECT_FALSE(status.serving);
  EXPECT_NE(status.detail.find("the crypto module cannot be loaded"), std::string::npos)
      << status.detail;
  EXPECT_EQ(status.detail.find("certificate"), std::string::npos) << status.detail;
  EXPECT_EQ(transport->TlsListeningPort(), 0);
  // The failed start leaves no key behind.
  EXPECT_FALSE(std::filesystem::exists(state_ / "private/tls-key.pem"));
}

TEST_F(TlsTransportTest, WithoutThePlainPortOnlyTheTlsPortListens) {
  transport = Make("PLAIN=0;");
  ASSERT_TRUE(transport->Status().serving);
  EXPECT_EQ(transport->ListeningPort(), 0);
  EXPECT_EQ(transport->TlsListeningPort(), tlsPort_);
  // Searching backwards from position 0 can match only at the start, so the text must begin with
  // the TLS port.
  EXPECT_EQ(transport->Status().where.rfind("TLS port " + std::to_string(tlsPort_), 0), 0u)
      << transport->Status().where;
}

}  // namespace
