// The long poller: learns from the configuration service which namespaces
// changed and calls a handler for each.
//
// It keeps, per namespace, the notification id of the last handled change,
// sends them all to the notifications endpoint (which may hold the request
// until something changes), and calls the handler for every configured
// namespace the reply reports (a namespace that is not configured is
// ignored). An id advances only when the handler succeeds. Preload runs
// one pump on the caller's thread; Start runs the loop on a thread of its
// own, one pump every `interval` after the previous one ended, and besides,
// every Conf::RefreshInterval, a refresh: the handler for every configured
// namespace, whatever the service reported (ids stay as they are), so that a
// change whose notification was lost arrives all the same. Stop ends the
// loop promptly, aborting a request the service is holding open.
//
// Thread-safety: Preload, Start and Stop may be called from any thread, but
// Preload must not overlap the loop (call it before Start). The handler runs
// on the loop's thread (or the Preload caller's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agollo/conf.h"
#include "agollo/requester.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::agollo {

class Poller {
 public:
  virtual ~Poller() = default;
  virtual Error Preload() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct Notification {
  std::string NamespaceName;
  int64_t NotificationID = 0;
  bool operator==(const Notification&) const = default;
};

// namespace -> notification id, safe for concurrent use.
class NotificationRepo {
 public:
  void SetNotificationID(const std::string& ns, int64_t id);
  std::map<std::string, int64_t> Snapshot() const;
  // A JSON array of {"namespaceName", "notificationId"} objects, an empty
  // name and an id of 0 left out of their object.
  std::string ToString() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, int64_t> ids_ GUARDED_BY(mu_);
};

using NotificationHandler = std::function<Error(const std::string& ns)>;

// ServiceURL(ip) + "/notifications/v2?appId=..&cluster=..&notifications=.."
std::string NotificationURL(const Conf& conf, const std::string& notifications);

// A reply body as a list of notifications; an error when it is not a JSON
// array of such objects.
Result<std::vector<Notification>> ParseNotifications(const std::string& body);

class LongPoller : public Poller {
 public:
  // Every configured namespace starts with id -1. `requester` serves the
  // notifications requests (its time limit should exceed the service's hold
  // time: 90 s in production).
  LongPoller(Conf conf, std::chrono::milliseconds interval, NotificationHandler handler,
             std::shared_ptr<Requester> requester);
  ~LongPoller() override;  // stops and joins the loop

  Error Preload() override;
  void Start() override;
  void Stop() override;

  // Puts every configured namespace back to id -1, so that the next poll
  // reports them all.
  void ResetNotifications();
  Error PumpUpdates();
  // The handler for every configured namespace; the last error, if any.
  Error Refresh();
  Result<std::vector<Notification>> Poll();
  const NotificationRepo& Notifications() const { return notifications_; }

 private:
  void WatchUpdates() EXCLUDES(mu_);

  const Conf conf_;
  const std::chrono::milliseconds interval_;
  const NotificationHandler handler_;
  const std::shared_ptr<Requester> requester_;
  NotificationRepo notifications_;

  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread loop_ GUARDED_BY(mu_);
};

}  // namespace crontab::agollo
