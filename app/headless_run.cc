/*
 * Runs the service with no user interface, using the controller as the dialog would. The
 * connection text from the command line goes in as combo box text, Start builds the host, and
 * Describe reports on stderr what that host serves. The main thread then sleeps until a stop
 * signal, and Exit tears the service down and stores the configuration.
 */
#include "app/headless_run.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "app/transport_service_controller.h"
#include "platform/serial_port.h"
#include "platform/text.h"
#include "transport/serial_transport.h"
#include "transport/tcp_transport.h"
#include "transport/transport.h"

namespace {

// A null transport fails both casts and so ends in the last branch, as does a transport of another
// kind.
void Describe(const ServiceHost& host, const std::string& connection, const std::string& root) {
  std::fprintf(stderr, "transport-service: connection \"%s\", root %s\n", connection.c_str(),
               root.c_str());
  auto* tcp = dynamic_cast<TcpTransport*>(host.GetTransport());
  // A listening port of 0 means the socket is not open; the message then names the configured port
  // instead.
  if (tcp != nullptr && tcp->ListeningPort() != 0) {
    std::fprintf(stderr, "transport-service: serving stations on TCP port %u\n",
                 tcp->ListeningPort());
  } else if (tcp != nullptr) {
    std::fprintf(stderr, "transport-service: TCP port %u could not be opened; not serving\n",
                 tcp->Port());
  } else if (auto* serial = dynamic_cast<SerialTransport*>(host.GetTransport())) {
    // The index counts from zero: index 0 is reported as COM1.
    int number = serial->PortIndex() + 1;
    std::string device = platform::SerialDeviceNode(number);
    if (serial->IsWorking()) {
      std::fprintf(stderr, "transport-service: serving a station on COM%d (%s) at %u bit/s\n",
                   number, device.c_str(), serial->BaudRate());
    } else {
      std::fprintf(stderr,
                   "transport-service: COM%d (%s) could not be opened; serving once it opens\n",
                   number, device.c_str());
    }
  } else {
    std::fprintf(stderr, "transport-service: the connection names no device; not serving\n");
  }
}

}  // namespace

int RunHeadless(const ProgramOptions& options) {
  // Blocked already by the program's start; every thread inherits that, and
  // only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // No screen: the width only matters to a dialog.
  TransportServiceController controller(0);
  if (controller.mainWindow() == nullptr) {
    std::fprintf(stderr, "transport-service: no main window; updater requests are lost\n");
  }
  // Without this the text read from CONFIG stays in place. A text given here also replaces CONFIG,
  // because Exit stores it.
  if (!options.connection.empty())
    controller.SetComboText(platform::Utf8ToWide(options.connection));
  // Must precede Describe, which dereferences a host that is null until Start.
  controller.Start();
  Describe(*controller.host(), platform::WideToUtf8(controller.configuration()), options.root);

  int received = 0;
  // A signal that came during Start is still pending and is taken here at once.
  sigwait(&stopSignals, &received);
  std::fprintf(stderr, "transport-service: %s received, stopping\n", strsignal(received));
  controller.Exit();
  std::fprintf(stderr, "transport-service: stopped\n");
  return 0;
}
