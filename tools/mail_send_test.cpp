// Sends through the real SMTP server of the "smtp" fixture (testing/peers/smtp.py)
// and reads what it stored with Python's email package.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "testing/log/log_capture.h"
#include "testing/files.h"
#include "testing/mail/mail_check.h"
#include "testing/peers/peers.h"
#include "tools/mail.h"

namespace crontab::tools {
namespace {

using mailcheck::FindMessage;
using mailcheck::FromHex;

// Log lines written while it lives, read back as JSON objects.
class LogCapture : public log::LogCapture {
 public:
  // A constructor cannot use ASSERT, so a failed start of the capture is recorded and the test
  // goes on.
  LogCapture() { EXPECT_TRUE(InitError().ok()); }
  std::vector<nlohmann::json> Lines() const { return mailcheck::JsonLines(Text()); }
};

// Loads the server's settings before each test. A test takes a fresh address from Recipient, sends
// through a server description from Server, and looks the stored message up again by that address
// with Received.
class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here is fatal and keeps the test body from running with empty settings.
    auto env = peers::Load("smtp");
    ASSERT_TRUE(env.ok()) << env.error().text();
    env_ = *env;
  }

  // The port key and implicit_tls have to agree: the tests pair "tls_port" with true and the other
  // ports with false. Tests for failures take this working description and change one field.
  SmtpServer Server(const std::string& port_key, bool implicit_tls) const {
    SmtpServer s;
    s.User = env_.Get("user");
    s.Pass = env_.Get("password");
    s.Host = env_.Get("host");
    s.Port = env_.GetInt(port_key);
    s.ImplicitTLS = implicit_tls;
    s.CAFile = env_.Get("ca_file");
    return s;
  }

