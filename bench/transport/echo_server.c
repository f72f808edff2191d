/* The floor for a service's start: a small C echo server that listens on
 * 127.0.0.1:PORT and sends back what each connection sends, one connection at
 * a time, until it is killed. Nothing but the C library.
 *
 * Usage: echo_server PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: echo_server PORT\n");
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    perror("echo_server");
    return 3;
  }
  for (;;) {
    int peer = accept(listener, NULL, NULL);
    if (peer < 0) continue;
    char buffer[65536];
    ssize_t n;
    while ((n = read(peer, buffer, sizeof buffer)) > 0) {
      if (write(peer, buffer, (size_t)n) != n) break;
    }
    close(peer);
  }
}
