#include "sysdata/system_data_service.h"

#include <algorithm>

#include "cd_tools/backup_file.h"
#include "cd_tools/packet_list.h"
#include "cd_tools/profile.h"
#include "core/connection.h"
#include "core/logging.h"
#include "core/serialize.h"
#include "platform/clock.h"
#include "platform/devicefs.h"
#include "platform/diskfile.h"
#include "platform/host_services.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/window.h"
#include "sysdata/main_window.h"
#include "sysdata/runtime_control.h"
#include "sysdata/wipe_secret.h"

namespace {

// Profile reads of the kind-1 reply: up to 255 characters.
constexpr int kReplyTextChars = 256;
// A check that waits looks this often whether the host stops.
constexpr uint32_t kPauseSliceMs = 200;

void Log(std::u16string_view text) { LogText(kModuleTamrix, text); }

bool IsAlwaysServed(uint32_t kind) {
  return kind == kGetSystemInfo || kind == kIdentify || kind == kIdentifyEcho;
}

bool IsKnownKind(uint32_t kind) {
  // Number 11 lies inside the range but names no request.
  return kind >= kGetSystemInfo && kind <= kStartUpdater && kind != 11;
}

PasswordThrottle::Peer PeerOf(const Connection* sender) {
  return sender == nullptr ? PasswordThrottle::kSerialLine : sender->PeerAddress();
}

std::u16string Decimal(uint32_t n) { return platform::Utf8ToWide(std::to_string(n)); }

std::u16string DottedAddress(uint32_t address) {
  return Decimal(address >> 24) + u"." + Decimal((address >> 16) & 0xFF) + u"." +
         Decimal((address >> 8) & 0xFF) + u"." + Decimal(address & 0xFF);
}

uint64_t AvailableBytes(std::u16string_view directory) {
  // A folder whose free space cannot be found out is reported as having 0 bytes.
  return platform::BytesAvailable(directory).value_or(0);
}

std::u16string ProfileReplyText(std::u16string_view section, std::u16string_view key) {
  std::u16string text = ProfileGetText(section, key, u"", kReplyTextChars, kProfileFileName);
  return RepairUmlauts(text);
}

}  // namespace

SystemDataService::SystemDataService(ServiceHost* host) : ServiceBase(host, kSystemDataServiceId) {
  // The guard captures this object, so the destructor has to take it back from the host before the
  // object is gone.
  host->SetSettingsGuard([this](const Connection* sender) { return MayChange(sender); });
  std::lock_guard lock(passwordLock_);
  password_.Load();
  if (password_.IsEmpty()) {
    Log(u"Transport password not set (TRANSPASS KEY empty): every station may use every "
        u"request. Set one from a station (password change) or with transport-service "
        u"--set-password");
  }
}

SystemDataService::~SystemDataService() { host()->SetSettingsGuard(nullptr); }

int SystemDataService::OnServerMessage(CObject* object, bool*, Connection* sender) {
  auto* request = dynamic_cast<CD_CSysSystem_Data*>(object);
  // The cast gives null for an object of another class, so foreign messages and unknown kinds end
  // here, before any access check.
  if (request == nullptr || !IsKnownKind(request->Kind)) return 0;
  if (!MayUse(request->Kind, sender)) return 0;
  switch (request->Kind) {
    case kGetSystemInfo:
      return OnGetSystemInfo(*request, sender);
    case kStartRuntime:
      return OnStartRuntime(*request);
    case kStopRuntime:
      return OnStopRuntime(*request);
    case kSendRuntimeString:
      return OnSendRuntimeString(*request);
    case kReadFiles:
      return OnReadFiles(*request);
    case kWriteProfile:
      return OnWriteProfile(*request);
    case kIdentify:
    case kIdentifyEcho:
      return OnIdentify(*request);
    case kCompareFiles:
      return OnCompareFiles(*request);
    case kStoreFiles:
      return OnStoreFiles(*request);
    case kGetPlatformInfo:
      return OnGetPlatformInfo(*request);
    case kStartUpdater:
      return OnStartUpdater();
    default:
      return 0;
  }
}

