/*
 * Exercises the socket streams, the gathered writes of Conn and the TLS client over real local
 * sockets. Frame and ReadReply are the two halves of an exchange: one puts a length before the
 * request, the other uses the reply's length to know how much to read. The TCP, Unix and TLS cases
 * send these frames to a fake server and differ mainly in how the stream was made. The Conn cases
 * need no server: they use a connected socket pair whose small send buffer makes large writes go
 * out in pieces.
 */
#include "gsdkclient/hprose/rpc/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "gsdkclient/hprose/rpc/errors.h"
#include "testing/apollo/test_certs.h"
#include "testing/hprose/fake_hprose_server.h"

namespace crontab::rpc {
namespace {

using fakes::FakeHproseServer;
using namespace std::chrono_literals;

// A half-duplex frame: the 4-byte length, then the body.
std::string Frame(const std::string& body) {
  std::string f(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes (0x12C) gets the length bytes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (24 - 8 * i));
  return f + body;
}

// Reads one half-duplex reply frame's body.
Result<std::string> ReadReply(Stream& s) {
  std::string head(4, '\0');
  size_t got = 0;
  // One Read may return fewer bytes than asked, so this loops until n have come. A count of 0 is
  // the end of the stream, reported as ErrUnexpectedEOF even before the first byte. With n == 0 it
  // succeeds without reading, which is how an empty body ends.
  auto readFull = [&](char* buf, size_t n) -> Error {
    for (got = 0; got < n;) {
      Result<size_t> k = s.Read(buf + got, n - got);
      if (!k.ok()) return k.error();
      if (*k == 0) return ErrUnexpectedEOF;
      got += *k;
    }
    return Error();
  };
  if (Error e = readFull(head.data(), 4)) return e;
  uint32_t n = 0;
  // The cast stops sign extension where char is signed: a length byte of 200 would otherwise be
  // added as -56 and set all the higher bits. The bytes 0, 0, 1, 44 give 300 again.
  for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
  std::string body(n, '\0');
  if (Error e = readFull(body.data(), n)) return e;
  return body;
}

std::string TempDir() {
  // Made on the first call and reused for the rest of the run; the process id keeps test processes
  // running side by side out of each other's directory.
  static const std::string dir = [] {
    std::string d =
        (std::filesystem::temp_directory_path() / ("dial_test_" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

TEST(DialTest, TCPExchangesAFrame) {
  FakeHproseServer server;
  auto s = DialStream("tcp4", "127.0.0.1:" + std::to_string(server.Port()), TCPOptions{},
                      DeadlineIn(5s));
  ASSERT_TRUE(s.ok()) << s.error().text();
  (*s)->SetDeadline(DeadlineIn(5s));
  ASSERT_TRUE((*s)->Write(Frame("ping")).ok());
  Result<std::string> reply = ReadReply(**s);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, "ping");
  // ASSERT, not EXPECT, because the next line indexes the first request and must not run on an
  // empty list.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(server.Requests()[0].fullDuplex);
}

TEST(DialTest, ReadEndsAtTheDeadline) {
  FakeHproseServer server;
  // The server takes the request but stays silent, so only the 50 ms deadline set after the dial
  // can end the read.
  server.SetScript([](const auto&) { return FakeHproseServer::Action::NoReply(); });
  auto s =
      DialStream("tcp", "127.0.0.1:" + std::to_string(server.Port()), TCPOptions{}, DeadlineIn(5s));
  ASSERT_TRUE(s.ok()) << s.error().text();
  (*s)->SetDeadline(DeadlineIn(50ms));
  ASSERT_TRUE((*s)->Write(Frame("x")).ok());
  EXPECT_EQ(ReadReply(**s).error(), ErrTimeout);
}

// The two ends of a local stream socket; the writer's send buffer is small,
// so that a large write is taken a part at a time.
struct SmallBufferPair {
  static std::array<int, 2> Make() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The writer must get fds[0], the end whose send buffer was made small above.
    return {fds[0], fds[1]};
  }
  explicit SmallBufferPair(std::array<int, 2> fds = Make())
      : writer(fds[0], "test"), reader(fds[1], "test") {}

  // The writer's end says it will write no more.
  void EndWrites() { ::shutdown(writer.fd(), SHUT_WR); }
  // What the reader gets until the end of the stream.
  std::string ReadToEnd() {
    std::string got;
    std::vector<char> buf(65536);
    for (;;) {
      Result<size_t> k = reader.Read(buf.data(), buf.size());
      // An error ends the loop just like the end of the stream, so a broken read shows up only as
      // missing bytes; callers must compare the whole content.
      if (!k.ok() || *k == 0) return got;
      got.append(buf.data(), *k);
    }
  }

  Conn writer;
  Conn reader;
};

// The full-duplex client's send thread writes its queued frames with one
// gathered write. The socket takes part of it at a time (a small send
// buffer, more parts than one system call carries, empty parts between):
// the reader must still get every byte once and in order.
TEST(ConnTest, WritePartsArrivesWholeAndInOrder) {
  // In turn: no bytes at all, one part far larger than the send buffer, 3000 small parts (more
  // than Linux's limit of 1024 per gathered write), and 50 parts adding up to 1,000,000 bytes.
  const struct {
    size_t parts;
    size_t partSize;
  } cases[] = {{1, 0}, {1, 100000}, {3000, 37}, {50, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parts << " parts of " << c.partSize);
    SmallBufferPair pair;
    std::vector<std::string> data;
    std::string want;
    for (size_t i = 0; i < c.parts; ++i) {
      std::string part(c.partSize, '\0');
      // The value depends on both the part and the position, so neighbouring parts differ (part 0
      // starts with 0, part 1 with 31) and a swapped or repeated part changes the result.
      for (size_t j = 0; j < part.size(); ++j) part[j] = static_cast<char>(i * 31 + j);
      want += part;
      data.push_back(std::move(part));
      // Follows parts 3, 10, 17 and so on: 7 empty parts among the 50.
      if (i % 7 == 3) data.emplace_back();  // an empty part
    }
    // The views are taken only once data is complete; a push_back after this could move the
    // strings and leave views dangling.
    std::vector<std::string_view> parts(data.begin(), data.end());
    std::string got;
    // The reader has to run during the write: WriteParts blocks when the socket is full, and with
    // nobody draining it the test would hang.
    std::thread read([&] { got = pair.ReadToEnd(); });
    Error err = pair.writer.WriteParts(parts);
    // Must come before the join, since ReadToEnd returns only at the end of the stream. The error
    // is checked after the join because a failed ASSERT returns at once, and destroying a joinable
    // thread ends the process.
    pair.EndWrites();
    read.join();
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  }
}

// A write that never waits takes what fits and says how much: nothing once
// the buffer is full, and the bytes that went out are the parts' first
// bytes in order, header and body alike.
TEST(ConnTest, TryWritePartsTakesWhatFitsAndNeverWaits) {
  SmallBufferPair pair;
  Conn& writer = pair.writer;
  const std::string head = "HEAD1234";
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
  const std::string_view parts[] = {head, {}, body};
  // Nothing reads the other end yet, so the 200008 bytes cannot all fit and the call has to stop
  // part-way.
  Result<size_t> put = writer.TryWriteParts(parts);
  ASSERT_TRUE(put.ok()) << put.error().text();
  ASSERT_GT(*put, 0u);
  ASSERT_LT(*put, head.size() + body.size()) << "a full socket took the whole frame";
  // A full socket is a success with a count of 0, not an error; a caller can then tell "try later"
  // from a lost connection.
  Result<size_t> more = writer.TryWriteParts(parts);
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(*more, 0u) << "a full socket took more";
  pair.EndWrites();
  const std::string got = pair.ReadToEnd();
  // If *put were 4096, the reader should see the 8 bytes of head and the first 4088 of body.
  EXPECT_TRUE(got == (head + body).substr(0, *put)) << got.size() << " bytes of " << *put;
  // A peer that has gone: the write's error, not a count.
  pair.reader.Shutdown();
  Result<size_t> failed = writer.TryWriteParts(parts);
  ASSERT_FALSE(failed.ok());
  // rfind from position 0 tests for a prefix; "test" is the name SmallBufferPair gives both of its
  // ends.
  EXPECT_EQ(failed.error().text().rfind("write test: ", 0), 0u) << failed.error().text();
}

TEST(DialTest, ShutdownWakesAReadWithoutDeadline) {
  FakeHproseServer server;
  server.SetScript([](const auto&) { return FakeHproseServer::Action::NoReply(); });
  auto s = DialStream("tcp4", "127.0.0.1:" + std::to_string(server.Port()), TCPOptions{},
                      DeadlineIn(5s));
  ASSERT_TRUE(s.ok());
  // No deadline is set, so Shutdown alone can end the read. Waiting for the request first keeps it
  // from cutting off the write that the main thread asserts on.
  std::thread stopper([&] {
    server.WaitForRequests(1);
    (*s)->Shutdown();
  });
  ASSERT_TRUE((*s)->Write(Frame("x")).ok());
  EXPECT_FALSE(ReadReply(**s).ok());
  stopper.join();
}

TEST(DialTest, DialErrors) {
  FakeHproseServer server;
  const std::string port = std::to_string(server.Port());
  // The server ran only to obtain a port; once it has stopped, nobody listens there and a dial is
  // refused.
  server.Stop();
  const struct {
    std::string network, address, want;
  } cases[] = {
      {"tcp4", "127.0.0.1:" + port, "connect: connection refused"},
      {"udp", "127.0.0.1:" + port, "unknown network udp"},
      {"tcp4", "127.0.0.1", "missing port in address"},
  };
  for (const auto& c : cases) {
    auto s = DialStream(c.network, c.address, TCPOptions{}, DeadlineIn(5s));
    ASSERT_FALSE(s.ok()) << c.network << " " << c.address;
    EXPECT_NE(s.error().text().find(c.want), std::string::npos) << s.error().text();
    // Whatever the reason, the text starts with the operation, network and address as the caller
    // gave them.
    EXPECT_EQ(s.error().text().rfind("dial " + c.network + " " + c.address + ": ", 0), 0u);
  }
  auto u = DialUnixStream("unixfoo", "/tmp/x.sock", 0, 0, DeadlineIn(5s));
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().text().find("unknown network unixfoo"), std::string::npos);
  u = DialUnixStream("unix", TempDir() + "/nobody.sock", 0, 0, DeadlineIn(5s));
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().text().find("no such file"), std::string::npos) << u.error().text();
}

TEST(DialTest, UnixExchangesAFrame) {
  FakeHproseServer::Options o;
  o.kind = FakeHproseServer::Options::Kind::kUnix;
  o.unixPath = TempDir() + "/dial.sock";
  FakeHproseServer server(o);
  auto s = DialUnixStream("unix", o.unixPath, 1 << 16, 1 << 16, DeadlineIn(5s));
  ASSERT_TRUE(s.ok()) << s.error().text();
  (*s)->SetDeadline(DeadlineIn(5s));
  ASSERT_TRUE((*s)->Write(Frame("over unix")).ok());
  Result<std::string> reply = ReadReply(**s);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, "over unix");
}

class DialTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = crontab::testing::MakeTestCertificates(TempDir(), "dial");
  }
  // Each test gets a new server, while the certificates are made once for the suite. A failed
  // ASSERT here also skips the test's body.
  void SetUp() override {
    ASSERT_TRUE(certs_.has_value()) << "openssl could not make the test certificates";
    FakeHproseServer::Options o;
    o.certFile = certs_->cert_file;
    o.keyFile = certs_->key_file;
    server_ = std::make_unique<FakeHproseServer>(o);
  }
  Result<std::string> Exchange(const TLSConfig& config, const std::string& host) {
    auto ctx = TLSClientContext::Make(config);
    if (!ctx.ok()) return ctx.error();
    auto s = DialStream("tcp4", "127.0.0.1:" + std::to_string(server_->Port()), TCPOptions{},
                        DeadlineIn(5s));
    if (!s.ok()) return s.error();
    auto tls = ClientTLS(std::move(*s), *ctx, host);
    tls->SetDeadline(DeadlineIn(5s));
    // The handshake runs inside this first Write, so a refused certificate surfaces from the
    // exchange and not from ClientTLS.
    if (Error e = tls->Write(Frame("secret"))) return e;
    return ReadReply(*tls);
  }

  static inline std::optional<crontab::testing::TestCertificates> certs_;
  std::unique_ptr<FakeHproseServer> server_;
};