  // A text no other call of any run makes.
  static std::string Unique() {
    static std::atomic<int> n{0};
    return std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  // An address to find the message by.
  static std::string Recipient() { return "rcpt-" + Unique() + "@example.test"; }

  // The recipient is listed twice so that a test can tell the envelope, which should name it once,
  // from the To header, which should keep both.
  static Mail RankingMail(const std::string& to) {
    return Mail{{to, "boss@example.test", to},
                "202312月捕鱼排行统计",
                "202312月捕鱼排行统计",
                "reports/20240125-fishranking.csv",
                "用户ID,充值金额\r\n1001,5000\r\n1002,4999\r\n"};
  }

  // The lookup goes by recipient, so an address used for another message could bring back the
  // wrong one.
  Result<nlohmann::json> Received(const std::string& to) const {
    return FindMessage(env_.Get("mail_dir"), to);
  }

  peers::PeerEnv env_;
};

TEST_F(SendMailTest, RankingMailArrivesWhole) {
  const std::string to = Recipient();
  const Mail mail = RankingMail(to);
  ASSERT_TRUE(SendMail(Server("tls_port", true), mail).ok());
  auto got = Received(to);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const nlohmann::json& m = *got;
  EXPECT_EQ(m["envelope"]["mail_from"], env_.Get("user"));
  // The repeated address gets one RCPT, although the To header below still shows it twice.
  EXPECT_EQ(m["envelope"]["rcpt_tos"], nlohmann::json({to, "boss@example.test"}));
  EXPECT_EQ(m["envelope"]["ehlo"], "localhost");
  EXPECT_EQ(m["from_name"], "System messages");
  EXPECT_EQ(m["from_addr"], env_.Get("user"));
  EXPECT_EQ(m["to"], nlohmann::json({to, "boss@example.test", to}));
  EXPECT_EQ(m["subject"], mail.Subject);
  EXPECT_EQ(m["headers"]["Mime-Version"], "1.0");
  EXPECT_TRUE(m["date_ok"]);
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(m["parts"][0]["content_type"], "text/html");
  EXPECT_EQ(FromHex(m["parts"][0]["hex"]), mail.Body);
  EXPECT_EQ(m["parts"][1]["content_type"], "text/csv");
  EXPECT_EQ(m["parts"][1]["filename"], "20240125-fishranking.csv");
  EXPECT_EQ(FromHex(m["parts"][1]["hex"]), mail.AttachmentBody);
}

// The message with what differs between two writes of it (the multipart
// boundary and the Date header) replaced by fixed texts.
std::string Normalized(std::string message) {
  // The leading CRLF ties the match to the start of a header line, so "Date: " inside other text
  // is not taken for it.
  const std::string date = "\r\nDate: ";
  if (size_t at = message.find(date); at != std::string::npos) {
    size_t end = message.find("\r\n", at + date.size());
    message.replace(at + date.size(), end - at - date.size(), "<date>");
  }
  const std::string param = "boundary=";
  if (size_t at = message.find(param); at != std::string::npos) {
    size_t begin = at + param.size();
    // The parameter's value runs to the next ';' or to the end of the line, whichever comes first.
    size_t end = message.find_first_of(";\r\n", begin);
    std::string boundary = message.substr(begin, end - begin);
    // The quotes belong to the parameter and not to the boundary: the delimiter lines in the body
    // carry it bare and would not be found with them.
    if (boundary.size() >= 2 && boundary.front() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // Replaces one copy per round until none is left. An empty boundary has to be kept out, as it
    // would be found forever.
    for (size_t pos; !boundary.empty() && (pos = message.find(boundary)) != std::string::npos;) {
      message.replace(pos, boundary.size(), "<boundary>");
    }
  }
  return message;
}

// Composes a mail, sends the same mail, and compares the file the server stored with the composed
// bytes. The two should differ in nothing but the date, the boundary and the Message-ID, which
// SendMail adds and this ComposeMail call is not given.
TEST_F(SendMailTest, ComposeMailIsWhatTheServerReceives) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // The recipients are set per case.
  const struct {
    const char* name;
    Mail mail;
  } cases[] = {
      {"ranking mail", RankingMail("")},
      // Lines that start with a dot are stuffed on the way to the server.
      {"dotted body, binary attachment", Mail{{},
                                              "x",
                                              ".\r\n..\r\n.end\r\n" + std::string(3000, 'a'),
                                              "blob.bin",
                                              all_bytes + "\r\n.\r\n"}},
      {"single part", Mail{{}, "Daily ranking", "<p>ok</p>\r\n.\r\n", "", ""}},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rcpt = Recipient();
    Mail mail = c.mail;
    // Replaces the placeholder recipients with a fresh address, so that the stored message can be
    // found.
    mail.To = {rcpt, "boss@example.test"};
    auto composed = ComposeMail(env_.Get("user"), mail, std::time(nullptr));
    ASSERT_TRUE(composed.ok()) << composed.error().text();
    ASSERT_TRUE(SendMail(Server("tls_port", true), mail).ok());
    auto got = Received(rcpt);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The stored file is compared, not the parsed fields, so differences that a parser would
    // smooth over still count.
    const std::string received = testfiles::ReadFile((*got)["message_file"].get<std::string>());
    ASSERT_FALSE(received.empty());
    // Each message sent has a Message-ID of its own, in the sender's domain.
    const std::string header = "\r\nMessage-ID: <";
    const size_t at = received.find(header);
    ASSERT_NE(at, std::string::npos) << received.substr(0, 400);
    // The match begins with the CRLF before the header. Searching from at + 2 passes it and finds
    // the one that ends the Message-ID line.
    const size_t end = received.find("\r\n", at + 2);
    // The search text ends in '<', so one character less is skipped to keep that bracket in the
    // id.
    const std::string id = received.substr(at + header.size() - 1, end - at - header.size() + 1);
    const std::string user = env_.Get("user");
    // The part of the user from its '@' on, plus '>', must end the id.
    EXPECT_TRUE(id.ends_with(user.substr(user.rfind('@')) + ">")) << id;
    // insert reports false for an id that is already in the set, which makes the set a check for
    // duplicates across the cases.
    EXPECT_TRUE(ids.insert(id).second) << "the same Message-ID twice: " << id;
    // Erasing from the CRLF before the header up to the one after it removes exactly one line and
    // leaves its neighbours properly separated.
    EXPECT_EQ(Normalized(*composed), Normalized(std::string(received).erase(at, end - at)));
  }
}

// The expected values are compared with what the server recorded about the session, so they show
// what was really negotiated. The cases cover TLS from the first byte, the upgrade by STARTTLS,
// and a plain connection without credentials.
TEST_F(SendMailTest, TlsModeAndAuthMechanismFollowTheServer) {
  const struct {
    const char* port_key;
    bool implicit_tls;
    bool with_user;
    const char* want_mechanism;
    bool want_tls;
  } cases[] = {
      {"tls_port", true, true, "CRAM-MD5", true},
      {"starttls_port", false, true, "CRAM-MD5", true},
      {"starttls_login_plain_port", false, true, "PLAIN", true},
      {"starttls_login_port", false, true, "LOGIN", true},
      // Without a user: no AUTH; STARTTLS still taken when offered.
      {"starttls_port", false, false, "", true},
      {"plain_port", false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port_key) + (c.with_user ? " with user" : " without user"));
    const std::string to = Recipient();
    Mail mail{{to}, "Daily ranking", "<p>ok</p>", "", ""};
    SmtpServer server = Server(c.port_key, c.implicit_tls);
    // The password stays set, so an empty user alone must be enough to leave out AUTH. That is
    // also why the plain port works here, while the failure test expects it to be refused with a
    // user.
    if (!c.with_user) server.User.clear();
    Error err = SendMail(server, mail);
    ASSERT_TRUE(err.ok()) << err.text();
    auto got = Received(to);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ((*got)["envelope"]["auth_mechanism"], c.want_mechanism);
    EXPECT_EQ((*got)["envelope"]["tls"], c.want_tls);
    EXPECT_EQ((*got)["subject"], "Daily ranking");
    EXPECT_EQ((*got)["content_type"], "text/html");
  }
}

