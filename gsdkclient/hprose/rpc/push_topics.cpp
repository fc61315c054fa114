/*
 * Keeps a table from topic name and id to subscription, and runs for each subscription a chain of
 * asynchronous calls in which a finished call delivers its message and starts the next. A chain
 * holds the shared table rather than the manager, and goes on only while the table still maps its
 * name and id to its own subscription. Removal therefore takes the entry out first, then fires the
 * canceler and marks the subscription removed. Callbacks run from a copy of the list, with no lock
 * held.
 */
#include "gsdkclient/hprose/rpc/push_topics.h"

#include <chrono>

#include "gsdkclient/hprose/io/codec.h"
#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {

topicManager::topicManager(BaseClient& client) : client_(client) {}

topicManager::~topicManager() {
  std::vector<std::shared_ptr<clientTopic>> removed;
  {
    WriterMutexLock lock(&topics_->mu);
    for (auto& [name, ids] : topics_->allTopics) {
      // The copied pointers keep the subscriptions alive past clear(), so they can be cancelled
      // after the table's lock is released.
      for (auto& [id, topic] : ids) removed.push_back(topic);
    }
    topics_->allTopics.clear();
  }
  // The client waits for its tasks next; a delivery still running is one.
  for (const auto& topic : removed) {
    topic->cancel->Cancel();
    MutexLock lock(&topic->deliverMu);
    topic->removed = true;
    topic->delivered.SignalAll();  // ends a pause after an error
  }
}

void topicManager::retire(const std::vector<std::shared_ptr<clientTopic>>& removed) {
  for (const auto& topic : removed) {
    topic->cancel->Cancel();
    MutexLock lock(&topic->deliverMu);
    // Set under the lock deliver uses for its check: a delivery either sees the mark and returns,
    // or has set delivering and is waited for below.
    topic->removed = true;
    topic->delivered.SignalAll();  // ends a pause after an error
    // A callback that removes its own subscription runs on the delivering thread and would
    // otherwise wait for itself forever.
    while (topic->delivering && topic->deliverer != std::this_thread::get_id()) {
      topic->delivered.Wait(&topic->deliverMu);
    }
  }
}

Error topicManager::Subscribe(const std::string& name, std::string id, InvokeSettings* settings,
                              TopicCallback callback) {
  if (id.empty()) {
    Result<std::string> autoID = client_.AutoID();
    if (!autoID.ok()) return autoID.error();
    id = *autoID;
  }
  if (!callback.fn) {
    return Error(ErrorCode::kInvalidInput, "Subscribe: callback must be a function");
  }
  InvokeSettings own;
  // A caller's settings object is itself changed by the lines below, not a copy.
  InvokeSettings& s = settings != nullptr ? *settings : own;
  if (s.Timeout.count() <= 0) s.Timeout = std::chrono::seconds(300);
  s.ByRef = false;
  s.Idempotent = true;
  s.Mode = ResultMode::Normal;
  s.Oneway = false;
  s.Simple = true;
  // The message is read untyped; each callback gets it in its own types.
  s.ResultTypes = {ResultTypeOf<hprose::Value>()};

  std::shared_ptr<clientTopic> topic;
  {
    // Lookup and insertion share one writer lock, so two simultaneous calls with the same name and
    // id cannot start two chains.
    WriterMutexLock lock(&topics_->mu);
    auto& ids = topics_->allTopics[name];
    if (auto it = ids.find(id); it != ids.end()) {
      WriterMutexLock topicLock(&it->second->mu);
      // The callback joins the chain already running. No new call starts, and the settings passed
      // this time have no effect on it.
      it->second->callbacks.push_back(std::move(callback));
      return Error();
    }
    topic = std::make_shared<clientTopic>(std::move(callback));
    ids.emplace(id, topic);
  }
  // Called after the table's lock is released, because round takes that lock again to check the
  // entry.
  round(client_, topics_, name, id, topic, s);
  return Error();
}

void topicManager::round(BaseClient& client, const std::shared_ptr<table>& topics,
                         const std::string& name, const std::string& id,
                         const std::shared_ptr<clientTopic>& topic,
                         const InvokeSettings& settings) {
  auto current = [topics, name, id, topic] {
    ReaderMutexLock lock(&topics->mu);
    auto t = topics->allTopics.find(name);
    if (t == topics->allTopics.end()) return false;
    auto s = t->second.find(id);
    // Compares the subscription itself, not just the id: after an Unsubscribe and a new Subscribe
    // with the same id, the old chain stops and only the new one goes on.
    return s != t->second.end() && s->second == topic;
  };
  if (!current()) return;
  // This copy is used up by Go; the unchanged settings are kept for the next round.
  InvokeSettings call = settings;
  call.Cancel = topic->cancel;
  client.Go(name, {Arg(id)}, std::move(call),
            [&client, topics, name, id, topic, settings, current](Results results, Error err) {
              // A subscription removed while its call was pending ends here:
              // what the call brought back is nobody's any more.
              if (!current()) return;
              if (!err && !results.empty()) {
                const auto* message = std::any_cast<hprose::Value>(&results[0]);
                // A null message is not delivered; the next call simply follows.
                if (message != nullptr && !message->is_null()) {
                  deliver(client, name, *topic, *message);
                }
              }
              if (err) pauseAfterError(*topic);
              round(client, topics, name, id, topic, settings);
            });
}

