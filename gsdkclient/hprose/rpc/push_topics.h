// Push topics: a client subscribes to a topic that the server publishes. A
// subscription is a remote call named after the topic with the subscriber's
// id as its only argument, which the server answers when a message is ready;
// the message goes to the topic's callbacks and the next call follows at
// once, until the subscription is removed. A round that failed is not passed
// to the callbacks; the next call follows after a pause of a second
// (kErrorPause), so that a server answering every call with an error cannot
// make the loop spin.
//
// Each round of a subscription is one asynchronous call (BaseClient::Go), so
// no thread sits in a loop. Every call of a subscription carries the
// subscription's canceler (cancel.h): Unsubscribe and the client's
// destructor fire it, which ends the pending call at once on every
// transport (ErrCanceled) instead of at its deadline (Timeout, 300 s unless
// the settings say otherwise); the round then finds its subscription gone
// and ends. Nothing is delivered once Unsubscribe has returned: it waits for
// a delivery of that subscription already running on another thread (a
// callback that unsubscribes its own subscription does not wait for itself;
// two callbacks that remove each other's subscriptions at the same moment
// would wait for each other).
//
// Callbacks declare the types they want the message in (TopicCallback); the
// message is read untyped first and converted for each callback. A callback
// that throws ends the delivery of that message (later callbacks do not get
// it) and is reported to the client's OnError; the subscription goes on.
//
// Lifetime: BaseClient owns its topics and destroys them before it waits
// for its tasks (the destructor removes every subscription and cancels its
// pending call, so that wait ends promptly).
//
// Thread-safety: every member may be called from any thread. Lock order: the
// topic table's lock before a topic's callback lock; a subscription's
// canceler fires, and its delivery lock is taken, with neither held; no lock
// is held across a remote call or a callback.
//
// Example:
//   TCPClient client({"tcp://127.0.0.1:4321/"});
//   client.Subscribe<std::string>("news", "", nullptr,
//       [](std::string msg, Error) { std::cout << msg << "\n"; });
//   ...
//   client.Unsubscribe("news");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"
#include "gsdkclient/hprose/rpc/cancel.h"

namespace crontab::rpc {

class topicManager {
 public:
  explicit topicManager(BaseClient& client);
  ~topicManager();
  topicManager(const topicManager&) = delete;
  topicManager& operator=(const topicManager&) = delete;

  // BaseClient's Subscribe, Unsubscribe, IsSubscribed, SubscribedList.
  Error Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                  TopicCallback callback);
  // Removes the given ids from the topic; with none, the client's id when it
  // has one, else the whole topic. A topic left without ids is removed.
  void Unsubscribe(const std::string& name, const std::vector<std::string>& ids = {});
  bool IsSubscribed(const std::string& name);
  // Topic names, in no fixed order.
  std::vector<std::string> SubscribedList();

 private:
  struct clientTopic {
    explicit clientTopic(TopicCallback first) { callbacks.push_back(std::move(first)); }
    SharedMutex mu;
    std::vector<TopicCallback> callbacks GUARDED_BY(mu);

    // Given to every call of the subscription; fired when it is removed.
    const std::shared_ptr<CallCanceler> cancel = std::make_shared<CallCanceler>();

    // A delivery in progress, which removal waits for.
    Mutex deliverMu;
    CondVar delivered;
    bool removed GUARDED_BY(deliverMu) = false;
    bool delivering GUARDED_BY(deliverMu) = false;
    std::thread::id deliverer GUARDED_BY(deliverMu);
  };
  // After a failed round (an error reply, a connection that failed past the
  // call's retries), the next call waits this long, or until the
  // subscription is removed: a server that answers every call with an error
  // must not make the loop spin.
  static constexpr std::chrono::seconds kErrorPause{1};
  static void pauseAfterError(clientTopic& topic);
  // Cancels the pending call of each removed subscription and waits for its
  // delivery in progress (unless it is this thread's).
  static void retire(const std::vector<std::shared_ptr<clientTopic>>& removed);
  struct table {
    SharedMutex mu;
    // topic name -> id -> subscription
    std::map<std::string, std::map<std::string, std::shared_ptr<clientTopic>>> allTopics
        GUARDED_BY(mu);
  };

  // One call of the push loop of (name, id) while `topic` is still the one
  // entered under them.
  static void round(BaseClient& client, const std::shared_ptr<table>& topics,
                    const std::string& name, const std::string& id,
                    const std::shared_ptr<clientTopic>& topic, const InvokeSettings& settings);
  static void deliver(BaseClient& client, const std::string& name, clientTopic& topic,
                      const hprose::Value& message);

  BaseClient& client_;
  const std::shared_ptr<table> topics_ = std::make_shared<table>();
};

}  // namespace crontab::rpc
