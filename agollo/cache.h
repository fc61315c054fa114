// The namespace cache: the key/value pairs of every namespace the client
// holds, the backup file that snapshots them, and the input tree that the
// record decoder reads.
//
// Thread-safety: every operation may be called from any thread. A Cache's
// map is replaced as a whole by Replace, so a reader sees a namespace either
// before or after an applied reply, never half of it. NamespaceCache guards
// its table with a readers-writer lock (walks and look-ups shared, insertion
// and Drain exclusive).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agollo/value.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace YAML {
class Node;
}

namespace crontab::agollo {

using KeyValues = std::map<std::string, std::string>;

// A concurrent map from key to text.
class Cache {
 public:
  std::optional<std::string> Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Delete(const std::string& key);
  KeyValues Dump() const;  // a copy
  // Puts `next` in place of the whole map and returns the previous one.
  KeyValues Replace(KeyValues next);

 private:
  mutable Mutex mu_;
  KeyValues kv_ GUARDED_BY(mu_);
};

class NamespaceCache {
 public:
  // The namespace's cache, made empty when absent.
  std::shared_ptr<Cache> MustGetCache(const std::string& ns);
  std::shared_ptr<Cache> Find(const std::string& ns) const;  // nullptr when absent
  void Drain();
  std::map<std::string, KeyValues> Snapshot() const;

  // Writes the snapshot to the backup file `file` (see backup.h).
  Error Dump(const std::string& file) const;
  // Drains, then fills the cache from a backup file. On an error the cache is
  // left empty.
  Error Load(const std::string& file);

  // DecodeSnapshot of the cache as it stands.
  Result<Value> DecodeInput(bool one_namespace) const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Cache>> caches_ GUARDED_BY(mu_);
};

// The decoder's input made from a snapshot of the cache: namespace name ->
// value. A name containing ".yaml" contributes its "content" parsed as YAML,
// else one containing ".json" its "content" parsed as JSON (a missing or
// empty "content" leaves the namespace out); any other namespace its
// key/value pairs as texts. In one-namespace mode with exactly one entry,
// that entry's value alone. Content that does not parse, or is not a mapping,
// is an error naming the namespace, so that a broken document never replaces
// a good record.
Result<Value> DecodeSnapshot(const std::map<std::string, KeyValues>& snapshot, bool one_namespace);

// YAML text to a Value: plain scalars resolve to null, booleans, integers and
// floats (the YAML 1.2 core schema, plus the YAML 1.1 booleans yes/no/on/off
// in their three spellings), quoted scalars stay text. Aliases are expanded
// within the document budget of limits.h (nodes, bytes, depth); an alias
// inside the node it names (a cycle) is an error.
Result<Value> ParseYaml(const std::string& text);
// JSON text to a Value, nested at most kMaxDocumentDepth deep. Error texts
// give the position, never the content.
Result<Value> ParseJson(const std::string& text);
// Walks a parsed YAML tree as ParseYaml does: the error ParseYaml would give
// for a cycle, the nesting or the budget, or none.
Error CheckYamlTree(const YAML::Node& root);

}  // namespace crontab::agollo
