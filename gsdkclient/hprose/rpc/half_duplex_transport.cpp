/*
 * Exchanges framed requests and replies over a bounded pool of connections. A call runs fetchConn,
 * hdSendData and hdRecvData, then putBack on success or drop on failure or cancellation. mu_
 * guards the pool, whose central rule is connCount_: it covers connections idle, in use and being
 * dialed, so each path that closes one must lower it. Dialing, socket I/O and closing run with mu_
 * released, so a slow peer can't hold up the lock.
 */
#include "gsdkclient/hprose/rpc/half_duplex_transport.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "gsdkclient/hprose/rpc/cancel.h"
#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/frame.h"

namespace crontab::rpc {

namespace {

constexpr size_t kFirstChunk = 64 * 1024;

// A body of up to 1400 bytes fits together with its 4-byte header: 1020 gives 1024, an exact fit,
// and 1021 gives 2048. Above that the size falls back to 1024, so a body of 1401 goes out as 1024
// bytes and then the remaining 381.
size_t BufferSize(size_t n) {
  if (n > 1020 && n <= 1400) return 2048;
  if (n > 508) return 1024;
  return 512;
}

}  // namespace

Error hdSendData(ByteWriter& w, std::string_view body) {
  const size_t n = body.size();
  if (n > kMaxHalfDuplexBody) {
    return Error(ErrorCode::kNotSent, "frame body too long: " + std::to_string(n) + " bytes");
  }
  const size_t b = BufferSize(n);
  std::array<char, 2048> buf;
  auto word = EncodeID(static_cast<uint32_t>(n));
  std::memcpy(buf.data(), word.data(), 4);
  if (n <= b - 4) {
    std::memcpy(buf.data() + 4, body.data(), n);
    return w.Write(std::string_view(buf.data(), 4 + n));
  }
  std::memcpy(buf.data() + 4, body.data(), b - 4);
  if (Error e = w.Write(std::string_view(buf.data(), b))) return e;
  return w.Write(body.substr(b - 4));
}

Result<std::string> hdRecvData(ByteReader& r, size_t maxLength) {
  std::array<unsigned char, 4> head;
  if (Error e = ReadFull(r, reinterpret_cast<char*>(head.data()), 4)) return e;
  const size_t length = DecodeID(head);
  if (length > maxLength) {
    return Error("frame length " + std::to_string(length) + " exceeds the limit of " +
                 std::to_string(maxLength) + " bytes");
  }
  std::string body;
  size_t got = 0;
  // The length is only the peer's claim, so memory follows the bytes received: for a body of 200
  // KiB the buffer grows from 64 to 128 to 200 KiB. A length of 0 skips the loop and gives an
  // empty body.
  body.resize(std::min(length, kFirstChunk));
  while (got < length) {
    // Growing a full buffer first keeps the read size above 0; a read of 0 bytes would be taken
    // for the end of the stream.
    if (got == body.size()) body.resize(std::min(length, body.size() * 2));
    Result<size_t> k = r.Read(body.data() + got, body.size() - got);
    if (!k.ok()) return k.error();
    if (*k == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *k;
  }
  return body;
}

int halfDuplexSocketTransport::DefaultPoolSize() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

halfDuplexSocketTransport::halfDuplexSocketTransport(ConnFactory createConn, int poolSize)
    : createConn_(std::move(createConn)), capacity_(static_cast<size_t>(std::max(1, poolSize))) {}

// Close joins the reaper, which uses this object's members, but doesn't wait for calls in
// progress; those must have returned before destruction.
halfDuplexSocketTransport::~halfDuplexSocketTransport() { Close(); }

FilterResult halfDuplexSocketTransport::SendAndReceive(std::string_view request,
                                                       ClientContext& ctx) {
  const Deadline deadline = DeadlineIn(ctx.settings.Timeout);
  if (request.size() > kMaxHalfDuplexBody) {
    return FilterResult{{},
                        Error(ErrorCode::kNotSent,
                              "frame body too long: " + std::to_string(request.size()) + " bytes")};
  }
  // Until a connection is there nothing has been written.
  Result<std::unique_ptr<Stream>> conn = fetchConn(deadline);
  if (!conn.ok()) return FilterResult{{}, NotSent(conn.error())};
  std::unique_ptr<Stream> c = std::move(*conn);
  size_t maxReply;
  {
    MutexLock lock(&mu_);
    maxReply = maxReply_;
  }
  // Canceling shuts the connection down: the write or read in progress
  // ends, and the connection is not reused.
  bool shut = false;
  Result<std::string> reply = [&] {
    CancelScope cancel(ctx.settings.Cancel, [&c, &shut] {
      c->Shutdown();
      shut = true;
    });
    c->SetDeadline(deadline);
    Error err = hdSendData(*c, request);
    Result<std::string> r = err ? Result<std::string>(err) : hdRecvData(*c, maxReply);
    // A pooled connection must not carry this call's deadline into the next one.
    c->SetDeadline(kNoDeadline);
    return r;
  }();
  // A write that failed may have put part of the request, or all of it, on
  // the wire; a read that failed came after the whole request.
  if (shut) {
    drop(std::move(c));
    return reply.ok() ? FilterResult{std::move(*reply), Error()}
                      : FilterResult{{}, MaybeSent(reply.error())};
  }
  if (!reply.ok()) {
    // Unread bytes of this reply could otherwise be taken for the start of the next call's frame.
    drop(std::move(c));
    return FilterResult{{}, MaybeSent(reply.error())};
  }
  putBack(std::move(c));
  return FilterResult{std::move(*reply), Error()};
}

Result<std::unique_ptr<Stream>> halfDuplexSocketTransport::fetchConn(Deadline deadline) {
  {
    MutexLock lock(&mu_);
    for (;;) {
      if (closed_) return ErrClientIsAlreadyClosed;
      if (!idle_.empty()) {
        std::unique_ptr<Stream> c = std::move(idle_.back().conn);
        idle_.pop_back();
        return c;
      }
      if (static_cast<size_t>(connCount_) < capacity_) {
        // The place is taken before dialing without the lock, so callers dialing at once can't
        // exceed the capacity.
        ++connCount_;
        break;
      }
      // Bounded by the call's deadline: a pool held by a frozen peer must
      // not keep a caller past its time-out.
      if (!cond_.WaitUntil(&mu_, deadline) && idle_.empty() && !closed_ &&
          static_cast<size_t>(connCount_) >= capacity_) {
        // A connection or place that came free just as the wait timed out is taken by another pass
        // instead.
        return ErrTimeout;
      }
    }
  }
  Result<std::unique_ptr<Stream>> c = createConn_(deadline);
  if (!c.ok()) {
    MutexLock lock(&mu_);
    // Without this, each failed dial would shrink the pool for good.
    --connCount_;
    cond_.Signal();
  }
  return c;
}

void halfDuplexSocketTransport::putBack(std::unique_ptr<Stream> conn) {
  MutexLock lock(&mu_);
  // After a cut from 8 to 3 with 5 in use, the first two returned are dropped (5 and 4 exceed 3)
  // and the third is kept.
  if (closed_ || static_cast<size_t>(connCount_) > capacity_) {
    lock.Unlock();
    drop(std::move(conn));
    return;
  }
  const bool timed = idleTimeout_.count() > 0;
  idle_.push_back(entry{std::move(conn), timed ? DeadlineIn(idleTimeout_) : kNoDeadline});
  cond_.Signal();
  if (timed) reaperWake_.Signal();
}

void halfDuplexSocketTransport::drop(std::unique_ptr<Stream> conn) {
  {
    MutexLock lock(&mu_);
    --connCount_;
    cond_.Signal();
  }
  conn.reset();  // closes the socket outside the lock
}

void halfDuplexSocketTransport::reap() {
  MutexLock lock(&mu_);
  while (!closed_) {
    Deadline next = kNoDeadline;
    for (const entry& e : idle_) next = std::min(next, e.idleUntil);
    if (next == kNoDeadline) {
      reaperWake_.Wait(&mu_);
      continue;
    }
    if (reaperWake_.WaitUntil(&mu_, next)) continue;
    const Deadline now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Stream>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->idleUntil <= now) {
        expired.push_back(std::move(it->conn));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    connCount_ -= static_cast<int>(expired.size());
    cond_.SignalAll();
    lock.Unlock();
    expired.clear();
    lock.Lock();
  }
}

void halfDuplexSocketTransport::Close() {
  // Both are filled under the lock and dealt with after it: the reaper needs mu_ to see closed_,
  // so joining it with the lock held would deadlock. A second Close finds neither.
  std::deque<entry> idle;
  std::thread reaper;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    idle.swap(idle_);
    connCount_ -= static_cast<int>(idle.size());
    reaper.swap(reaper_);
  }
  cond_.SignalAll();
  reaperWake_.SignalAll();
  if (reaper.joinable()) reaper.join();
}

std::chrono::nanoseconds halfDuplexSocketTransport::IdleTimeout() {
  MutexLock lock(&mu_);
  return idleTimeout_;
}

void halfDuplexSocketTransport::SetIdleTimeout(std::chrono::nanoseconds d) {
  MutexLock lock(&mu_);
  idleTimeout_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
  const Deadline until = idleTimeout_.count() > 0 ? DeadlineIn(idleTimeout_) : kNoDeadline;
  // Time already spent idle is forgotten: each connection gets the full new time-out from now.
  for (entry& e : idle_) e.idleUntil = until;
  if (idleTimeout_.count() > 0 && !closed_ && !reaper_.joinable()) {
    reaper_ = std::thread([this] { reap(); });
  }
  reaperWake_.Signal();
}

int halfDuplexSocketTransport::MaxPoolSize() {
  MutexLock lock(&mu_);
  return closed_ ? 0 : static_cast<int>(capacity_);
}

void halfDuplexSocketTransport::SetMaxPoolSize(int size) {
  if (size <= 0) return;
  std::vector<std::unique_ptr<Stream>> surplus;
  {
    MutexLock lock(&mu_);
    capacity_ = static_cast<size_t>(size);
    // Only the idle count is compared, and the longest idle go first. With 5 idle and 3 in use, a
    // capacity of 4 closes one here, leaving 7; putBack then drops the next three returned.
    while (idle_.size() > capacity_) {
      surplus.push_back(std::move(idle_.front().conn));
      idle_.pop_front();
      --connCount_;
    }
  }
  cond_.SignalAll();
}

void halfDuplexSocketTransport::SetMaxReplySize(size_t n) {
  MutexLock lock(&mu_);
  maxReply_ = n;
}

size_t halfDuplexSocketTransport::MaxReplySize() {
  MutexLock lock(&mu_);
  return maxReply_;
}

// Includes places taken by dials still in progress.
int halfDuplexSocketTransport::ConnCount() {
  MutexLock lock(&mu_);
  return connCount_;
}

}  // namespace crontab::rpc