bool SystemDataService::MayUse(uint32_t kind, const Connection* sender) {
  return IsAlwaysServed(kind) || MayChange(sender);
}

// Takes passwordLock_, which is not recursive, so it must not be called with that lock held. The
// password is judged as it stands in memory; reloading it from the profile is left to
// CheckPassword.
bool SystemDataService::MayChange(const Connection* sender) {
  {
    std::lock_guard lock(passwordLock_);
    if (password_.IsEmpty()) return true;
  }
  // Asked after the block has released passwordLock_, so the two locks are not held together.
  return access_.HasPassed(sender);
}

// The request's Station is the address. The reply's own Station field stays empty unless the
// handler fills it.
int SystemDataService::Reply(const CD_CSysSystem_Data& request, CD_CSysSystem_Data& reply) {
  reply.Kind = request.Kind;
  return host()->SendObject(request.Station, kSystemDataServiceId, &reply);
}

std::optional<bool> SystemDataService::CheckPassword(CD_CSysSystem_Data& request,
                                                     const Connection* sender) {
  if (request.Number1 == 0 && request.Number2 == 0) return true;
  const PasswordThrottle::Peer peer = PeerOf(sender);
  // No password ever equals a set KEY when empty, so trying none guesses
  // nothing: stations ask so whether a panel wants one. A panel without a
  // password has nothing to guess: a station that offers one to it (one
  // password for a whole fleet) is never slowed.
  const bool guess =
      !(request.Number1 != 0 ? request.Text5 : request.Text6).empty() && HasPassword();
  if (guess) {
    uint32_t wait = throttle_.Admit(peer);
    if (wait > 0 && !PauseUnlessStopping(wait)) {
      throttle_.Abandoned(peer);
      WipeSecret(request.Text5);
      WipeSecret(request.Text6);
      return std::nullopt;
    }
  }
  bool matched = false;
  bool passed = CheckAndSave(request, matched);
  WipeSecret(request.Text5);
  WipeSecret(request.Text6);
  if (matched) {
    uint32_t ended = throttle_.Passed(peer);
    if (ended > 0) LogAttempt(sender, peer, true, ended);
  } else if (guess) {
    LogAttempt(sender, peer, false, throttle_.Failed(peer));
  }
  if (passed) access_.MarkPassed(sender);
  return passed;
}

bool SystemDataService::HasPassword() {
  std::lock_guard lock(passwordLock_);
  password_.Load();
  return !password_.IsEmpty();
}

bool SystemDataService::CheckAndSave(const CD_CSysSystem_Data& request, bool& matched) {
  std::lock_guard lock(passwordLock_);
  password_.Load();
  matched = password_.Matches(request.Number1 != 0 ? request.Text5 : request.Text6);
  bool passed = matched;
  if (passed && request.Number1 != 0) {
    passed = password_.SetAndSave(request.Text6);
    if (!passed) password_.Load();  // the profile did not take it: keep what it holds
    Log(passed ? u"Transport password changed" : u"Transport password could not be saved");
  } else if (passed && !password_.IsEmpty() && !password_.HasCurrentDigest()) {
    password_.RenewDigest(request.Text6);
  }
  return passed;
}

bool SystemDataService::PauseUnlessStopping(uint32_t ms) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (host()->IsStopping()) return false;
    uint32_t waited = platform::TickCount() - start;
    if (waited >= ms) return true;
    platform::Sleep(std::min(ms - waited, kPauseSliceMs));
  }
}

void SystemDataService::LogAttempt(const Connection* sender, PasswordThrottle::Peer peer,
                                   bool matched, uint32_t wrongInARow) {
  std::u16string from =
      sender == nullptr ? u"the serial line" : DottedAddress(sender->PeerAddress());
  if (matched) {
    Log(u"Transport password accepted from " + from + u" after " + Decimal(wrongInARow) +
        u" wrong in a row");
    return;
  }
  std::u16string text = u"Transport password refused from " + from + u": " + Decimal(wrongInARow) +
                        u" wrong in a row";
  uint32_t next = throttle_.NextDelayMs(peer);
  if (next > 0) text += u"; its next check waits " + Decimal((next + 999) / 1000) + u" s";
  Log(text);
}

