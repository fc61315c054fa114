/*
 * Passes a metrics page to promtool through a temporary file and a shell, and collects the exit
 * status and printed text.
 */
#include "testing/prometheus/promtool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace crontab::testing {

PromtoolResult CheckWithPromtool(const std::string& page) {
  PromtoolResult r;
  if (access(kPromtool, X_OK) != 0) {
    r.output = std::string(kPromtool) + " is missing (scripts/setup.sh installs prometheus)";
    return r;
  }
  char path[] = "/tmp/crontab-metrics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    r.output = "mkstemp failed";
    return r;
  }
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the page before
  // the shell opens the file.
  std::ofstream(path, std::ios::binary) << page;
  const std::string command =
      std::string(kPromtool) + " check metrics < " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    unlink(path);
    r.output = "popen failed";
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  unlink(path);
  r.ran = true;
  // Death by a signal is reported the way shells do: signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace crontab::testing
