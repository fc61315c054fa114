/*
 * Asks the service which namespaces changed and runs the handler for them. A pump turns the stored
 * ids into a URL, parses the reply and stores a new id once its handler has succeeded, so a failed
 * namespace goes out with its old id next time. The loop thread chooses between pumps and full
 * refreshes by two deadlines. In LongPoller, mu_ guards only the stop flag and the thread handle
 * and is released during requests and handler calls, so that Stop can get in.
 */
#include "agollo/poller.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agollo/log_sink.h"
#include "utils/curl.h"

namespace crontab::agollo {

void NotificationRepo::SetNotificationID(const std::string& ns, int64_t id) {
  MutexLock lock(&mu_);
  ids_[ns] = id;
}

std::map<std::string, int64_t> NotificationRepo::Snapshot() const {
  MutexLock lock(&mu_);
  return ids_;
}

std::string NotificationRepo::ToString() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [ns, id] : Snapshot()) {
    nlohmann::json obj = nlohmann::json::object();
    if (!ns.empty()) obj["namespaceName"] = ns;
    if (id != 0) obj["notificationId"] = id;
    list.push_back(std::move(obj));
  }
  try {
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a name that is not UTF-8
  }
}

std::string NotificationURL(const Conf& conf, const std::string& notifications) {
  return ServiceURL(conf.IP) + "/notifications/v2?appId=" + utils::QueryEscape(conf.AppID) +
         "&cluster=" + utils::QueryEscape(conf.Cluster) +
         "&notifications=" + utils::QueryEscape(notifications);
}

Result<std::vector<Notification>> ParseNotifications(const std::string& body) {
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("notifications: reply is not valid JSON");
  if (!doc.is_array()) return Error("notifications: reply is not a JSON array");
  std::vector<Notification> out;
  for (const auto& e : doc) {
    if (!e.is_object()) return Error("notifications: an entry is not an object");
    Notification n;
    // An absent or null member keeps the default, so an entry {} becomes an empty name with id 0.
    if (auto it = e.find("namespaceName"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return Error("notifications: namespaceName is not a text");
      n.NamespaceName = it->get<std::string>();
    }
    if (auto it = e.find("notificationId"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Error("notifications: notificationId is not an integer");
      n.NotificationID = it->get<int64_t>();
    }
    out.push_back(std::move(n));
  }
  return out;
}

LongPoller::LongPoller(Conf conf, std::chrono::milliseconds interval, NotificationHandler handler,
                       std::shared_ptr<Requester> requester)
    : conf_(std::move(conf)),
      interval_(interval),
      handler_(std::move(handler)),
      requester_(std::move(requester)) {
  ResetNotifications();
}

void LongPoller::ResetNotifications() {
  for (const auto& ns : conf_.NameSpaceNames) notifications_.SetNotificationID(ns, -1);
}

LongPoller::~LongPoller() { Stop(); }

Error LongPoller::Preload() { return PumpUpdates(); }

void LongPoller::Start() {
  MutexLock lock(&mu_);
  // stopped_ is never set back, so Start after Stop does nothing. A second Start must not assign
  // to loop_ while it is joinable, as that would end the program.
  if (stopped_ || loop_.joinable()) return;
  loop_ = std::thread([this] { WatchUpdates(); });
}

void LongPoller::Stop() {
  std::thread loop;
  {
    // The handle is moved out under the lock but joined outside it: the loop needs mu_ to see
    // stopped_, so joining with the lock held would deadlock. The flag is set before Abort so that
    // the loop takes the aborted request for a stop, not a failure.
    MutexLock lock(&mu_);
    stopped_ = true;
    loop = std::move(loop_);
  }
  cv_.SignalAll();
  requester_->Abort();
  if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
  if (loop.joinable()) loop.detach();  // Stop from the handler: the loop ends on return
}

Result<std::vector<Notification>> LongPoller::Poll() {
  auto reply = requester_->Request(NotificationURL(conf_, notifications_.ToString()));
  if (!reply.ok()) return reply.error();
  // An empty body means no news; the parser would refuse it as invalid JSON.
  if (reply->Body.empty()) return std::vector<Notification>{};
  return ParseNotifications(reply->Body);
}

Error LongPoller::PumpUpdates() {
  auto list = Poll();
  if (!list.ok()) return list.error();
  Error last;
  for (const auto& n : *list) {
    // Only the configured namespaces are fetched and followed: names of the
    // server's choosing would grow the ids and the caches without end.
    if (std::find(conf_.NameSpaceNames.begin(), conf_.NameSpaceNames.end(), n.NamespaceName) ==
        conf_.NameSpaceNames.end()) {
      continue;
    }
    // A failure does not hold up the rest: if "a" fails and "b" succeeds, only b's id moves on,
    // and a's error is returned.
    if (Error err = handler_(n.NamespaceName)) {
      last = err;
      continue;
    }
    notifications_.SetNotificationID(n.NamespaceName, n.NotificationID);
  }
  return last;
}

Error LongPoller::Refresh() {
  Error last;
  for (const auto& ns : conf_.NameSpaceNames) {
    if (Error err = handler_(ns)) last = err;
  }
  return last;
}

void LongPoller::WatchUpdates() {
  using Clock = std::chrono::steady_clock;
  // The first poll comes one interval after Start, not at once.
  auto next_poll = Clock::now() + interval_;
  auto next_refresh = Clock::now() + conf_.RefreshInterval;
  MutexLock lock(&mu_);
  for (;;) {
    const auto until = std::min(next_poll, next_refresh);
    // Waits again after a wakeup that is neither a stop nor the deadline.
    while (!stopped_ && cv_.WaitUntil(&mu_, until)) {
    }
    if (stopped_) return;
    // When both are due the refresh goes first. next_poll stays in the past, so the next wait ends
    // at once and the poll follows.
    const bool refresh = Clock::now() >= next_refresh;
    lock.Unlock();
    Error err = refresh ? Refresh() : PumpUpdates();
    lock.Lock();
    if (stopped_) return;  // a request that Stop aborted is no failure
    // Deadlines count from the end of the work, so a slow request does not leave a backlog of
    // overdue runs.
    if (refresh) {
      next_refresh = Clock::now() + conf_.RefreshInterval;
    } else {
      next_poll = Clock::now() + interval_;
    }
    if (err) {
      // The next poll or refresh retries whatever failed.
      lock.Unlock();
      // Called without mu_, so a slow sink cannot keep Stop from setting the flag.
      LogLine((refresh ? "agollo: refresh failed: " : "agollo: poll failed: ") + err.text());
      lock.Lock();
    }
  }
}

}  // namespace crontab::agollo
