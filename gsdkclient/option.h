// Option: the connection settings of a VADI instance (see instance.h).
//
// A plain record; NewInstance fills in the defaults below and writes them
// back into the caller's Option.
#pragma once

#include <cstdint>
#include <string>

namespace crontab::gsdk {

struct Option {
  std::string IP;       // host of the VADI service
  int64_t Port = 0;     // TCP port
  std::string AppID;    // application id: first element of every request prefix
  std::string AuthKey;  // shared key: enters only the signature, never the wire or a log

  // Slow-call report threshold, in MILLISECONDS (the report line says
  // "seconds"; that text is kept as operators know it). When positive, every
  // attempt is timed and one taking SlowLimit ms or more writes
  //   "[<method>] vadi call times exceeds <SlowLimit> seconds\n"
  // to standard output. 0 or less: calls are not timed.
  int64_t SlowLimit = 0;

  // Most idle facades the instance's pool keeps (PutClient drops the rest).
  // Default: 64 when 0 or less (not written back).
  int64_t MaxPoolSize = 0;

  // Calls in flight on the connection. Default: 51200 when 0 or less.
  int64_t MaxConcurrentRequests = 0;

  // Pause in milliseconds after a failed reconnect (taken while no other
  // call may go out), and before re-sending a call the service answered
  // "service stopped". Default: 500 when 0; a negative value stays and means
  // no pause.
  int64_t RetryInterval = 0;

  // Failed reconnects tolerated per call. Default: 10 when 0; a negative
  // value stays, so the first failed reconnect ends the call. Also bounds the
  // re-sends after successful reconnects: at most max(RetryCount, 1).
  int64_t RetryCount = 0;
};

}  // namespace crontab::gsdk
