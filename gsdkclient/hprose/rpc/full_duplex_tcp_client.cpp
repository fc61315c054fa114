#include "gsdkclient/hprose/rpc/full_duplex_tcp_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <unordered_map>

#include "gsdkclient/hprose/rpc/cancel.h"
#include "gsdkclient/hprose/rpc/dial.h"
#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {

namespace {

// Buffers the connection's reads so that a burst of small reply frames costs
// one system call instead of three per frame; a read at least as large as the
// buffer goes straight into the caller's memory.
class bufferedReader : public ByteReader {
 public:
  explicit bufferedReader(ByteReader& src) : src_(src), buf_(64 * 1024) {}
  Result<size_t> Read(char* out, size_t n) override {
    if (pos_ == end_) {
      if (n >= buf_.size()) return src_.Read(out, n);
      Result<size_t> k = src_.Read(buf_.data(), buf_.size());
      if (!k.ok() || *k == 0) return k;
      pos_ = 0;
      end_ = *k;
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  ByteReader& src_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace

// A call's response slot: takes one response without waiting.
struct fullDuplexTransport::slot {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  socketResponse response GUARDED_BY(mu);
  std::atomic<bool> ready{false};  // set with done, for a waiter that spins

  void Put(socketResponse r) EXCLUDES(mu) {
    Fill(std::move(r));
    Wake();
  }
  // Put in two halves: Fill stores the answer (no system call), Wake wakes
  // the waiter, so that a thread holding a lock can do the first and leave
  // the wake-up until it has let go.
  void Fill(socketResponse r) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (done) return;
    response = std::move(r);
    done = true;
    ready.store(true, std::memory_order_release);
  }
  void Wake() { cv.Signal(); }
  // Waits for the answer until `deadline`; false when none came in time.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    while (!done) {
      if (!cv.WaitUntil(&mu, deadline)) return done;
    }
    return true;
  }
  FilterResult Take() REQUIRES(mu) { return FilterResult{std::move(response.data), response.err}; }
  // Makes a slot nobody else holds any more ready for another call.
  void Reset() EXCLUDES(mu) {
    MutexLock lock(&mu);
    done = false;
    response = socketResponse{};
    ready.store(false, std::memory_order_relaxed);
  }
};

std::shared_ptr<fullDuplexTransport::slot> fullDuplexTransport::takeSlot() {
  thread_local std::shared_ptr<slot> kept;
  if (kept && kept.use_count() == 1) {
    kept->Reset();
  } else {
    kept = std::make_shared<slot>();
  }
  return kept;
}

namespace {

// What is left of a frame (header, then body) after its first `put` bytes.
std::string FrameRest(std::string_view head, std::string_view body, size_t put) {
  std::string rest;
  rest.reserve(head.size() + body.size() - put);
  if (put < head.size()) rest.append(head.substr(put));
  rest.append(body.substr(put > head.size() ? put - head.size() : 0));
  return rest;
}

}  // namespace

// One connection with its queue, its pending calls and its two threads.
struct fullDuplexTransport::session {
  session(std::shared_ptr<Conn> c, size_t cap, size_t maxFrame)
      : conn(std::move(c)), capacity(cap), maxFrame(maxFrame) {}

