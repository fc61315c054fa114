// Package functions of the configuration-service client: start the default
// client from the environment or "agollo.json", decode its namespaces into a
// record, and keep that record current.
//
// The service makes one call at start-up, and puts each configuration in
// use itself (it may refuse one, e.g. when a database it names cannot be
// opened):
//
//   Error err = agollo::StartAndApply<EntityServer>({
//       .start = [](EntityServer&& first) { return Apply(first); },
//       .change = [](const agollo::ChangeEvent& e, EntityServer* fresh,
//                    Error decode_err) { return fresh ? Apply(*fresh) : decode_err; }});
//
// The backup file (EnableLocalCache) then only ever holds a configuration
// the service put in use. StartAndUnmarshalOnChange is the simpler form
// without refusal: the backup file holds every configuration that decodes
// into R; after every change event the listener thread decodes the whole
// cache into a new record (every field at its initial value), commits it
// only when the decoding succeeded, then calls the handler with the event
// and the decoding error, one event at a time. Without a commit step the
// record is assigned directly, which is safe only when nothing else reads it
// concurrently.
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
// ever holds a configuration that decodes into the caller's record. With
// `backupWhenApplied`, only one that the caller applied (KeepBackup).
Error StartChecked(RecordCheck check, bool backupWhenApplied = false);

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

// A user that puts each configuration in use and may refuse it.
template <class R>
struct Applier {
  // The first record. An error ends the start (it is StartAndApply's).
  std::function<Error(R&& initial)> start;
  // A change event with the newly decoded record, or with nullptr and the
  // decoding's error. The error returned says the configuration was not put
  // in use.
  std::function<Error(const ChangeEvent&, R* fresh, Error decodeErr)> change;
  // Told, when `start` refused what the service served and then accepted
  // the backup file's record, why the served one was refused. Optional.
  std::function<void(const Error& refused)> startedFromBackup;
};

// Starts the default client, decodes the namespaces into a record (every
// field at its initial value) and hands it to `applier.start`; afterwards,
// on the client's listener thread, one event at a time, every change event
// is decoded the same way and handed to `applier.change`. The backup file
// (EnableLocalCache) is written only with the configuration the applier
// accepted, exactly the one it was handed, so that a start from it gives the
// last configuration that was in use, never one that was refused. When
// `start` refuses what the service served, the backup file's record (the
// configuration last in use) is handed to it instead; only when that is
// refused too (or there is none) does the start fail, with the first error.
template <class R>
Error StartAndApply(Applier<R> applier) {
  if (Error err = internal::StartChecked(&internal::CheckRecord<R>, true)) return err;
  auto client = DefaultClient();
  // Changes made while the first record is applied wait for the listener
  // instead of being dropped.
  client->WatchUpdate();
  const BackupSnapshot first = client->Snapshot();
  R initial{};
  if (Error err = client->Decode(first, initial)) return err;
  if (Error refused = applier.start(std::move(initial))) {
    auto fallback = client->FallbackSnapshot();
    if (!fallback.ok() || *fallback == first) return refused;
    R previous{};
    if (client->Decode(*fallback, previous)) return refused;
    if (applier.start(std::move(previous))) return refused;
    if (applier.startedFromBackup) applier.startedFromBackup(refused);
  } else {
    client->KeepBackup(first);
  }
  Client* c = client.get();  // the listener thread belongs to the client
  c->OnConfigChange([c, change = std::move(applier.change)](const ChangeEvent& e) {
    const BackupSnapshot snapshot = c->Snapshot();
    R fresh{};
    Error decodeErr = c->Decode(snapshot, fresh);
    const bool decoded = !decodeErr;
    Error refused = change(e, decoded ? &fresh : nullptr, std::move(decodeErr));
    if (decoded && !refused) c->KeepBackup(snapshot);
  });
  return Error();
}

}  // namespace crontab::agollo
