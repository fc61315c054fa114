// fake_apollo: runs the fake configuration service until SIGTERM or SIGINT.
//
//   fake_apollo [--port N] [--hold-ms N]
//
// Prints the port it listens on (loopback) as one line on standard output,
// then serves the configuration endpoints and the admin endpoints described
// in fake_apollo.h.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "testing/apollo/fake_apollo.h"

int main(int argc, char** argv) {
  int port = 0;
  crontab::testing::FakeApollo::Options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--hold-ms") == 0) {
      opts.hold = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    } else {
      std::cerr << "usage: fake_apollo [--port N] [--hold-ms N]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  crontab::testing::FakeApollo fake(opts);
  const int bound = fake.Start("127.0.0.1", port);
  if (bound < 0) {
    std::cerr << "fake_apollo: cannot listen on port " << port << "\n";
    return 1;
  }
  std::cout << bound << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  fake.Stop();
  return 0;
}
