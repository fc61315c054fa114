// ComposeMail hands the transfer SendMail would make to libcurl's IMAP
// client instead of its SMTP client, connected to a minimal IMAP peer inside
// this process, and keeps what arrives in APPEND.
//
// Why IMAP: both protocols write the message with the same MIME composer and
// the same top-level headers, but APPEND carries it as a counted literal,
// byte for byte. SMTP's DATA section would have every byte scanned for
// end-of-data marks on the way out and again on the way in, which costs more
// than composing the message. The message is exactly what a send writes
// before SMTP dot-stuffing; no network and no server are involved.
//
// Everything runs on the calling thread: libcurl's side through a multi
// handle, the peer's side as a non-blocking state machine pumped between
// libcurl's steps (handing bytes between two threads costs more than the
// copying here). libcurl waits for the answer to APPEND inside its closing
// step, where the peer cannot run, so the peer sends that answer together
// with the go-ahead for the literal and then stops writing: libcurl keeps
// what it read past the go-ahead line, finds the answer after writing the
// literal, and its closing LOGOUT meets the end of the stream instead of a
// wait.
//
// The peer listens on an abstract local socket under a name no other
// compose uses at the same time, and serves only a connection from this
// process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <random>
#include <string_view>

#include "tools/mail.h"
#include "tools/mail_transfer.h"
#include "utils/text.h"

namespace crontab::tools {
namespace {

// Longest command line the peer takes; libcurl's are far shorter.
constexpr size_t kMaxLine = 4096;

// A whole compose may take this long before libcurl gives up.
constexpr long kComposeTimeoutMs = 60000;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// The IMAP side: accepts the one connection, greets, answers every command
// with a tagged OK and reads an APPEND's literal ("{size}" at the end of its
// line) into the message. Never blocks.
class ImapPeer {
 public:
  // Listens; false when no socket could be made.
  bool Listen(std::string& name) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = std::random_device{}();
    name = "crontab-mail-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
           std::to_string(counter++);
    listen_.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_.fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // leading NUL: abstract
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::bind(listen_.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
           ::listen(listen_.fd, 4) == 0;
  }

  // The socket the peer waits on for its next step; -1 once it is done.
  int WaitFd() const { return conn_.fd >= 0 ? conn_.fd : listen_.fd; }
  // True when an answer waits for room in the socket.
  bool WantsToWrite() const { return !out_.empty(); }