  enum class SendResult { kSent, kClosed, kTimedOut, kFailed };
  // Sends one frame. When nothing is being written and nothing waits, the
  // caller writes it itself with one write that never waits (no hand-over
  // to the send thread); what the socket did not take goes to the front of
  // the queue for the send thread. Otherwise the frame is queued, waiting
  // while the queue is full, up to `deadline`. kFailed: the caller's own
  // write failed with *err, and the connection must be ended.
  SendResult Send(std::string_view head, std::string_view body,
                  std::chrono::steady_clock::time_point deadline, Error* err) EXCLUDES(qmu) {
    MutexLock lock(&qmu);
    if (qclosed) return SendResult::kClosed;
    if (!writing && queue.empty()) {
      writing = true;
      lock.Unlock();
      const std::string_view parts[] = {head, body};
      Result<size_t> put = conn->TryWriteParts(parts);
      lock.Lock();
      writing = false;
      if (!put.ok()) {
        *err = put.error();
        return SendResult::kFailed;
      }
      if (*put < head.size() + body.size()) {
        // Ahead of whatever was queued meanwhile: the bytes of one frame
        // must follow each other on the wire.
        if (!qclosed) queue.push_front(FrameRest(head, body, *put));
      } else if (queue.empty()) {
        return SendResult::kSent;
      }
      lock.Unlock();
      qready.Signal();
      return SendResult::kSent;
    }
    while (!qclosed && queue.size() >= capacity) {
      if (!qspace.WaitUntil(&qmu, deadline) && !qclosed && queue.size() >= capacity) {
        return SendResult::kTimedOut;
      }
    }
    if (qclosed) return SendResult::kClosed;
    queue.push_back(FrameRest(head, body, 0));
    // A writer busy now takes the frame when it is done.
    const bool wake = !writing;
    lock.Unlock();
    if (wake) qready.Signal();
    return SendResult::kSent;
  }
  // For the send thread: takes every queued frame once nobody writes, and
  // holds the writing turn until WriteDone; false once the session has ended.
  bool PopAll(std::deque<std::string>& out) EXCLUDES(qmu) {
    MutexLock lock(&qmu);
    while (!qclosed && (queue.empty() || writing)) qready.Wait(&qmu);
    if (qclosed) return false;
    out.swap(queue);
    writing = true;
    lock.Unlock();
    qspace.SignalAll();
    return true;
  }
  void WriteDone() EXCLUDES(qmu) {
    MutexLock lock(&qmu);
    writing = false;
  }
  void CloseQueue() EXCLUDES(qmu) {
    {
      MutexLock lock(&qmu);
      qclosed = true;
      queue.clear();
    }
    qready.SignalAll();
    qspace.SignalAll();
  }

  const std::shared_ptr<Conn> conn;
  const size_t capacity;
  const size_t maxFrame;  // the longest reply body read

  Mutex qmu;
  CondVar qready;  // frames waiting
  CondVar qspace;  // room in the queue
  // Frames waiting, in the order they go out; the first may be the rest of
  // a frame a caller wrote in part.
  std::deque<std::string> queue GUARDED_BY(qmu);
  // A thread writes to the socket now (a caller or the send thread): one
  // writer at a time, so frames never interleave.
  bool writing GUARDED_BY(qmu) = false;
  bool qclosed GUARDED_BY(qmu) = false;

  // The calls waiting for a reply on this connection. Each entry holds one
  // place of the client's limiter.
  Mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<slot>> responses GUARDED_BY(mu);
  bool lost GUARDED_BY(mu) = false;

