// fake_vadi: runs the VADI test peer (vadi_peer.h) until SIGTERM or SIGINT.
//
//   fake_vadi --app APP --key-file FILE
//
// The signing key is read from FILE (its first line), so that it never shows
// on a command line. Prints the port it listens on (127.0.0.1) as one line on
// standard output, then answers GetProp and OpDataX from its own card counts,
// which start empty. At the stop it lists the gifts it applied on standard
// error.
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/vadi/vadi_peer.h"

namespace {

int usage() {
  std::cerr << "usage: fake_vadi --app APP --key-file FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string app, keyFile;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    if (std::strcmp(argv[i], "--app") == 0) {
      app = argv[i + 1];
    } else if (std::strcmp(argv[i], "--key-file") == 0) {
      keyFile = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (app.empty() || keyFile.empty()) return usage();
  std::string key;
  {
    std::ifstream in(keyFile);
    if (!std::getline(in, key) || key.empty()) {
      std::cerr << "fake_vadi: no key in " << keyFile << "\n";
      return 1;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  std::unique_ptr<crontab::fakes::VadiPeer> made;
  try {
    made = std::make_unique<crontab::fakes::VadiPeer>(app, key);
  } catch (const std::exception& e) {
    std::cerr << "fake_vadi: " << e.what() << "\n";
    return 1;
  }
  crontab::fakes::VadiPeer& peer = *made;
  std::cout << peer.Port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  for (const auto& gift : peer.Gifts()) {
    std::cerr << "fake_vadi: gift " << gift.op << " to user " << gift.user << "\n";
  }
  return 0;
}