TEST_F(SendMailTest, FailuresAreReturnedAndLoggedAtInfo) {
  // A port nothing listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one in bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Reads back the port the kernel chose. The socket never listens and is closed before use, so a
  // connection to that port should be refused.
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed_port = ntohs(addr.sin_port);
  close(s);

  const std::string password = env_.Get("password");
  const struct {
    const char* what;
    SmtpServer server;
    const char* want_in_text;
  } cases[] = {
      {"wrong password",
       [&] {
         auto v = Server("tls_port", true);
         // The wrong password contains the real one, so the searches for the real password below
         // would also catch this one in the error or the log.
         v.Pass = "not-" + password;
         return v;
       }(),
       "535"},
      {"server unreachable",
       [&] {
         auto v = Server("tls_port", true);
         v.Port = closed_port;
         return v;
       }(),
       "connect"},
      {"certificate from an authority not trusted",
       [&] {
         auto v = Server("tls_port", true);
         // The same description works with the CA file set, so the missing authority alone must
         // cause the failure.
         v.CAFile.clear();
         return v;
       }(),
       "certificate"},
      {"certificate for another name",
       [&] {
         auto v = Server("tls_port", true);
         // The CA file stays in place, so the check of the name is what has to fail, and the error
         // must say which host it was.
         v.Host = "127.0.0.1";
         return v;
       }(),
       "127.0.0.1"},
      {"untrusted certificate offered with STARTTLS",
       [&] {
         auto v = Server("starttls_port", false);
         // The certificate has to be checked after the upgrade by STARTTLS just as with TLS from
         // the start.
         v.CAFile.clear();
         return v;
       }(),
       "certificate"},
      {"credentials would cross a plain connection", Server("plain_port", false), "STARTTLS"},
      {"CA file missing",
       [&] {
         auto v = Server("tls_port", true);
         v.CAFile = "/nonexistent/ca.pem";
         return v;
       }(),
       "/nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string to = Recipient();
    // Created before the send and anew for each case, so the line count below covers this one
    // failure.
    LogCapture logs;
    Error err = SendMail(c.server, Mail{{to}, "s", "b", "r.csv", "1,2\r\n"});
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find(c.want_in_text), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find(password), std::string::npos);
    // A failed send must leave nothing behind on the server, not even a partial message.
    EXPECT_FALSE(Received(to).ok()) << "a message was stored";
    auto lines = logs.Lines();
    // Fatal on a mismatch, because the next lines read the first entry.
    ASSERT_EQ(lines.size(), 1u) << logs.Text();
    EXPECT_EQ(lines[0]["lv"], "info");
    EXPECT_EQ(lines[0]["msg"], err.text());
    EXPECT_EQ(logs.Text().find(password), std::string::npos);
  }
}