  // Does what can be done without waiting.
  void Pump() {
    if (conn_.fd < 0) {
      if (listen_.fd < 0 || !Accept()) return;
    }
    for (;;) {
      if (!Flush()) return Drop();
      if (literal_left_ > 0) {
        ssize_t n = ::recv(conn_.fd, message_.data() + (message_.size() - literal_left_),
                           literal_left_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && WouldBlock()) return;
        if (n <= 0) return Drop();
        literal_left_ -= static_cast<size_t>(n);
        continue;
      }
      if (size_t eol = in_.find("\r\n"); eol != std::string::npos) {
        std::string line = in_.substr(0, eol);
        in_.erase(0, eol + 2);
        Command(line);
        continue;
      }
      if (in_.size() > kMaxLine) return Drop();
      char chunk[kMaxLine];
      ssize_t n = ::recv(conn_.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && WouldBlock()) return;
      if (n <= 0) return Drop();
      in_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool received() const { return received_; }
  std::string& message() { return message_; }

 private:
  static bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  // Takes a pending connection from this process; refuses any other.
  bool Accept() {
    for (;;) {
      int fd = ::accept4(listen_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return false;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
        ::close(fd);
        continue;
      }
      conn_.fd = fd;
      listen_.Close();
      out_ = "* OK ready\r\n";
      return true;
    }
  }

  void Command(const std::string& line) {
    std::string_view rest(line);
    std::string_view tag = rest.substr(0, rest.find(' '));
    rest.remove_prefix(std::min(rest.size(), tag.size() + 1));
    std::string_view verb = rest.substr(0, rest.find(' '));
    if (appended_) return;  // the end of the APPEND and LOGOUT: answered already
    if (utils::EqualFold(verb, "APPEND") && StartLiteral(line, std::string(tag))) return;
    if (utils::EqualFold(verb, "CAPABILITY")) out_ += "* CAPABILITY IMAP4rev1\r\n";
    if (utils::EqualFold(verb, "LOGOUT")) {
      out_ += "* BYE\r\n";
      close_after_flush_ = true;
    }
    out_ += std::string(tag) + " OK done\r\n";
  }

  // `line` ends in "{size}": asks for the literal and reads it into the
  // message, taking what already arrived with the line.
  bool StartLiteral(const std::string& line, const std::string& tag) {
    size_t open = line.rfind('{');
    size_t size = 0;
    if (open == std::string::npos || line.back() != '}' ||
        std::from_chars(line.data() + open + 1, line.data() + line.size() - 1, size).ec !=
            std::errc()) {
      return false;
    }
    // The answer goes with the go-ahead (see the top of this file).
    out_ += "+ go ahead\r\n" + tag + " OK done\r\n";
    shut_after_flush_ = true;
    message_.assign(size, '\0');
    size_t have = std::min(size, in_.size());
    message_.replace(0, have, in_, 0, have);
    in_.erase(0, have);
    literal_left_ = size - have;
    received_ = true;
    appended_ = true;
    return true;
  }

  // Sends what is queued; false when the connection is gone.
  bool Flush() {
    while (!out_.empty()) {
      ssize_t n = ::send(conn_.fd, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && WouldBlock()) return true;
      if (n <= 0) return false;
      out_.erase(0, static_cast<size_t>(n));
    }
    if (close_after_flush_) return false;
    if (shut_after_flush_) {
      ::shutdown(conn_.fd, SHUT_WR);
      shut_after_flush_ = false;
    }
    return true;
  }

  void Drop() {
    conn_.Close();
    listen_.Close();
    // A literal cut short is not a message.
    if (literal_left_ > 0) received_ = false;
  }

  Fd listen_;
  Fd conn_;
  std::string in_;
  std::string out_;
  std::string message_;
  size_t literal_left_ = 0;
  bool appended_ = false;
  bool received_ = false;
  bool close_after_flush_ = false;
  bool shut_after_flush_ = false;
};

// Runs the transfer through a multi handle, pumping the peer between
// libcurl's steps.
CURLcode Drive(CURL* h, ImapPeer& peer) {
  CurlMulti multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_GOT_NOTHING;  // until libcurl reports the transfer done
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    peer.Pump();
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    curl_waitfd extra{};
    extra.fd = peer.WaitFd();
    extra.events = static_cast<short>(CURL_WAIT_POLLIN |
                                      (peer.WantsToWrite() ? CURL_WAIT_POLLOUT : 0));
    curl_multi_poll(multi.get(), &extra, extra.fd >= 0 ? 1 : 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

}  // namespace

Result<std::string> ComposeMail(const std::string& user, const Mail& mail) {
  auto transfer = MailTransfer::Make(user, mail);
  if (!transfer.ok()) return transfer.error();
  ImapPeer peer;
  std::string name;
  if (!peer.Listen(name)) return Error("compose: cannot listen on a local socket");
  CURL* h = (*transfer)->easy();
  curl_easy_setopt(h, CURLOPT_URL, "imap://localhost/INBOX");
  curl_easy_setopt(h, CURLOPT_ABSTRACT_UNIX_SOCKET, name.c_str());
  // libcurl's largest upload buffer: fewer steps between libcurl and the peer.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kComposeTimeoutMs);
  Error err = (*transfer)->Perform([&](CURL* easy) { return Drive(easy, peer); });
  if (err) return err;
  if (!peer.received()) return Error("compose: no message was written");
  return std::move(peer.message());
}

}  // namespace crontab::tools
