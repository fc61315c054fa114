// Push topics: a client subscribes to a topic that the server publishes. A
// subscription is a remote call named after the topic with the subscriber's
// id as its only argument, which the server answers when a message is ready;
// the message goes to the topic's callbacks and the next call follows at
// once, until the subscription is removed.
//
// Each round of a subscription is one asynchronous call (BaseClient::Go), so
// no thread sits in a loop: a removed subscription makes no further call and
// delivers nothing, even what its pending call brings back afterwards. That
// pending call ends by its own deadline (Timeout, 300 s unless the settings
// say otherwise) as a task of the client.
//
// Callbacks declare the types they want the message in (TopicCallback); the
// message is read untyped first and converted for each callback. A callback
// that throws ends the delivery of that message (later callbacks do not get
// it) and is reported to the client's OnError; the subscription goes on.
//
// Lifetime: REQUIRES the topics be destroyed before their client (the
// destructor removes every subscription, so the client's wait for its tasks
// ends with their pending calls).
//
// Thread-safety: every member may be called from any thread. Lock order: the
// topic table's lock before a topic's callback lock; neither is held across a
// remote call or a callback.
//
// Example:
//   TCPClient client({"tcp://127.0.0.1:4321/"});
//   topicManager topics(client);
//   topics.Subscribe<std::string>("news", "", nullptr,
//       [](std::string msg, Error) { std::cout << msg << "\n"; });
//   ...
//   topics.Unsubscribe("news");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/base_client.h"

namespace crontab::rpc {

// A callback with the types it takes the message in: none means the
// untyped message (one hprose::Value); one type, the message read as that
// type; several, a list message whose elements fill the types in order.
struct TopicCallback {
  std::vector<const ResultType*> resultTypes;
  std::function<void(Results results, Error err)> fn;
};

class topicManager {
 public:
  explicit topicManager(BaseClient& client);
  ~topicManager();
  topicManager(const topicManager&) = delete;
  topicManager& operator=(const topicManager&) = delete;

  // Subscribes `callback` to (name, id). An empty id takes the client's id
  // from AutoID (its error is returned). `settings` may be null; given, it
  // is changed in place: Timeout 300 s when 0 or less, then ByRef false,
  // Idempotent true, Mode Normal, Oneway false, Simple true. A second
  // subscription of the same (name, id) adds its callback to the running
  // one. An empty callback gives "Subscribe: callback must be a function".
  Error Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                  TopicCallback callback);
  // A callback taking the message as T.
  template <typename T>
  Error Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                  std::function<void(T message, Error err)> callback) {
    if (!callback) return Subscribe(name, std::move(id), settings, TopicCallback{});
    return Subscribe(
        name, std::move(id), settings,
        TopicCallback{{ResultTypeOf<T>()}, [cb = std::move(callback)](Results r, Error err) {
                        cb(std::any_cast<T>(std::move(r.at(0))), std::move(err));
                      }});
  }

  // Removes the given ids from the topic; with none, the client's id when it
  // has one, else the whole topic. A topic left without ids is removed.
  void Unsubscribe(const std::string& name, const std::vector<std::string>& ids = {});
  bool IsSubscribed(const std::string& name);
  // Topic names, in no fixed order.
  std::vector<std::string> SubscribedList();

 private:
  struct clientTopic {
    SharedMutex mu;
    std::vector<TopicCallback> callbacks GUARDED_BY(mu);
  };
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