TEST_F(SendMailTest, ReconnectsOnceWhenDroppedAtMailFrom) {
  const std::string user = env_.Get("user");
  const std::string local = user.substr(0, user.find('@'));
  // Keeps the '@', so that the tags below can be put between the two halves and still give a valid
  // address.
  const std::string domain = user.substr(user.find('@'));
  const std::string tag = Unique();

  SmtpServer once = Server("tls_port", true);
  // The tag goes into the user, which is also the envelope sender, as the check of mail_from below
  // shows. Its unique part keeps this run's address apart from others.
  once.User = local + "+drop-" + tag + domain;
  const std::string to = Recipient();
  Error err = SendMail(once, Mail{{to}, "again", "<p>again</p>", "", ""});
  ASSERT_TRUE(err.ok()) << err.text();
  auto got = Received(to);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["envelope"]["mail_from"], once.User);

  // The counterpart: with a drop that does not go away, SendMail must come back with an error
  // instead of trying on, and nothing may be stored.
  SmtpServer always = Server("starttls_port", false);
  always.User = local + "+dropall-" + tag + domain;
  const std::string to2 = Recipient();
  EXPECT_FALSE(SendMail(always, Mail{{to2}, "never", "<p>never</p>", "", ""}).ok());
  EXPECT_FALSE(Received(to2).ok());
}

// A server that stops reading during DATA cannot hold the send: the whole
// exchange has a time limit. The attachment is larger than the socket
// buffers, so the message cannot all be handed to the kernel either.
TEST_F(SendMailTest, ServerThatStopsReadingDuringDataEndsAtTheTimeLimit) {
  const std::string user = env_.Get("user");
  SmtpServer stall = Server("starttls_port", false);
  stall.User = user.substr(0, user.find('@')) + "+stall-" + Unique() + user.substr(user.find('@'));
  // The short limit makes the stalled exchange end after about a second and a half. The error has
  // to name the time limit, so that a different failure does not pass for it.
  stall.TransferTimeout = std::chrono::milliseconds(1500);
  const std::string to = Recipient();
  LogCapture logs;
  Error err = SendMail(
      stall, Mail{{to}, "stalled", "<p>stalled</p>", "big.csv", std::string(8 * 1024 * 1024, 'x')});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(env_.Get("password")), std::string::npos);
  EXPECT_FALSE(Received(to).ok());
}

TEST_F(SendMailTest, ParallelSendsDoNotInterfere) {
  constexpr int kSenders = 4;
  // The addresses are made before the threads start, which then only read them.
  std::vector<std::string> to;
  for (int i = 0; i < kSenders; ++i) to.push_back(Recipient());
  // Sized in advance, so each thread writes an element of its own and needs no lock.
  std::vector<Error> errs(kSenders);
  {
    // The jthreads join when this block ends, so the results are complete before the loop below
    // reads them.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      // The index is captured by value because the loop goes on changing it; the vectors are
      // shared by reference and outlive the threads.
      senders.emplace_back([&, i] {
        Mail mail = RankingMail(to[i]);
        // A row with the sender's number makes each attachment different, so content mixed up
        // between parallel sends would be noticed.
        mail.AttachmentBody += std::to_string(i) + ",1\r\n";
        // Odd senders use TLS from the start and even ones STARTTLS, so both ways run side by
        // side.
        errs[i] = SendMail(Server(i % 2 ? "tls_port" : "starttls_port", i % 2 == 1), mail);
      });
    }
  }
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(errs[i].ok()) << errs[i].text();
    auto got = Received(to[i]);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(FromHex((*got)["parts"][1]["hex"]),
              RankingMail(to[i]).AttachmentBody + std::to_string(i) + ",1\r\n");
  }
}

}  // namespace
}  // namespace crontab::tools
