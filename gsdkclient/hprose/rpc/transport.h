// Transport: what a client kind owns to carry one request's bytes to the
// server and bring the reply's bytes back. The invocation core (BaseClient)
// stays the same for every kind; only the transport differs (one multiplexed
// connection, a pool of one-call-at-a-time sockets, HTTP requests).
//
// Contract for every implementation:
//  - SendAndReceive is bounded by ctx.settings.Timeout (the context comes
//    from BaseClient::GetClientContext, which has put the client's default in
//    place of an unset time-out): waiting for a place, connecting, writing
//    and reading all end by that one deadline, with ErrTimeout.
//  - A reply larger than the transport's maximum is an error, never an
//    allocation of the announced size.
//  - After Close every call returns ErrClientIsAlreadyClosed; Close may be
//    called more than once and from any thread.
//  - Every error says by its code whether the request may have reached the
//    peer (errors.h): kNotSent only for a request provably never written
//    (no connection could be made, the transport closed, refused before it
//    left), kMaybeSent for a connection lost or a reply unreadable after the
//    request was queued or written, ErrTimeout, ErrCanceled.
//  - A call whose canceler (ctx.settings.Cancel, cancel.h) fires while it
//    waits on its peer ends at once: the transport holds a CancelScope
//    around that wait whose hook breaks it (BaseClient reports the call's
//    error as ErrCanceled). A connection a canceled call was using is not
//    reused.
//
// Ownership: BaseClient owns its one transport (installed by the client
// kind's constructor) and closes it after the client's own tasks have ended;
// a transport keeps in itself everything it reads while it runs (settings,
// threads, connections), and reads of the client only BaseClient's members
// (as the current URI).
//
// Thread-safety: SendAndReceive may be called from any number of threads.
#pragma once

#include <string_view>

#include "gsdkclient/hprose/rpc/context.h"
#include "gsdkclient/hprose/rpc/handler.h"

namespace crontab::rpc {

class Transport {
 public:
  virtual ~Transport() = default;

  // One exchange: the request out, its reply (or the exchange's error) back.
  virtual FilterResult SendAndReceive(std::string_view request, ClientContext& ctx) = 0;
  // Stops the transport: idle connections are closed, later calls fail.
  virtual void Close() = 0;
};

}  // namespace crontab::rpc