  std::thread sender;
  std::thread receiver;
};

FullDuplexTCPClient::FullDuplexTCPClient(const std::vector<std::string>& uris)
    : transport_(Install(std::make_unique<fullDuplexTransport>())) {
  FullDuplexTCPClient::SetURIList(uris);
}

void FullDuplexTCPClient::SetURIList(const std::vector<std::string>& uris) {
  CheckAddresses(uris, {"tcp", "tcp4", "tcp6"});
  BaseClient::SetURIList(uris);
}

Error FullDuplexTCPClient::Init() {
  // Init sends nothing: whatever fails here left no request behind.
  Result<rpc::URL> u = ParseURL(URI());
  if (!u.ok()) return NotSent(u.error());
  Result<std::shared_ptr<Conn>> conn = DialConn(u->Scheme, u->Host, Socket, DeadlineIn(Timeout()));
  if (!conn.ok()) return NotSent(conn.error());
  transport_.Connect(std::move(*conn), MaxConcurrentRequests, MaxFrameSize);
  return Error();
}

void fullDuplexTransport::Connect(std::shared_ptr<Conn> conn, int64_t maxConcurrentRequests,
                                  int64_t maxFrameSize) {
  MutexLock init(&initMu_);
  int64_t capacity;
  {
    MutexLock lock(&limiter_.mu);
    if (maxConcurrentRequests > 0) limiter_.MaxConcurrentRequests = maxConcurrentRequests;
    capacity = limiter_.MaxConcurrentRequests;
    limiter_.Broadcast();
  }
  const size_t maxFrame = maxFrameSize > 0 ? static_cast<size_t>(maxFrameSize) : kNoFrameLimit;
  auto fresh = std::make_shared<session>(std::move(conn), static_cast<size_t>(capacity), maxFrame);
  std::shared_ptr<session> old;
  {
    MutexLock lock(&mu_);
    old = std::move(current_);
    current_ = fresh;
    closed_ = false;
  }
  if (old) {
    // Its calls in flight may have reached the server: they must not fail
    // with an error that says "never sent". A no-op when it was already lost.
    close(old.get(), ErrConnectionReplaced);
    retired_.push_back(std::move(old));
  }
  joinRetired();
  fresh->sender = std::thread([this, s = fresh.get()] { sendLoop(s); });
  fresh->receiver = std::thread([this, s = fresh.get()] { recvLoop(s); });
}

void fullDuplexTransport::Close() {
  MutexLock init(&initMu_);
  std::shared_ptr<session> s;
  {
    MutexLock lock(&mu_);
    s = std::move(current_);
    closed_ = true;
  }
  if (s) {
    close(s.get(), ErrClientIsAlreadyClosed);
    retired_.push_back(std::move(s));
  }
  joinRetired();
}

void fullDuplexTransport::joinRetired() {
  // Retired sessions have been closed: their threads end promptly.
  for (auto& s : retired_) {
    if (s->sender.joinable()) s->sender.join();
    if (s->receiver.joinable()) s->receiver.join();
  }
  retired_.clear();
}

FilterResult fullDuplexTransport::SendAndReceive(std::string_view request, ClientContext& ctx) {
  // One deadline for the whole call: a peer that stops reading fills the
  // queue and the limiter, and neither may hold a call past its time-out.
  // The context came from GetClientContext (or is a one-way call's copy of
  // one), which has already put the client's default in place of an unset timeout.
  const auto deadline = DeadlineIn(ctx.settings.Timeout);
  // Refused here rather than by the send thread, which would end the
  // connection and every other call on it.
  if (request.size() > kMaxFrameBody) {
    return FilterResult{{},
                        Error(ErrorCode::kNotSent,
                              "frame body too long: " + std::to_string(request.size()) + " bytes")};
  }
  uint32_t id = nextid_.fetch_add(1) + 1;
  std::shared_ptr<slot> response = takeSlot();
  bool spin = false;
  {
    MutexLock lock(&limiter_.mu);
    if (!limiter_.LimitUntil(deadline)) return FilterResult{{}, ErrTimeout};
    // A lone call spins briefly for its reply instead of sleeping at once:
    // with one call in flight the wake-up is most of the round trip. With
    // more, spinning callers would take the CPU the transport threads need.
    spin = limiter_.requestCount == 1;
  }
  std::shared_ptr<session> s;
  {
    MutexLock lock(&mu_);
    if (!closed_) {
      s = current_;
      MutexLock table(&s->mu);
      // After 2^32 ids the counter comes round and may land on a call still
      // waiting: two calls under one id would take each other's replies.
      while (s->responses.contains(id)) id = nextid_.fetch_add(1) + 1;
      s->responses.emplace(id, response);
    }
  }
  if (!s) {
    unlimit();  // gives the place back and passes the wake-up on
    return FilterResult{{}, ErrClientIsAlreadyClosed};
  }
  // The request goes out from the caller's own bytes behind an 8-byte
  // header; only a frame that has to wait in the queue is copied.
  const std::array<char, 8> head = FullDuplexHeader(id, request.size());
  // Canceling answers the pending entry as a reply would (entry removed,
  // place given back), so the wait below ends at once; a reply or a loss
  // that came first leaves nothing to cancel.
  CancelScope cancel(ctx.settings.Cancel, [this, &s = *s, id, &response = *response] {
    bool erased;
    {
      MutexLock lock(&s.mu);
      erased = s.responses.erase(id) == 1;
    }
    if (!erased) return;
    unlimit();
    response.Put(socketResponse{{}, ErrCanceled});
  });
  if (response->ready.load(std::memory_order_acquire)) {
    // Canceled before its frame went out, or its connection was lost.
    MutexLock lock(&response->mu);
    return response->Take();
  }
  // When the session has ended meanwhile (kClosed), close() has already
  // answered the slot, as it does after a failed write.
  Error writeErr;
  switch (s->Send(std::string_view(head.data(), head.size()), request, deadline, &writeErr)) {
    case session::SendResult::kTimedOut:
      return giveUp(*s, id, *response);
    case session::SendResult::kFailed:
      close(s.get(), writeErr);
      break;
    case session::SendResult::kSent:
    case session::SendResult::kClosed:
      break;
  }

  if (spin) {
    const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (!response->ready.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < std::min(spinEnd, deadline)) {
      std::this_thread::yield();
    }
  }
  {
    slot& r = *response;
    MutexLock lock(&r.mu);
    if (r.WaitUntil(deadline)) return r.Take();
  }
  return giveUp(*s, id, *response);
}

void fullDuplexTransport::unlimit() {
  MutexLock lock(&limiter_.mu);
  limiter_.Unlimit();
}

FilterResult fullDuplexTransport::giveUp(session& s, uint32_t id, slot& response) {
  bool erased;
  {
    MutexLock lock(&s.mu);
    erased = s.responses.erase(id) == 1;
  }
  if (erased) {
    unlimit();
    return FilterResult{{}, ErrTimeout};
  }
  // A reply or the connection's loss answered the slot just before: whoever
  // removed the entry has put the answer in it.
  MutexLock lock(&response.mu);
  return response.Take();
}

void fullDuplexTransport::sendLoop(session* s) {
  // Every frame queued since the last write goes out in one gathered write:
  // with many callers, one system call carries many frames.
  std::deque<std::string> batch;
  std::vector<std::string_view> parts;
  while (s->PopAll(batch)) {
    parts.assign(batch.begin(), batch.end());
    if (Error err = s->conn->WriteParts(parts)) {
      close(s, err);
      return;
    }
    batch.clear();
    s->WriteDone();
  }
}

void fullDuplexTransport::recvLoop(session* s) {
  bufferedReader in(*s->conn);
  for (;;) {
    packet p;
    if (Error err = recvData(in, p, s->maxFrame)) {
      close(s, err);
      return;
    }
    const uint32_t id = DecodeID(p.id);
    std::shared_ptr<slot> waiting;
    {
      MutexLock lock(&s->mu);
      auto it = s->responses.find(id);
      if (it == s->responses.end()) continue;  // its call has timed out: drop it
      waiting = std::move(it->second);
      s->responses.erase(it);
      // The place goes back before the answer: once the call has returned,
      // it is no longer counted. The answer is in before the entry's
      // removal shows, so a caller at its deadline that finds no entry
      // finds the answer.
      unlimit();
      waiting->Fill(socketResponse{std::move(p.body), Error()});
    }
    // The wake-up (a system call when the caller sleeps) outside the
    // table's lock, so that callers entering theirs do not wait for it.
    waiting->Wake();
  }
}

void fullDuplexTransport::close(session* s, const Error& cause) {
  // The calls of the session were queued, written or awaiting their reply:
  // any of them may have reached the server, whatever ended the connection
  // (also Close, whose ErrClientIsAlreadyClosed means "never sent" only for
  // a call made afterwards).
  const Error err = MaybeSent(cause);
  {
    MutexLock lock(&mu_);
    MutexLock table(&s->mu);
    if (s->lost) return;
    s->lost = true;
    if (s == current_.get()) closed_ = true;
    {
      MutexLock places(&limiter_.mu);
      limiter_.requestCount -= static_cast<int64_t>(s->responses.size());
      limiter_.Broadcast();
    }
    for (auto& [id, waiting] : s->responses) waiting->Put(socketResponse{{}, err});
    s->responses.clear();
  }
  s->conn->Shutdown();
  s->CloseQueue();
}

}  // namespace crontab::rpc
