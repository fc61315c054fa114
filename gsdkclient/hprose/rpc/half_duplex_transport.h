// The pooled half-duplex socket transport: each connection carries one call
// at a time. A call borrows an idle connection from the pool (or opens a new
// one while fewer than the pool's capacity are open), writes one request
// frame, reads one reply frame and gives the connection back. Callers that
// find every connection busy wait for one, up to their call's deadline.
//
// Frames are the half-duplex frames of the full-duplex transport (frame.h):
// a 4-byte big-endian body length, then the body; no flag, no request id.
//
// Connections: opened lazily by the factory, at most MaxPoolSize at once.
// One that fails a write or a read, or whose call passes its deadline, is
// closed and never reused. With an idle time-out above 0 an idle connection
// is closed once it has sat in the pool that long (one reaper thread per
// transport, started by the first SetIdleTimeout above 0).
//
// Thread-safety: every member may be called from any thread. Close fails the
// waiting callers and closes the idle connections; a connection in use is
// closed by its call when that ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "gsdkclient/hprose/rpc/dial.h"
#include "gsdkclient/hprose/rpc/transport.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace crontab::rpc {

// The longest body a half-duplex frame can carry (a 32-bit length).
inline constexpr size_t kMaxHalfDuplexBody = 0xffffffffu;

// Writes one half-duplex frame: a buffer of 2048 bytes when 1020 < n <= 1400,
// else 1024 when n > 508, else 512; header and body go out in one write when
// they fit in it, otherwise the full buffer and then the rest of the body.
[[nodiscard]] Error hdSendData(ByteWriter& w, std::string_view body);

// Reads one half-duplex frame's body. A length above maxLength is refused
// before any of the body is read ("frame length <n> exceeds the limit of <max>
// bytes"); below it the body grows as its bytes arrive. ErrEOF when the
// stream ends before the first byte of the header or of the body,
// ErrUnexpectedEOF when it ends part-way.
[[nodiscard]] Result<std::string> hdRecvData(ByteReader& r, size_t maxLength);

class halfDuplexSocketTransport final : public Transport {
 public:
  // Opens a connection; must return by the deadline it is given.
  using ConnFactory = std::function<Result<std::unique_ptr<Stream>>(Deadline)>;

  // Default capacity: the number of processors.
  static int DefaultPoolSize();

  explicit halfDuplexSocketTransport(ConnFactory createConn, int poolSize = DefaultPoolSize());
  ~halfDuplexSocketTransport() override;

  FilterResult SendAndReceive(std::string_view request, ClientContext& ctx) override;
  void Close() override;

  std::chrono::nanoseconds IdleTimeout();
  // 0 or less: idle connections stay open.
  void SetIdleTimeout(std::chrono::nanoseconds d);
  // The pool's capacity; 0 once closed.
  int MaxPoolSize();
  // Ignored when size <= 0. Idle connections beyond a smaller capacity are
  // closed; connections in use beyond it are closed when their calls end.
  void SetMaxPoolSize(int size);
  // The longest reply body accepted. Default: 8 MiB.
  void SetMaxReplySize(size_t n);
  size_t MaxReplySize();

  // Connections open now (idle or in use).
  int ConnCount();

 private:
  struct entry {
    std::unique_ptr<Stream> conn;
    Deadline idleUntil;
  };

  Result<std::unique_ptr<Stream>> fetchConn(Deadline deadline) EXCLUDES(mu_);
  void putBack(std::unique_ptr<Stream> conn) EXCLUDES(mu_);
  void drop(std::unique_ptr<Stream> conn) EXCLUDES(mu_);
  void reap() EXCLUDES(mu_);

  const ConnFactory createConn_;

  Mutex mu_;
  CondVar cond_;                            // a connection or a place came free
  CondVar reaperWake_;                      // the idle set or the time-out changed
  std::deque<entry> idle_ GUARDED_BY(mu_);  // most recently used at the back
  size_t capacity_ GUARDED_BY(mu_);
  int connCount_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::chrono::nanoseconds idleTimeout_ GUARDED_BY(mu_){0};
  size_t maxReply_ GUARDED_BY(mu_) = size_t{8} << 20;
  std::thread reaper_ GUARDED_BY(mu_);  // joined by Close
};

}  // namespace crontab::rpc