void topicManager::pauseAfterError(clientTopic& topic) {
  // Fixed once, so a wake-up that is not a removal does not lengthen the pause.
  const auto until = std::chrono::steady_clock::now() + kErrorPause;
  MutexLock lock(&topic.deliverMu);
  while (!topic.removed && topic.delivered.WaitUntil(&topic.deliverMu, until)) {
  }
}

namespace {

// Reads `v` as the given type by writing it out and reading it back.
std::any Convert(const hprose::Value& v, const ResultType& type) {
  hprose::Writer w(false);
  w.WriteValue(v);
  const std::string bytes = w.Take();
  hprose::Reader r(bytes);
  std::any out;
  type.read(r, out);
  return out;
}

}  // namespace

void topicManager::deliver(BaseClient& client, const std::string& name, clientTopic& topic,
                           const hprose::Value& message) {
  {
    // The removed check and the delivering mark are made under one lock, so that retire cannot
    // slip in between them.
    MutexLock lock(&topic.deliverMu);
    if (topic.removed) return;
    topic.delivering = true;
    topic.deliverer = std::this_thread::get_id();
  }
  // Clears the mark however deliver ends, so retire cannot be left waiting. Declared before the
  // try block, it also covers the error report in the catch.
  struct done {
    clientTopic& t;
    ~done() {
      {
        MutexLock lock(&t.deliverMu);
        t.delivering = false;
      }
      t.delivered.SignalAll();
    }
  } finished{topic};
  std::vector<TopicCallback> callbacks;
  {
    ReaderMutexLock lock(&topic.mu);
    // Working on a copy lets a callback subscribe again to this same topic, which needs the writer
    // lock. A callback added that way first gets the next message.
    callbacks = topic.callbacks;
  }
  try {
    for (const TopicCallback& cb : callbacks) {
      Results results;
      if (cb.resultTypes.empty()) {
        results.emplace_back(message);
      } else if (cb.resultTypes.size() == 1) {
        results.push_back(Convert(message, *cb.resultTypes[0]));
      } else {
        const auto* list = message.get_if<hprose::Value::List>();
        // The types are matched to list elements by position. With three types and a list of two,
        // the third result is its type's zero value; a message that is not a list gives zeros
        // throughout, and surplus elements are ignored.
        for (size_t i = 0; i < cb.resultTypes.size(); ++i) {
          results.push_back(list != nullptr && i < list->size()
                                ? Convert((*list)[i], *cb.resultTypes[i])
                                : cb.resultTypes[i]->zero());
        }
      }
      cb.fn(std::move(results), Error());
    }
  } catch (...) {
    client.FireError(name, ErrorFromCurrentException());
  }
}

void topicManager::Unsubscribe(const std::string& name, const std::vector<std::string>& ids) {
  // Asked for before the table is locked, so the client is not called with the lock held.
  const std::string clientID = ids.empty() ? client_.ID() : std::string();
  std::vector<std::shared_ptr<clientTopic>> removed;
  {
    WriterMutexLock lock(&topics_->mu);
    auto t = topics_->allTopics.find(name);
    if (t == topics_->allTopics.end()) return;
    auto take = [&](std::map<std::string, std::shared_ptr<clientTopic>>::iterator it) {
      removed.push_back(std::move(it->second));
      t->second.erase(it);
    };
    if (!ids.empty()) {
      for (const auto& id : ids) {
        // Unknown ids are skipped, and so is an id listed twice, since its entry is gone by then.
        if (auto it = t->second.find(id); it != t->second.end()) take(it);
      }
    } else if (!clientID.empty()) {
      if (auto it = t->second.find(clientID); it != t->second.end()) take(it);
    } else {
      while (!t->second.empty()) take(t->second.begin());
    }
    // A name must not stay behind without ids, because IsSubscribed and SubscribedList look only
    // at names.
    if (t->second.empty()) topics_->allTopics.erase(t);
  }
  // Must come after the lock is released: a callback still running may need the table, and waiting
  // for it with the lock held would deadlock.
  retire(removed);
}

bool topicManager::IsSubscribed(const std::string& name) {
  ReaderMutexLock lock(&topics_->mu);
  return topics_->allTopics.contains(name);
}

std::vector<std::string> topicManager::SubscribedList() {
  // The list is a snapshot; other threads may change the table as soon as this returns.
  ReaderMutexLock lock(&topics_->mu);
  std::vector<std::string> names;
  for (const auto& [name, ids] : topics_->allTopics) names.push_back(name);
  return names;
}

}  // namespace crontab::rpc