int SystemDataService::OnGetSystemInfo(CD_CSysSystem_Data& request, const Connection* sender) {
  CD_CSysSystem_Data reply;
  std::optional<bool> passed = CheckPassword(request, sender);
  if (!passed) return 0;
  reply.Text6 = *passed ? u"TRUE" : u"FALSE";
  reply.Status = IsRuntimeRunning() ? 1 : 2;
  reply.MemoryStatus = platform::MemoryStatus();
  reply.Text1 = ProfileReplyText(u"DEFAULT", u"DEFANWENDUNG30");
  reply.Text2 = ProfileReplyText(u"PATH", u"VBF30");
  reply.Text3 = ShortSystemText();
  reply.Text4 = platform::LocalHostName();
  const std::u16string& appDir = platform::ApplicationDirectory();
  reply.Text5 = appDir;
  reply.Number1 = kProductVersion;
  reply.Number3 = platform::OsVersion().platformId;
  reply.Names.Add(appDir);
  reply.Values.Add(static_cast<uint32_t>(AvailableBytes(appDir) / 1048576));
  reply.Names.Add(u"MAJOR");
  reply.Values.Add(6);
  reply.Names.Add(u"MINOR");
  reply.Values.Add(22);
  reply.Names.Add(u"SPACK");
  reply.Values.Add(1);
  return Reply(request, reply);
}

int SystemDataService::OnStartRuntime(CD_CSysSystem_Data& request) {
  RuntimeStartResult started = StartRuntime();
  CD_CSysSystem_Data reply;
  reply.Status = started.status;
  reply.Text3 = started.programPath;
  // The error code is passed on only for status 2, a failed start; a runtime started or already
  // running gives 0.
  reply.Number3 = started.status == 2 ? static_cast<uint32_t>(started.error) : 0;
  return Reply(request, reply);
}

int SystemDataService::OnStopRuntime(CD_CSysSystem_Data& request) {
  CD_CSysSystem_Data reply;
  // Status 2 means that a runtime window was asked to close, 0 that none was found.
  reply.Status = StopRuntime(request.Number1, request.Text1) ? 2 : 0;
  return Reply(request, reply);
}

int SystemDataService::OnSendRuntimeString(CD_CSysSystem_Data& request) {
  CD_CSysSystem_Data reply;
  // On failure the reply still goes out, with Status 0 and an empty Text1.
  if (PassRuntimeString(request.Text1)) {
    reply.Status = 1;
    reply.Text1 = request.Text1;
  }
  return Reply(request, reply);
}

int SystemDataService::OnReadFiles(CD_CSysSystem_Data& request) {
  CD_CSysSystem_Data reply;
  reply.Station = stationName();
  for (CObject* object : request.Objects) {
    auto* descriptor = dynamic_cast<CD_CBackupFile*>(object);
    if (descriptor == nullptr) continue;
    // Files found for each descriptor are added to the reply's list, which owns the packets, so
    // they go when the reply does. A request that yields no files is still answered, with an empty
    // list.
    CollectFiles(descriptor->sourcePath, descriptor->targetPath, reply.Objects, true,
                 descriptor->action, descriptor->arguments, u"*.*", false);
  }
  return Reply(request, reply);
}

