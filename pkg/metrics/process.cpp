// The standard process_* series, read from /proc at every scrape.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/metrics/service.h"
#include "pkg/metrics/metrics.h"

namespace crontab::metrics {
namespace {

// The fields of /proc/self/stat after the command name, from the state on
// (field 3 is index 0); empty when it cannot be read.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the name may hold spaces and parentheses
  std::vector<std::string> fields;
  // Without a closing parenthesis there was nothing usable to read; the empty list makes field
  // yield 0.
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Field 22, for example, is f[19]. Testing number >= 3 first keeps the unsigned subtraction from
// wrapping, and a missing field gives 0.
double field(size_t number) {  // number as in proc(5): 3 is the state
  const auto f = statFields();
  return number >= 3 && number - 3 < f.size() ? std::stod(f[number - 3]) : 0;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so that the next word read is again the key at the start of a
    // line.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

// The readers run long after this call returns, so they capture ticks, page and started by value.
// On a second call the registry keeps the first readers.
void RegisterProcess() {
  Registry& r = Default();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field 22 is the start in clock ticks after boot: at 100 ticks a second, 5000 means 50 seconds
  // past the boot time.
  const double started = bootTime() + field(22) / ticks;
  r.AddGaugeFunc("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.",
                 [started] { return started; });
  r.AddCounterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   [ticks] {
                     // f[11] and f[12] are fields 14 and 15, the user and system ticks. One read
                     // serves both, so they belong to the same moment.
                     const auto f = statFields();
                     return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / ticks : 0;
                   });
  // Field 24 counts pages, hence the factor; field 23 below is in bytes already.
  r.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.",
                 [page] { return field(24) * page; });
  r.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                 [] { return field(23); });
  r.AddGaugeFunc("process_open_fds", "Number of open file descriptors.", [] { return openFds(); });
  r.AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.", [] {
    rlimit l{};
    return ::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur != RLIM_INFINITY
               ? static_cast<double>(l.rlim_cur)
               : 0.0;
  });
}

}  // namespace crontab::metrics
