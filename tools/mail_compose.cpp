// ComposeMail runs the very transfer SendMail would, against a minimal SMTP
// listener on an abstract local socket inside this process, and keeps what
// arrives in DATA. That way the bytes are exactly those libcurl's composer
// writes, without a network and without a server.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/mail.h"
#include "tools/mail_transfer.h"

namespace crontab::tools {
namespace {

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Undoes SMTP dot-stuffing: a line that starts with '.' lost that dot.
std::string Unstuff(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t from = data.substr(0, 1) == "." ? 1 : 0;
  for (size_t dot; (dot = data.find("\r\n.", from)) != std::string_view::npos; from = dot + 3) {
    out.append(data.substr(from, dot + 2 - from));
  }
  out.append(data.substr(from));
  return out;
}

// Answers one SMTP client on `fd` with success until it quits or closes;
// the first message it receives goes into `message`.
void Answer(int fd, std::string& message, bool& received) {
  if (!SendAll(fd, "220 localhost\r\n")) return;
  std::string buf;
  bool in_data = false;
  size_t scanned = 0;
  std::vector<char> chunk(1 << 18);
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk.data(), static_cast<size_t>(n));
    for (;;) {
      if (in_data) {
        // The end mark is a line holding a single dot.
        size_t msg_len = 0;
        size_t consumed = 3;
        if (buf.compare(0, 3, ".\r\n") != 0) {
          size_t pos = buf.find("\r\n.\r\n", scanned > 4 ? scanned - 4 : 0);
          if (pos == std::string::npos) {
            scanned = buf.size();
            break;
          }
          msg_len = pos + 2;
          consumed = pos + 5;
        }
        if (!received) {
          message = Unstuff(std::string_view(buf).substr(0, msg_len));
          received = true;
        }
        buf.erase(0, consumed);
        in_data = false;
        scanned = 0;
        if (!SendAll(fd, "250 ok\r\n")) return;
        continue;
      }
      size_t eol = buf.find("\r\n");
      if (eol == std::string::npos) break;
      std::string verb = buf.substr(0, std::min<size_t>(4, eol));
      for (char& c : verb) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      buf.erase(0, eol + 2);
      std::string_view reply = "250 ok\r\n";
      if (verb == "DATA") {
        reply = "354 go ahead\r\n";
        in_data = true;
        scanned = 0;
      } else if (verb == "QUIT") {
        SendAll(fd, "221 bye\r\n");
        return;
      } else if (verb != "EHLO" && verb != "HELO" && verb != "MAIL" && verb != "RCPT" &&
                 verb != "RSET" && verb != "NOOP") {
        reply = "502 not here\r\n";
      }
      if (!SendAll(fd, reply)) return;
    }
  }
}

// A listening socket in the abstract namespace, under a name no other
// compose uses at the same time.
struct Listener {
  int fd = -1;
  std::string name;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

Error Listen(Listener& l) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  l.name = "crontab-mail-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
           std::to_string(counter++);
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return Error("compose: cannot make a socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, l.name.data(), l.name.size());  // leading NUL: abstract
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + l.name.size());
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.fd, 4) != 0) {
    return Error("compose: cannot listen on a local socket");
  }
  return Error();
}

// Accepts connections until one comes from this process, and serves it.
void Serve(int listen_fd, std::string& message, bool& received) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
      ::close(fd);
      continue;
    }
    Answer(fd, message, received);
    ::close(fd);
    return;
  }
}

}  // namespace

Result<std::string> ComposeMail(const std::string& user, const Mail& mail) {
  auto transfer = MailTransfer::Make(user, mail);
  if (!transfer.ok()) return transfer.error();
  Listener listener;
  if (auto err = Listen(listener); err) return err;
  std::string message;
  bool received = false;
  Error err;
  {
    std::jthread server([&] { Serve(listener.fd, message, received); });
    CURL* h = (*transfer)->easy();
    curl_easy_setopt(h, CURLOPT_URL, "smtp://localhost/localhost");
    curl_easy_setopt(h, CURLOPT_ABSTRACT_UNIX_SOCKET, listener.name.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);  // fewer, larger writes
    err = (*transfer)->Perform();
    transfer = Error();  // ends the connection
    ::shutdown(listener.fd, SHUT_RDWR);  // wakes the server when nothing connected
  }
  if (err) return err;
  if (!received) return Error("compose: no message was written");
  return message;
}

}  // namespace crontab::tools
