// Windows as Unix-domain sockets in the folder "windows" of the device root's
// private folder in the runtime directory (platform/runtime_directory.h).
//
// <handle>.meta := "pid=" n "\nstart=" n "\nparent=" n "\nstyle=" n "\ncreated=" n
//                  "\ntitle=" UTF-8 title up to the end of the file
// `start` is the owner's start time from /proc, so that a reused process id is
// not taken for the owner. The handle is 8 upper-case hex digits.
//
// One connection carries one message (SOCK_SEQPACKET):
//   request := kind:u32 (1 post, 2 send) message:u32 wParam:u64 lParam:u64   -- 24 bytes
//   answer  := result:i64                                                     -- sent only
// Both sides are processes of this machine, so numbers travel in host order.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/devicefs.h"
#include "platform/linux/proc_stat.h"
#include "platform/runtime_directory.h"
#include "platform/text.h"
#include "platform/window.h"

namespace platform {
namespace {

constexpr uint32_t kPost = 1;
constexpr uint32_t kSend = 2;
constexpr size_t kRequestBytes = 24;
constexpr int kBacklog = 64;
// How long a window waits for the request of a peer that connected.
constexpr int kRequestWaitMs = 1000;
// A socket without description is left alone this long: its window may be in creation.
constexpr time_t kOrphanGraceSeconds = 10;
constexpr size_t kMaxMetaBytes = 64 * 1024;

// Empty when the device root has no private folder.
std::string WindowFolder() {
  PrivateStateFolder state = PrivateStateFolderOfRoot();
  return state.ok() ? state.path + "/" + kWindowFolder : std::string();
}

// Eight digits and the terminator fill buf exactly. LiveWindows relies on this fixed width when it
// recognises files by the length of their names.
std::string HandleName(WindowHandle h) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", h);
  return buf;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A socket address for <folder>/<name>. Paths too long for sun_path go
// through /proc/self/fd/<folder descriptor>/<name>, which the kernel resolves.
class SocketAddress {
 public:
  SocketAddress(const std::string& folder, const std::string& name) {
    std::string path = folder + "/" + name;
    // Equal length already counts as too long, because the terminator needs a byte as well.
    if (path.size() >= sizeof addr_.sun_path) {
      // If the folder cannot be opened, the path names descriptor -1, which does not exist, and
      // the later bind or connect fails.
      dirfd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      path = "/proc/self/fd/" + std::to_string(dirfd_) + "/" + name;
    }
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr_.sun_path));
  }
  // The descriptor must stay open while the kernel resolves the /proc path, so the object has to
  // outlive the bind or connect that uses it.
  ~SocketAddress() {
    if (dirfd_ >= 0) close(dirfd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dirfd_ = -1;
};

// Closes a descriptor on leaving a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The process id alone is not enough: the start time must match as well, and a process that has
// ended but still has a /proc entry counts as gone.
bool OwnerAlive(uint32_t pid, uint64_t startTime) {
  auto stat = ReadProcStat(pid);
  return stat && !stat->Ended() && stat->startTime == startTime;
}

struct Meta {
  WindowInfo info;
  uint64_t startTime = 0;
  int64_t created = 0;
};

// The title comes last because it may contain line breaks itself; ParseMeta takes everything after
// "title=" without looking for an end.
std::string FormatMeta(const Meta& m) {
  return "pid=" + std::to_string(m.info.processId) + "\nstart=" + std::to_string(m.startTime) +
         "\nparent=" + std::to_string(m.info.parent) + "\nstyle=" + std::to_string(m.info.style) +
         "\ncreated=" + std::to_string(m.created) + "\ntitle=" + WideToUtf8(m.info.title);
}

std::optional<Meta> ParseMeta(const std::string& text) {
  Meta m;
  unsigned long long pid, start, parent, style;
  long long created;
  // sscanf does not count %n in its result, so it returns 5 even when "title=" is missing. In that
  // case used keeps this 0, which is how the text is rejected.
  int used = 0;
  if (std::sscanf(text.c_str(),
                  "pid=%llu\nstart=%llu\nparent=%llu\nstyle=%llu\ncreated=%lld\ntitle=%n", &pid,
                  &start, &parent, &style, &created, &used) != 5 ||
      used == 0) {
    return std::nullopt;
  }
  m.info.processId = static_cast<uint32_t>(pid);
  m.startTime = start;
  m.info.parent = static_cast<WindowHandle>(parent);
  m.info.style = static_cast<uint32_t>(style);
  m.created = created;
  m.info.title = Utf8ToWide(text.substr(static_cast<size_t>(used)));
  return m;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // Reads at most kMaxMetaBytes; whatever a longer file holds beyond that is cut off without an
  // error.
  std::string text(kMaxMetaBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = read(fd.get(), text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  return text;
}

// Writes the description under a temporary name and renames it, so that a
// reader sees the old or the new one, never half of one.
bool WriteMeta(const std::string& folder, WindowHandle h, const Meta& m) {
  std::string final = folder + "/" + HandleName(h) + ".meta";
  // This name has 17 characters, so LiveWindows, which looks only at names of 13, passes over a
  // half-written description.
  std::string temp = final + ".tmp";
  std::string text = FormatMeta(m);
  Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ok && rename(temp.c_str(), final.c_str()) == 0;
}

// The description goes first. While the socket file exists no other window can bind the handle; in
// the reverse order a new owner could take it and then lose its fresh description to the second
// unlink.
void RemoveWindowFiles(const std::string& folder, const std::string& name) {
  unlink((folder + "/" + name + ".meta").c_str());
  unlink((folder + "/" + name + ".sock").c_str());
}

// A socket left without description by a creator that died: nobody listens.
void RemoveIfOrphan(const std::string& folder, const std::string& name) {
  std::string meta = folder + "/" + name + ".meta";
  std::string sock = folder + "/" + name + ".sock";
  struct stat st {};
  if (access(meta.c_str(), F_OK) == 0 || lstat(sock.c_str(), &st) != 0) return;
  // Between bind and listen a new window's socket refuses connections just like an abandoned one,
  // so only its age tells the two apart.
  if (time(nullptr) - st.st_mtime < kOrphanGraceSeconds) return;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  SocketAddress addr(folder, name + ".sock");
  // Only a refused connection proves that nobody listens. A full queue, for instance, fails with
  // EAGAIN, and the socket file is then kept.
  if (connect(fd.get(), addr.get(), addr.size()) != 0 && errno == ECONNREFUSED) {
    unlink(sock.c_str());
  }
}

std::vector<Meta> LiveWindows() {
  std::string folder = WindowFolder();
  std::vector<Meta> live;
  if (folder.empty()) return live;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return live;
  // Names are gathered before any is handled, since the loop below deletes files from the same
  // folder.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string& file : names) {
    // Eight hex digits and a five-character ending, ".sock" or ".meta", make 13.
    if (file.size() != 13) continue;
    std::string name = file.substr(0, 8);
    if (file.ends_with(".sock")) {
      RemoveIfOrphan(folder, name);
      continue;
    }
    if (!file.ends_with(".meta")) continue;
    auto text = ReadSmallFile(folder + "/" + file);
    auto meta = text ? ParseMeta(*text) : std::nullopt;
    if (!meta) continue;
    // Listing also cleans up: the files of an owner that ended without running its destructor are
    // removed here.
    if (!OwnerAlive(meta->info.processId, meta->startTime)) {
      RemoveWindowFiles(folder, name);
      continue;
    }
    // The description does not hold the handle; the file name is its only source.
    meta->info.handle = static_cast<WindowHandle>(std::strtoul(name.c_str(), nullptr, 16));
    live.push_back(std::move(*meta));
  }
  // Oldest window first. The handle breaks ties, so equal creation times still give a stable
  // order.
  std::sort(live.begin(), live.end(), [](const Meta& a, const Meta& b) {
    return a.created != b.created ? a.created < b.created : a.info.handle < b.info.handle;
  });
  return live;
}

// The offsets 0, 4, 8 and 16 must match those in Serve. Copying field by field keeps struct
// padding out of the message.
void EncodeRequest(uint8_t* out, uint32_t kind, uint32_t message, uint64_t w, uint64_t l) {
  std::memcpy(out, &kind, 4);
  std::memcpy(out + 4, &message, 4);
  std::memcpy(out + 8, &w, 8);
  std::memcpy(out + 16, &l, 8);
}

// Connects to a window; -1 when it does not exist or its queue is full.
int Connect(WindowHandle window) {
  std::string folder = WindowFolder();
  if (folder.empty()) return -1;
  // Being non-blocking, connect fails at once on a full queue instead of waiting. The descriptor
  // stays non-blocking, so Send has to poll before it reads the answer.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  SocketAddress addr(folder, HandleName(window) + ".sock");
  if (connect(fd, addr.get(), addr.size()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class OwnedWindowImpl;

// The windows of this process, so that a handler sending to its own window is
// answered directly instead of waiting for itself.
std::mutex gOwnMutex;
// Guarded by gOwnMutex. The pointers are not owned: Start enters a window and its destructor takes
// it out.
std::map<WindowHandle, OwnedWindowImpl*> gOwn;

class OwnedWindowImpl : public OwnedWindow {
 public:
  OwnedWindowImpl(std::string folder, WindowHandle handle, int listenFd, Meta meta, Handler handler)
      : folder_(std::move(folder)),
        handle_(handle),
        listen_(listenFd),
        stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        meta_(std::move(meta)),
        handler_(std::move(handler)) {}
  ~OwnedWindowImpl() override;

  bool Start();
  WindowHandle handle() const override { return handle_; }
  bool SetTitle(std::u16string_view title) override;

  bool OnOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  int64_t Call(const WindowMessage& m) { return handler_(m); }

 private:
  void Run();
  void Serve(int conn);

  std::string folder_;
  WindowHandle handle_;
  Fd listen_;
  // An eventfd that the destructor writes to in order to wake Run from its poll.
  Fd stop_;
  std::mutex metaMutex_;  // guards meta_ against SetTitle from several threads
  Meta meta_;
  Handler handler_;
  std::thread thread_;
};

// The socket listens before the description appears, so whoever finds the window in a listing can
// connect to it. The window is in gOwn before its thread starts, so the first handler call can
// already send to itself. After a failure the destructor removes the files.
bool OwnedWindowImpl::Start() {
  if (stop_.get() < 0 || listen(listen_.get(), kBacklog) != 0 ||
      !WriteMeta(folder_, handle_, meta_)) {
    return false;
  }
  {
    std::lock_guard lock(gOwnMutex);
    gOwn[handle_] = this;
  }
  thread_ = std::thread(&OwnedWindowImpl::Run, this);
  return true;
}

// Must run on a thread other than the window's own, because a thread cannot join itself. The
// window leaves gOwn first, then the thread is stopped, and only then do the files go and the
// members close the descriptors that Run was polling.
OwnedWindowImpl::~OwnedWindowImpl() {
  {
    std::lock_guard lock(gOwnMutex);
    gOwn.erase(handle_);
  }
  // Not joinable when Start failed before it created the thread; there is nobody to wake then.
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t w = write(stop_.get(), &one, sizeof one);
    (void)w;
    thread_.join();
  }
  RemoveWindowFiles(folder_, HandleName(handle_));
}

bool OwnedWindowImpl::SetTitle(std::u16string_view title) {
  // Held across the write as well, since every call for this window uses the same temporary file
  // name.
  std::lock_guard lock(metaMutex_);
  meta_.info.title = std::u16string(title);
  return WriteMeta(folder_, handle_, meta_);
}

// Serves one connection after another, so requests from other threads and processes reach the
// handler one at a time. A stop request is noticed only between connections: the destructor waits
// for a handler that is still running.
void OwnedWindowImpl::Run() {
  pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The eventfd is never read, so it stays readable once written. Testing it first lets a stop
    // win over connections still in the queue.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() >= 0) Serve(conn.get());
  }
}

void OwnedWindowImpl::Serve(int conn) {
  pollfd p{conn, POLLIN, 0};
  // A peer that connects and stays silent holds up the other senders no longer than this wait.
  if (poll(&p, 1, kRequestWaitMs) <= 0) return;
  // One byte more than a request: a longer message then yields 25 and is refused, where an exact
  // buffer would cut it to a valid-looking 24.
  uint8_t req[kRequestBytes + 1];
  if (recv(conn, req, sizeof req, 0) != static_cast<ssize_t>(kRequestBytes)) return;
  uint32_t kind;
  WindowMessage m;
  std::memcpy(&kind, req, 4);
  std::memcpy(&m.message, req + 4, 4);
  std::memcpy(&m.wParam, req + 8, 8);
  std::memcpy(&m.lParam, req + 16, 8);
  if (kind != kPost && kind != kSend) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The sender's process id comes from the kernel, not from the request, so a peer cannot state
  // another one.
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    m.senderProcessId = static_cast<uint32_t>(cred.pid);
  }
  int64_t result = handler_(m);
  // A sender whose timeout ran out may have closed its end; without MSG_NOSIGNAL the write would
  // raise SIGPIPE and by default end this process.
  if (kind == kSend) send(conn, &result, sizeof result, MSG_NOSIGNAL);
}

class LinuxWindows : public Windows {
 public:
  std::vector<WindowInfo> TopLevelWindows() override {
    std::vector<WindowInfo> out;
    for (auto& m : LiveWindows()) out.push_back(std::move(m.info));
    return out;
  }

  // True means that the request was queued, not that the handler ran. The connection is closed at
  // once, yet the window can still read what was sent.
  bool Post(WindowHandle window, uint32_t message, uint64_t wParam, uint64_t lParam) override {
    Fd fd(Connect(window));
    if (fd.get() < 0) return false;
    uint8_t req[kRequestBytes];
    EncodeRequest(req, kPost, message, wParam, lParam);
    return send(fd.get(), req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
  }

  std::optional<int64_t> Send(WindowHandle window, uint32_t message, uint64_t wParam,
                              uint64_t lParam, uint32_t timeoutMs) override;
};

std::optional<int64_t> LinuxWindows::Send(WindowHandle window, uint32_t message, uint64_t wParam,
                                          uint64_t lParam, uint32_t timeoutMs) {
  {
    std::unique_lock lock(gOwnMutex);
    auto it = gOwn.find(window);
    // Only the window's own thread takes the short way, and timeoutMs plays no part in it. Other
    // threads of this process go through the socket, so that their messages wait their turn.
    if (it != gOwn.end() && it->second->OnOwnThread()) {
      OwnedWindowImpl* own = it->second;
      // Released before the call because the handler may send again and would lock the same mutex
      // twice. The window stays alive meanwhile, since its destructor has to join this thread.
      lock.unlock();
      WindowMessage m{message, wParam, lParam, static_cast<uint32_t>(getpid())};
      return own->Call(m);
    }
  }
  Fd fd(Connect(window));
  if (fd.get() < 0) return std::nullopt;
  uint8_t req[kRequestBytes];
  EncodeRequest(req, kSend, message, wParam, lParam);
  if (send(fd.get(), req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
    return std::nullopt;
  }
  pollfd p{fd.get(), POLLIN, 0};
  // poll takes an int and waits forever when it is negative: 5000 stays 5000, while 0xFFFFFFFF
  // becomes -1.
  int timeout = timeoutMs > INT32_MAX ? -1 : static_cast<int>(timeoutMs);
  int r;
  while ((r = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
  }
  int64_t result = 0;
  // A window that closes the connection without answering makes recv return 0, which counts as no
  // result just like a timeout.
  if (r <= 0 || recv(fd.get(), &result, sizeof result, 0) != static_cast<ssize_t>(sizeof result)) {
    return std::nullopt;
  }
  return result;
}

LinuxWindows gRealWindows;
std::atomic<Windows*> gWindows{nullptr};

// The masks shape the random bits: 0x12345677 becomes 0x12345674 and then 0x12355674, and 0
// becomes 0x10000. Uniqueness is not ensured here but by the bind in Create.
WindowHandle RandomHandle() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(NowNs());
  // Non-zero, below the pop-up range, a multiple of 4 like the panel's handles.
  return ((r & 0x3FFFFFFCu) | 0x10000u);
}

}  // namespace

Windows& CurrentWindows() {
  Windows* w = gWindows.load(std::memory_order_acquire);
  return w != nullptr ? *w : gRealWindows;
}

void SetWindowsForTesting(Windows* windows) { gWindows.store(windows, std::memory_order_release); }

// Compares the whole title, case included. The real list is sorted by creation time, so the oldest
// of several equal titles is returned.
std::optional<WindowInfo> FindWindowByTitle(std::u16string_view title) {
  for (auto& w : CurrentWindows().TopLevelWindows()) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

std::vector<WindowInfo> WindowsOfProcess(uint32_t processId) {
  std::vector<WindowInfo> out;
  for (auto& w : CurrentWindows().TopLevelWindows()) {
    if (w.processId == processId) out.push_back(std::move(w));
  }
  return out;
}

std::unique_ptr<OwnedWindow> OwnedWindow::Create(const Spec& spec, Handler handler) {
  std::string folder = WindowFolder();
  if (folder.empty() || (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) return nullptr;
  auto self = ReadProcStat(static_cast<uint32_t>(getpid()));
  // Without its own start time the window could not be described in a way that OwnerAlive accepts,
  // so none is created.
  if (!self) return nullptr;
  Meta meta;
  meta.info.processId = static_cast<uint32_t>(getpid());
  meta.info.parent = spec.parent;
  meta.info.style = spec.style;
  meta.info.title = spec.title;
  meta.startTime = self->startTime;
  meta.created = NowNs();
  // The socket file claims the handle: bind fails when another window has it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    WindowHandle h = RandomHandle();
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    SocketAddress addr(folder, HandleName(h) + ".sock");
    if (bind(fd, addr.get(), addr.size()) != 0) {
      int e = errno;
      close(fd);
      // Only a taken handle is worth another try; any other error would not go away with a new
      // number.
      if (e == EADDRINUSE) continue;
      return nullptr;
    }
    meta.info.handle = h;
    // The window owns fd from here on. Moving the handler inside the loop is fine because this
    // pass returns either way.
    auto window = std::make_unique<OwnedWindowImpl>(folder, h, fd, meta, std::move(handler));
    // Dropping the window runs its destructor, which deletes the socket file and so frees the
    // handle again.
    if (!window->Start()) return nullptr;
    return window;
  }
  return nullptr;
}

}  // namespace platform
