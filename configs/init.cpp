#include "configs/init.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace crontab::configs {

void Init() {
  std::error_code ec;
  if (!std::filesystem::exists("agollo.json", ec)) return;
  std::fprintf(stderr, "failed to init apollo: %s\n",
               "configuration client not available in this build");
  std::exit(2);
}

}  // namespace crontab::configs
