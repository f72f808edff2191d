// The TLS port through the real programs on loopback: the service makes its
// own key and certificate, a station pins it on first use and refuses a
// changed one, a plant CA's certificate passes --cacert, push, pull and the
// log service work inside TLS, the legacy port can be turned off, and a
// handshake that never comes costs no more than an unnamed connection.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "station/panel_trust.h"
#include "station/station_client.h"
#include "tests/station/station_system_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

// Starts the service with a plain and a TLS port and runs the station program against both,
// comparing what it prints and stores with fingerprints computed here through OpenSSL. TlsPanel
// picks the ports, writes the connection line and counts as ready when its TLS port accepts.
// StationTlsTest gives each test a configuration folder of its own, so pins and panel entries
// start out empty. PlantCa makes certificates for the tests that do not use the service's own. The
// tests open a StationClient only for bare connections and exchange no objects themselves, so
// there are no classes to register.
void RegisterClassesForTests() {}

namespace {

// The SHA-256 of a certificate's DER bytes as `openssl x509 -fingerprint
// -sha256` prints it, with the "SHA256:" the station writes before it.
std::string FingerprintOf(X509* certificate) {
  // Starting from null makes i2d_X509 allocate the buffer itself; it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string text = "SHA256";
  // Each byte adds a colon and two hex digits, so the first colon also completes the prefix: bytes
  // 0A FF give "SHA256:0A:FF". The four characters of pair are those three and the terminating
  // zero.
  for (unsigned int i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

// Returns an empty string when the file is missing or holds no certificate. An empty string is
// found in any text, so a search for the result proves something only if it is not empty.
std::string FingerprintOfFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  std::string fingerprint = certificate != nullptr ? FingerprintOf(certificate) : "";
  // X509_free accepts null, so the failed read needs no branch of its own.
  X509_free(certificate);
  return fingerprint;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void Extend(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The extension values come as complete text, so no configuration database is needed to look
  // names up.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Position -1 appends. The certificate takes a copy, so the extension made here is still ours to
  // free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for key, signed by issuerKey (itself when issuer is null).
Certificate MakeCertificate(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                            const char* altName) {
  Certificate c(X509_new(), X509_free);
  // Versions count from zero: 2 means X.509 version 3, the one that can carry extensions.
  X509_set_version(c.get(), 2);
  // Shared by all calls, so each certificate of a test run gets a number of its own, as
  // certificates of one issuer must; the first gets 2.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
  // Valid from an hour ago to an hour ahead, so the start of validity does not coincide with the
  // moment of the test.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // The subject has to be set before this line: a self-signed certificate takes its own subject as
  // the issuer name.
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer != nullptr ? issuer : c.get()));
  X509_set_pubkey(c.get(), key);
  X509* signer = issuer != nullptr ? issuer : c.get();
  // Without an issuer it becomes a CA that may sign others. With one it becomes an end
  // certificate, and only then is altName used; the CA calls pass null for it.
  if (issuer == nullptr) {
    Extend(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    Extend(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    Extend(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    Extend(c.get(), signer, NID_subject_alt_name, altName);
  }
  // Signing comes last because the signature covers every field and extension set before; a later
  // change would make it invalid.
  X509_sign(c.get(), issuerKey, EVP_sha256());
  return c;
}

void WritePem(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_X509(file, certificate);
  std::fclose(file);
}

// No cipher and no passphrase: the key is written unencrypted, so the service can load it without
// anyone typing.
void WritePem(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

// A plant CA and a panel certificate it signed for 127.0.0.1.
struct PlantCa {
  // Declared first because the file names below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir;
  std::string caFile = dir / "ca.pem";
  std::string certificateFile = dir / "panel.pem";
  std::string keyFile = dir / "panel-key.pem";
  std::string otherCaFile = dir / "other-ca.pem";

  // The CA signs itself and the panel's certificate. The second CA has signed nothing the panel
  // uses, so a check against it has to fail. The panel's private key is the only one written,
  // since the CA keys are not needed after signing.
  PlantCa() {
    Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Certificate ca = MakeCertificate("Plant CA", caKey.get(), nullptr, caKey.get(), nullptr);
    Key panelKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Certificate panel =
        MakeCertificate("panel7", panelKey.get(), ca.get(), caKey.get(), "IP:127.0.0.1");
    Key otherKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Certificate other =
        MakeCertificate("Other CA", otherKey.get(), nullptr, otherKey.get(), nullptr);
    WritePem(caFile, ca.get());
    WritePem(certificateFile, panel.get());
    WritePem(keyFile, panelKey.get());
    WritePem(otherCaFile, other.get());
  }
};

// The caller's extra settings bring their own semicolon: ports 5000 and 5001 with "PLAIN=0;" give
// "DEVICE=TCP/IP;PORT=5000;TLS=5001;PLAIN=0;".
std::string Connection(uint16_t port, uint16_t tlsPort, const std::string& extra) {
  return "DEVICE=TCP/IP;PORT=" + std::to_string(port) + ";TLS=" + std::to_string(tlsPort) + ";" +
         extra;
}

// The first port is chosen but not yet in use, so FreePort may offer it again; asks until the
// answer differs.
uint16_t OtherFreePort(uint16_t taken) {
  for (;;) {
    uint16_t port = FreePort();
    if (port != taken) return port;
  }
}

// The service with a TLS port beside the legacy one, in its own device root.
class TlsPanel : public PanelProcess {
 public:
  // The public constructor settles the plain port and hands both on to the private one, because
  // the base class needs the finished connection line before any member exists.
  explicit TlsPanel(const std::string& profile = "", const std::string& extra = "",
                    uint16_t port = FreePort())
      : TlsPanel(profile, extra, port, OtherFreePort(port)) {}
  // The folder lies beside the device root, not in it, so it is removed separately. The error code
  // keeps a failed removal from throwing in a destructor.
  ~TlsPanel() {
    std::error_code ignored;
    std::filesystem::remove_all(StateFolder(), ignored);
  }

  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tlsPort_; }
  // False when the service did not start or its TLS port accepted no connection in time; the tests
  // stop there.
  bool Ready() const { return ready_; }
  // Where the service keeps the identity it made: beside the device root.
  std::string StateFolder() const { return Root().path() + "-private"; }
  // Tests replace single values by position: 1 is the host, 3 the port, 5 the time-out. New
  // options belong behind these six.
  std::vector<std::string> Args(uint16_t port, std::vector<std::string> args) const {
    std::vector<std::string> all = {"--host",    "127.0.0.1", "--port", std::to_string(port),
                                    "--timeout", "5"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // The service says what it serves once it listens: a moment after the port accepts.
  bool StderrSays(const std::string& text) const {
    return WaitUntil([&] { return File("service-stderr.txt").find(text) != std::string::npos; });
  }
  std::vector<std::string> TlsArgs(std::vector<std::string> args) const {
    // Goes in front of the command but behind the connection options that Args adds, so the
    // positions above hold here as well.
    args.insert(args.begin(), "--tls");
    return Args(tlsPort_, args);
  }

 private:
  // The caller's profile text follows the CONFIG line directly, so its entries fall into the
  // SYS_REMOTE section unless it opens another one.
  TlsPanel(const std::string& profile, const std::string& extra, uint16_t port, uint16_t tlsPort)
      : PanelProcess(Connection(port, tlsPort, extra),
                     "[SYS_REMOTE]\nCONFIG=DEVICE=TCP/IP;\n" + profile),
        port_(port),
        tlsPort_(tlsPort) {
    // Without a running service the wait for the port could only run into its time limit.
    if (!Started()) return;
    // Each try uses a new client that connects and goes away again. It begins no handshake, so
    // this proves an open port and not yet a working TLS service.
    ready_ = WaitUntil([&] {
      StationClient probe;
      return probe.Connect(u"127.0.0.1", tlsPort_, 1);
    });
  }

  uint16_t port_;
  uint16_t tlsPort_;
  bool ready_ = false;
};

class StationTlsTest : public ::testing::Test {
 protected:
  // The station looks for its configuration below XDG_CONFIG_HOME. Pointing that at a temporary
  // folder keeps the tests away from the pins and panels of the user who runs them.
  StationRun Station(const std::vector<std::string>& args, const std::string& input = "") {
    return RunStation(args, {"XDG_CONFIG_HOME=" + config_.path()}, input);
  }
  std::string KnownPanels() const { return FileText(config_ / "station/known_panels"); }

  TempDir config_;
};

// The text of every log file of the panel.
std::string LogTexts(const TlsPanel& panel) {
  std::string all;
  // With an error code a missing LOG folder gives an empty loop instead of an exception, so the
  // function can be polled before the first log file exists.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(panel.Root() / "LOG", ignored)) {
    all += FileText(entry.path().string());
  }
  return all;
}

TEST_F(StationTlsTest, FirstLinkPinsTheServiceMadeCertificateAndLaterLinksCheckIt) {
  TlsPanel panel("Modul4=3\n");
  ASSERT_TRUE(panel.Ready());
  const std::string certificateFile = panel.StateFolder() + "/tls-certificate.pem";
  const std::string keyFile = panel.StateFolder() + "/tls-key.pem";
  const std::string fingerprint = FingerprintOfFile(certificateFile);
  // Six characters for "SHA256" and three for each of 32 bytes, 102 in all. An empty fingerprint
  // has to fail here, because the searches below would find it everywhere.
  ASSERT_EQ(fingerprint.size(), 6u + 32 * 3) << fingerprint;
  struct stat st {};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  // The mask drops the file type bits. The private key is readable and writable by its owner
  // alone, and the folder below is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(panel.StateFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(panel.StderrSays(fingerprint)) << panel.File("service-stderr.txt");
  EXPECT_TRUE(WaitUntil([&] { return LogTexts(panel).find(fingerprint) != std::string::npos; }))
      << LogTexts(panel);

  StationRun first = Station(panel.TlsArgs({"info", "--json"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("\"version\""), std::string::npos) << first.out;
  // The new fingerprint is announced on stderr, so the JSON on stdout stays parseable.
  EXPECT_NE(first.err.find(fingerprint), std::string::npos) << first.err;
  const std::string entry = "127.0.0.1:" + std::to_string(panel.TlsPort()) + " " + fingerprint;
  // Pins are kept by host and port together, so two services on one machine have separate entries.
  EXPECT_EQ(KnownPanels(), entry + "\n");

  StationRun second = Station(panel.TlsArgs({"info"}));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  // A certificate that matches its pin is no news: silence on stderr, and the file stays as it
  // was.
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(KnownPanels(), entry + "\n");

  // The legacy port serves plain stations as before, beside the TLS port.
  StationRun plain = Station(panel.Args(panel.Port(), {"info"}));
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  // Neither speaks the other's language.
  EXPECT_EQ(Station(panel.Args(panel.TlsPort(), {"info"})).exitCode, 1);
  std::vector<std::string> toPlain = panel.Args(panel.Port(), {"--tls", "info"});
  // Position 5 is the value of the time-out; one second instead of five keeps the failing
  // handshake short.
  toPlain[5] = "1";  // the legacy port waits for a frame: the handshake times out
  StationRun tlsToPlain = Station(toPlain);
  // A handshake that fails counts as no connection, code 1, and the message points to the TLS port
  // as the likely mistake.
  EXPECT_EQ(tlsToPlain.exitCode, 1);
  EXPECT_NE(tlsToPlain.err.find("TLS port"), std::string::npos) << tlsToPlain.err;
}

TEST_F(StationTlsTest, AChangedCertificateIsRefusedLoudly) {
  TlsPanel panel;
  ASSERT_TRUE(panel.Ready());
  const std::string hostPort = "127.0.0.1:" + std::to_string(panel.TlsPort());
  // A well-formed pin of 32 bytes for this very host and port that does not belong to the panel's
  // certificate. The comment line is there to show later that the file was not rewritten.
  const std::string stored =
      "# pinned last year\n" + hostPort +
      " SHA256:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:"
      "AA:BB:CC:DD:EE:FF\n";
  std::filesystem::create_directories(config_ / "station");
  std::ofstream(config_ / "station/known_panels", std::ios::binary) << stored;

  StationRun run = Station(panel.TlsArgs({"info"}));
  // Code 5 sets a certificate problem apart from a refused password (4) and a failed connection
  // (1).
  EXPECT_EQ(run.exitCode, 5) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("CERTIFICATE HAS CHANGED"), std::string::npos) << run.err;
  // The message names the certificate actually presented, so the user can compare it with the
  // panel's own statement.
  EXPECT_NE(run.err.find(FingerprintOfFile(panel.StateFolder() + "/tls-certificate.pem")),
            std::string::npos)
      << run.err;
  // The old pin must stay. Replacing it here would let the next call through without a question.
  EXPECT_EQ(KnownPanels(), stored);
}

TEST_F(StationTlsTest, APlantCaCertificatePassesCacertAndAnotherCaRefusesIt) {
  // Made before the panel, because the service reads the files when it starts, and destroyed after
  // it, since local objects go in reverse order.
  PlantCa ca;
  TlsPanel panel("TLSCertificate=" + ca.certificateFile + "\nTLSKey=" + ca.keyFile + "\n");
  ASSERT_TRUE(panel.Ready());
  EXPECT_TRUE(panel.StderrSays(FingerprintOfFile(ca.certificateFile)))
      << panel.File("service-stderr.txt");
  // With a certificate from the profile the service makes no identity of its own, so the folder
  // does not even come into being.
  EXPECT_FALSE(std::filesystem::exists(panel.StateFolder()));

  StationRun verified = Station(panel.TlsArgs({"--cacert", ca.caFile, "info"}));
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  // A certificate verified through a CA is not pinned; the file of known panels is not created.
  EXPECT_FALSE(std::filesystem::exists(config_ / "station/known_panels"));

  StationRun other = Station(panel.TlsArgs({"--cacert", ca.otherCaFile, "info"}));
  EXPECT_EQ(other.exitCode, 5) << other.err;
  EXPECT_NE(other.err.find("certificate"), std::string::npos) << other.err;
  // A CA file that cannot be read is a mistake in the command line, code 2, not a certificate
  // refusal.
  StationRun missing = Station(panel.TlsArgs({"--cacert", ca.dir / "missing.pem", "info"}));
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("missing.pem"), std::string::npos) << missing.err;
  // The certificate names 127.0.0.1, not this name for the same machine.
  std::vector<std::string> byName = panel.TlsArgs({"--cacert", ca.caFile, "info"});
  // Position 1 is the host. The connection reaches the same service and the CA is the right one,
  // so only the name check can refuse it.
  byName[1] = "localhost";
  StationRun named = Station(byName);
  EXPECT_EQ(named.exitCode, 5) << named.err;
  EXPECT_NE(named.err.find("hostname mismatch"), std::string::npos) << named.err;
}

TEST_F(StationTlsTest, PushPullAndTheLogServiceWorkInsideTls) {
  TlsPanel panel;
  ASSERT_TRUE(panel.Ready());
  TempDir local;
  std::filesystem::create_directories(local / "project/SUB");
  // 3145745 bytes: far more than one TLS record of at most 16 KiB can carry, and the odd 17 leaves
  // the last piece incomplete.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The low byte of i times 7919 divided by 8: i = 1 gives 989, byte DD. The pattern repeats after
  // 2048 bytes and holds every byte value eight times in each round, so any treatment of the data
  // as text would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(local / "project/PLANT.ZPP", std::ios::binary) << big;
  std::ofstream(local / "project/SUB/fb.dat", std::ios::binary) << "fb";

  StationRun push = Station(panel.TlsArgs({"push", local / "project", "\\Prj"}));
  ASSERT_EQ(push.exitCode, 0) << push.err;
  // Checks the file in the device root itself; comparing only after the pull could miss two errors
  // that cancel out.
  EXPECT_EQ(panel.File("Prj/PLANT.ZPP"), big);
  StationRun pull = Station(panel.TlsArgs({"pull", "\\Prj", local / "back"}));
  ASSERT_EQ(pull.exitCode, 0) << pull.err;
  EXPECT_EQ(FileText(local / "back/PLANT.ZPP"), big);
  EXPECT_EQ(FileText(local / "back/SUB/fb.dat"), "fb");

  StationRun sent = Station(panel.TlsArgs({"logs", "send", "--client", "plant"}), "through tls\n");
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  StationRun tail;
  // The line may reach the log after the sending command has ended, so tail is repeated. Its last
  // run is kept outside the lambda for the failure message.
  EXPECT_TRUE(WaitUntil([&] {
    tail = Station(panel.TlsArgs({"logs", "tail", "-n", "1"}));
    return tail.out.find("through tls") != std::string::npos;
  })) << tail.out
      << tail.err;
}

TEST_F(StationTlsTest, WithThePlainPortOffOnlyTlsStationsAreServed) {
  // The connection line still names a plain port; PLAIN=0 keeps the service from opening it.
  TlsPanel panel("", "PLAIN=0;");
  ASSERT_TRUE(panel.Ready());
  EXPECT_TRUE(panel.StderrSays("serving stations on TLS port")) << panel.File("service-stderr.txt");
  StationRun plain = Station(panel.Args(panel.Port(), {"info"}));
  EXPECT_EQ(plain.exitCode, 1);
  // Nothing listens there, so the system refuses the connection at once and the station does not
  // wait for its time-out.
  EXPECT_NE(plain.err.find("refused"), std::string::npos) << plain.err;
  StationRun tls = Station(panel.TlsArgs({"info"}));
  EXPECT_EQ(tls.exitCode, 0) << tls.err;
}

TEST_F(StationTlsTest, SilentHandshakesCountAsUnnamedConnectionsAndEndWithTheTimeOut) {
  TlsPanel panel("TCPMaxUnidentified=2\n", "TIMEOUT=2;");
  ASSERT_TRUE(panel.Ready());
  // Sockets that never begin the handshake.
  std::vector<std::unique_ptr<StationClient>> silent;
  // One more than the two unnamed connections the profile allows: the first two fill the places,
  // and the third pushes out number 0.
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<StationClient>());
    ASSERT_TRUE(silent.back()->Connect(u"127.0.0.1", panel.TlsPort(), 2));
  }
  // The last begins a handshake record and stops: half open.
  const uint8_t recordStart[] = {0x16, 0x03, 0x01, 0x00};
  // A TLS record header has five bytes. With four the service cannot even learn the record's
  // length and has to wait for more.
  ASSERT_TRUE(silent[2]->SendRaw(recordStart));
  // Reads for up to 50 ms before asking, to give the client a chance to notice that the other side
  // has closed.
  auto closed = [](StationClient& c) {
    c.ReceivePayload(50);
    return c.PeerClosed();
  };
  // The third took the place of the oldest.
  EXPECT_TRUE(WaitUntil([&] { return closed(*silent[0]); }));
  // A station is served while they wait: it takes the place of another.
  StationRun run = Station(panel.TlsArgs({"info"}));
  // The station's own connection is unnamed at first too and needs one of the two places, so
  // waiting sockets must not be able to lock it out.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The half-open one ends with the time-out, not hours later.
  EXPECT_TRUE(WaitUntil([&] { return closed(*silent[2]); }));
}

TEST_F(StationTlsTest, APanelOfTheConfigurationTurnsTlsOn) {
  TlsPanel panel;
  ASSERT_TRUE(panel.Ready());
  std::filesystem::create_directories(config_ / "station");
  const std::string host = "127.0.0.1:" + std::to_string(panel.TlsPort());
  // Written after the panel has started, because the port is known only then. Both entries lead to
  // the same service and differ in the tls value.
  std::ofstream(config_ / "station/config")
      << "[panel line7]\nhost = " << host << "\ntls = yes\n[panel line8]\nhost = " << host
      << "\ntls = maybe\n";
  // Neither host nor --tls is given, so address and encryption can come only from the
  // configuration entry.
  StationRun run = Station({"-P", "line7", "info"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The pin is filed under the same host and port text that the configuration holds.
  EXPECT_EQ(KnownFingerprint(KnownPanels(), host),
            FingerprintOfFile(panel.StateFolder() + "/tls-certificate.pem"));
  StationRun bad = Station({"-P", "line8", "info"});
  // An unclear tls value is a usage error. Falling back to a plain connection would send
  // unencrypted what the user may have meant to protect.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("tls \"maybe\""), std::string::npos) << bad.err;
}

TEST(KnownPanelsText, FindsAndSetsOneLinePerPanel) {
  // Holds the awkward cases: a comment that contains an entry, an empty line, several blanks,
  // trailing blanks before CR LF, a port that begins like another, and a line without a
  // fingerprint.
  const std::string text =
      "# comment 127.0.0.1:1102 SHA256:XX\n"
      "\n"
      "panel7:1102 SHA256:AA\n"
      "10.0.0.7:1102   SHA256:BB  \r\n"
      "10.0.0.7:11020 SHA256:CC\n"
      "broken-line-without-fingerprint\n";
  EXPECT_EQ(KnownFingerprint(text, "panel7:1102"), "SHA256:AA");
  // Blanks around the fingerprint and the CR are dropped. The port must match to its end, or 1102
  // and 11020 would be confused.
  EXPECT_EQ(KnownFingerprint(text, "10.0.0.7:1102"), "SHA256:BB");
  EXPECT_EQ(KnownFingerprint(text, "10.0.0.7:11020"), "SHA256:CC");
  EXPECT_EQ(KnownFingerprint(text, "127.0.0.1:1102"), "");  // only in a comment
  // A host without its port finds nothing, although two lines begin with it.
  EXPECT_EQ(KnownFingerprint(text, "10.0.0.7"), "");
  EXPECT_EQ(KnownFingerprint(text, "broken-line-without-fingerprint"), "");

  EXPECT_EQ(WithKnownPanel("", "a:1", "SHA256:01"), "a:1 SHA256:01\n");
  // The last line had no line end. One is added first, or the new entry would run into the old
  // one.
  EXPECT_EQ(WithKnownPanel("x:2 SHA256:02", "a:1", "SHA256:01"), "x:2 SHA256:02\na:1 SHA256:01\n");
  // The known panel gets its new fingerprint without a second line for it, and the comment and the
  // other entry survive.
  EXPECT_EQ(WithKnownPanel("# c\nx:2 SHA256:02\na:1 SHA256:FF\n", "a:1", "SHA256:01"),
            "# c\nx:2 SHA256:02\na:1 SHA256:01\n");
  // "a:1" is only the beginning of "a:11", so that line stays and a new one is added.
  EXPECT_EQ(WithKnownPanel("a:11 SHA256:05\n", "a:1", "SHA256:01"),
            "a:11 SHA256:05\na:1 SHA256:01\n");
}

}  // namespace
