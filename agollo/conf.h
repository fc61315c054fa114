// Conf: the client's own settings, from environment variables or a JSON file.
//
// NewConfWithENV reads "agollo_appid", "agollo_cluster", "agollo_namespaces",
// "agollo_ip", "agollo_tagname" and "agollo_onenamespacemode". NewConf reads
// one JSON object whose keys match the fields' keys exactly or, failing
// that, without regard to letter case. Neither prints a configuration value.
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"

namespace crontab::agollo {

struct Conf {
  std::string AppID;                        // "appId"
  std::string Cluster;                      // "cluster"
  std::vector<std::string> NameSpaceNames;  // "namespaceNames"
  std::string IP;                           // "ip": host or host:port behind "http://"
  bool OneNamespaceMode = false;            // "oneNamespaceMode"
  std::string TagName;                      // "tagname": "config" when empty
  bool EnableLocalCache = false;            // "enable_local_cache"
  bool operator==(const Conf&) const = default;
};

// Settings from the environment. The namespaces are "agollo_namespaces" split
// at every "," without trimming (unset gives one empty name); the one-namespace
// mode is on only for exactly "1" or "yes"; an empty cluster becomes
// "default". Fails with "environment variable not set" when "agollo_appid" or
// "agollo_ip" is empty.
Result<Conf> NewConfWithENV();

// Settings from a JSON file. When the file cannot be opened, writes
// "err: <error>" on standard output and returns the error. No defaults are
// applied; unknown keys are ignored; a key of the wrong kind is an error.
Result<Conf> NewConf(const std::string& file_name);

}  // namespace crontab::agollo