TLSConfig Config(std::string ca, std::string serverName = "", bool insecure = false) {
  TLSConfig c;
  c.CAFile = std::move(ca);
  c.ServerName = std::move(serverName);
  c.InsecureSkipVerify = insecure;
  return c;
}

TEST_F(DialTLSTest, CertificateIsVerifiedUnlessSwitchedOff) {
  // A ServerName in the config takes the place of the host in the check: "localhost" passes and
  // "other.example" fails, though both are used with the host 127.0.0.1.
  const struct {
    const char* name;
    TLSConfig config;
    std::string host;
    bool ok;
  } cases[] = {
      {"trusted authority, address in certificate", Config(certs_->ca_file), "127.0.0.1", true},
      {"trusted authority, name in certificate", Config(certs_->ca_file, "localhost"), "127.0.0.1",
       true},
      {"system store does not know the authority", Config(""), "127.0.0.1", false},
      {"name not in certificate", Config(certs_->ca_file, "other.example"), "127.0.0.1", false},
      {"address not in certificate", Config(certs_->ca_file), "127.0.0.2", false},
      {"verification switched off", Config("", "", true), "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Exchange(c.config, c.host);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, "secret") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().text().find("tls: certificate"), std::string::npos)
          << c.name << ": " << r.error().text();
    }
  }
}

TEST_F(DialTLSTest, MissingAuthorityFileIsAnError) {
  // The file is read when the context is made, so the error comes before there is any connection.
  auto ctx = TLSClientContext::Make(Config(TempDir() + "/none.pem"));
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().text().rfind("tls: loading", 0), 0u) << ctx.error().text();
}

}  // namespace
}  // namespace crontab::rpc