int SystemDataService::OnWriteProfile(CD_CSysSystem_Data& request) {
  RepairUmlauts(request.Text1);
  RepairUmlauts(request.Text2);
  std::u16string file = kProfileFileName;
  // Text4 is put directly before the file name and no separator is added.
  if (request.Number1 != 0) file = request.Text4 + file;
  // With this word in Text1, Text2 holds section, key and value parted by "$": "PATH$EXE$\Storage"
  // writes "\Storage" to "PATH"/"EXE". A further "$" stays in the value. With a single "$" the key
  // is empty, and with none the whole text is the value.
  if (request.Text1 == u"EXTRADIENST") {
    std::u16string_view rest = request.Text2;
    size_t first = rest.find(u'$');
    std::u16string_view section =
        first == rest.npos ? std::u16string_view() : rest.substr(0, first);
    rest = first == rest.npos ? rest : rest.substr(first + 1);
    size_t second = rest.find(u'$');
    std::u16string_view key = second == rest.npos ? std::u16string_view() : rest.substr(0, second);
    std::u16string_view value = second == rest.npos ? rest : rest.substr(second + 1);
    ProfileWriteString(section, key, value, file);
  } else {
    ProfileWriteString(u"DEFAULT", u"DEFANWENDUNG30", request.Text1, file);
    ProfileWriteString(u"PATH", u"VBF30", request.Text2, file);
  }
  CD_CSysSystem_Data reply;
  // The texts go back as repaired above, so they can differ from those the station sent.
  reply.Text1 = request.Text1;
  reply.Text2 = request.Text2;
  return Reply(request, reply);
}

// Serves both identify kinds; Reply copies the kind, so each is answered under its own number.
int SystemDataService::OnIdentify(CD_CSysSystem_Data& request) {
  CD_CSysSystem_Data reply;
  reply.Station = stationName();
  return Reply(request, reply);
}

int SystemDataService::OnCompareFiles(CD_CSysSystem_Data& request) {
  if (RemoveStaleProjectFiles(request.Objects)) return 0;  // clean-up only: no answer
  RefreshDiffers(request.Objects, kProductVersion);
  // The request itself goes back with its refreshed packets, so its Kind and other fields return
  // as they came and Reply is not needed.
  return host()->SendObject(request.Station, kSystemDataServiceId, &request);
}

int SystemDataService::OnStoreFiles(CD_CSysSystem_Data& request) {
  CD_CSysSystem_Data reply;
  // AwaitAnswer can be told to wait for this value, which ties the answer to its request.
  reply.Echo = request.Echo;
  // The folders of the message's files are synced once each, before the
  // answer, instead of once per file.
  platform::DirectorySyncBatch folders;
  for (CObject* object : request.Objects) {
    auto* packet = dynamic_cast<CD_CBackupFile*>(object);
    if (packet == nullptr) continue;
    RepairUmlauts(packet->sourcePath);
    RepairUmlauts(packet->targetPath);
    reply.Status = packet->SaveToFile() ? 1 : 0;
    reply.Text3 = packet->sourcePath;
    reply.Text4 = packet->targetPath;
  }
  // A failed folder sync turns a saved file's 1 back into 0, so the station does not take the file
  // as stored.
  if (!folders.SyncAll().ok()) reply.Status = 0;
  return Reply(request, reply);
}

int SystemDataService::OnGetPlatformInfo(CD_CSysSystem_Data& request) {
  CD_CSysSystem_Data reply;
  reply.Status = IsRuntimeRunning() ? 1 : 2;
  reply.MemoryStatus = platform::MemoryStatus();
  reply.Text3 = LongSystemText();
  std::u16string appDir = platform::ApplicationDirectory();
  reply.Text5 = appDir.ends_with(u'\\') ? appDir.substr(0, appDir.size() - 1) : appDir;
  reply.Number1 = kProductVersion;
  reply.Number2 = static_cast<uint32_t>(AvailableBytes(appDir));
  reply.Number3 = platform::OsVersion().platformId;
  platform::ProcessorInfo cpu = platform::Processor();
  reply.Values.Add(cpu.architecture);
  reply.Values.Add(cpu.type);
  reply.Values.Add(cpu.level);
  reply.Values.Add(cpu.revision);
  return Reply(request, reply);
}

int SystemDataService::OnStartUpdater() {
  platform::WindowHandle main = MainWindowHandle();
  // Posting leaves the start to the window's own thread, where the main window's handler calls
  // StartUpdater. The station gets no answer, with or without a window.
  if (main != 0) platform::CurrentWindows().Post(main, kStartUpdaterMessage, 0, 0);
  return 0;
}
