#include "station/cli/password_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace {

// The terminal whose echo is off, and its settings before; a signal that ends
// the program during the prompt puts them back first.
volatile sig_atomic_t gTerminal = -1;
termios gSaved;

void RestoreAndRaise(int signal) {
  if (gTerminal >= 0) tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &gSaved) != 0) return;
    struct sigaction action = {};
    action.sa_handler = RestoreAndRaise;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &old_[i]);
    termios quiet = gSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    gTerminal = fd;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (gTerminal < 0) return;
    tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
    gTerminal = -1;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3] = {};
};

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One line from fd, cut at a password's length; nullopt at the end of input.
std::optional<std::string> ReadLine(int fd) {
  std::string text;
  char c = 0;
  ssize_t n = 0;
  // A line without end is cut rather than held whole.
  while ((n = read(fd, &c, 1)) == 1 && c != '\n' && text.size() < 4096) {
    if (c != '\r') text.push_back(c);
  }
  if (n != 1 && text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<std::string> PromptSecret(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> line;
  {
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    EchoOff quiet(fd);
    if (WriteAll(fd, prompt)) line = ReadLine(fd);
  }
  close(fd);
  return line;
}
