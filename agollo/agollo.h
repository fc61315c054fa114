// Package functions of the configuration-service client: start the default
// client from the environment or "agollo.json", decode its namespaces into a
// record, and keep that record current.
//
// The service makes one call at start-up:
//
//   std::shared_mutex rw;
//   EntityServer conf;
//   Error err = agollo::StartAndUnmarshalOnChange<EntityServer>(
//       conf,
//       [](const agollo::ChangeEvent& e, Error decode_err) { /* reload */ },
//       [&](EntityServer&& fresh) {
//         std::unique_lock lock(rw);
//         conf = std::move(fresh);
//       });
//
// The backup file (EnableLocalCache) is written only with a configuration
// that decodes into R, so a start from it gives the last record that worked.
// After every change event the listener thread decodes the whole cache into
// a new record (every field at its initial value), commits it only when the
// decoding succeeded, then calls the handler with the event and the decoding
// error, one event at a time. Without a commit step the record is assigned
// directly, which is safe only when nothing else reads it concurrently.
//
// Thread-safety: the package functions may be called from any thread; the
// default client is replaced by each StartWithConf.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agollo/change.h"
#include "agollo/client.h"
#include "agollo/conf.h"
#include "utils/error.h"

namespace crontab::agollo {

// Options that the package functions give every client they make.
void SetDefaultOptions(ClientOptions opts);
ClientOptions DefaultOptions();

// The client made by the last StartWithConf; nullptr before.
std::shared_ptr<Client> DefaultClient();

// Settings from the environment, else from "agollo.json"; then StartWithConf.
Error Start();
Error StartWithConfFile(const std::string& file_name);
// An empty TagName becomes "config". The client becomes the default client
// before it starts, even when starting fails.
Error StartWithConf(Conf conf);

// Stops the default client, if any (ends its threads).
Error Stop();

template <class R>
Error Unmarshal(R& record) {
  auto client = DefaultClient();
  if (!client) return Error("agollo: no client started");
  // Decode into a copy so that a failed decoding leaves the record as it was.
  R copy = record;
  if (Error err = client->Unmarshal(copy)) return err;
  record = std::move(copy);
  return Error();
}

void OnConfigChange(std::function<void(const ChangeEvent&)> run);

namespace internal {

// Start with ClientOptions::Check set to `check`: the backup file then only
// ever holds a configuration that decodes into the caller's record.
Error StartChecked(RecordCheck check);

template <class R>
Error CheckRecord(const Value& input, std::string_view tag) {
  R fresh{};
  return DecodeRecord(input, fresh, tag);
}

}  // namespace internal

template <class R>
Error StartAndUnmarshal(R& record) {
  if (Error err = internal::StartChecked(&internal::CheckRecord<R>)) return err;
  return Unmarshal(record);
}

template <class R>
using Commit = std::function<void(R&& fresh)>;
using ChangeHandler = std::function<void(const ChangeEvent&, Error)>;

template <class R>
Error StartAndUnmarshalOnChange(R& record, ChangeHandler run, Commit<R> commit = nullptr) {
  if (Error err = internal::StartChecked(&internal::CheckRecord<R>)) return err;
  auto client = DefaultClient();
  R initial = record;
  if (Error err = client->Unmarshal(initial)) return err;
  if (commit) {
    commit(std::move(initial));
  } else {
    record = std::move(initial);
  }
  Client* c = client.get();  // the listener thread belongs to the client
  c->OnConfigChange(
      [c, &record, run = std::move(run), commit = std::move(commit)](const ChangeEvent& e) {
        R fresh{};
        Error err = c->Unmarshal(fresh);
        if (!err) {
          if (commit) {
            commit(std::move(fresh));
          } else {
            record = std::move(fresh);
          }
        }
        if (run) run(e, err);
      });
  return Error();
}

}  // namespace crontab::agollo
