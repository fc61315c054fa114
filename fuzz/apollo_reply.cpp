// libFuzzer target for the configuration service's JSON replies: the input
// is read as a configs reply and as a notifications reply.
//
// Crashes, sanitizer reports and hangs are the findings; besides, the ids of
// a notifications reply that was read, written back by the notification
// repository, must read back to the same ids.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "agollo/client.h"
#include "agollo/poller.h"

using namespace crontab::agollo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(bytes), size);

  (void)ParseConfigsReply(body);

  auto list = ParseNotifications(body);
  if (!list.ok()) return 0;
  NotificationRepo repo;
  for (const auto& n : *list) repo.SetNotificationID(n.NamespaceName, n.NotificationID);
  const std::string sent = repo.ToString();
  if (sent.empty()) return 0;  // a name that is not UTF-8 cannot be sent
  auto back = ParseNotifications(sent);
  if (!back.ok()) __builtin_trap();
  std::map<std::string, int64_t> ids;
  for (const auto& n : *back) ids[n.NamespaceName] = n.NotificationID;
  if (ids != repo.Snapshot()) __builtin_trap();
  return 0;
}
