// `crontab check` run as a program against the real peers: the MariaDB,
// Redis and SMTP servers of the test fixtures, the VADI test peer and the
// fake configuration service in the test's process. Good and broken
// documents as a table; the document from standard input; the configuration
// the service would load (configuration service, backup file). No secret
// ever shows in the output, and nothing is written.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agollo/backup.h"
#include "testing/apollo/fake_apollo.h"
#include "testing/files.h"
#include "testing/peers/peers.h"
#include "testing/vadi/vadi_peer.h"
#include "tests/e2e/process.h"

namespace crontab::e2e {
namespace {

// Drives the built program as a child process and judges it by its exit status and the lines it
// prints. A test starts from settings that work, may spoil one, renders them as YAML into its own
// temporary directory, runs the program there and then reads its output. The expected status is 0
// when no item fails, 1 when some item fails but a document was loaded, and 2 when there is no
// usable document. The peers live as long as one test and serve all the cases of its table, so
// what they record adds up from case to case.
constexpr char kApp[] = "crontab-check";
// Signs for both sides: the VADI peer is built with it and Settings takes it as the default key,
// so a document is refused only when a case replaces vadiKey. It is also on the list of secrets
// the output must not hold.
constexpr char kKey[] = "check-signing-key-5e1b";

// A TCP port on 127.0.0.1: `listening` keeps a socket that takes
// connections into its backlog and never answers (a frozen peer); otherwise
// nothing listens there once the value is made.
class Port {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port at bind and getsockname
  // reads back which one. Nothing ever calls accept: with a listening socket the kernel still
  // completes the handshake, so a client connects and then waits for bytes that do not come.
  explicit Port(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listening && ::listen(fd_, 16) != 0)) {
      // ADD_FAILURE marks the test as failed but does not return, which is why it can be used in a
      // constructor; the object is still built.
      ADD_FAILURE() << "no port";
    }
    port_ = ntohs(a.sin_port);
    if (!listening) {
      ::close(fd_);
      // Marks the descriptor as gone, so that the destructor does not close a number the process
      // may have reused by then.
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  std::string number() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a document names; the fixture fills in the good values.
struct Settings {
  // dbExtra is pasted raw into the mysql_log section: it must be empty or whole lines, each
  // indented by two spaces and ended by a newline.
  std::string dbAddr, dbUser, dbPassword, dbExtra;
  std::string redisPort, redisPwd;
  std::string vadiPort, vadiKey = kKey;
  std::string mailPort, mailUser, mailPass;
};

// Free text such as users, passwords and keys goes through YamlQuote, so a special character in it
// cannot change the structure. Ports are pasted bare and so stay YAML numbers. dbExtra stands just
// before the redis5 key, where its indented lines still belong to mysql_log.
std::string Yaml(const Settings& s) {
  return "brand:\n  id: 1\n  tag: brivel\nlog:\n  level: 2\n"
         "mysql_log:\n  addr: " +
         YamlQuote(s.dbAddr) + "\n  user: " + YamlQuote(s.dbUser) +
         "\n  password: " + YamlQuote(s.dbPassword) + "\n  db: log\n  max_open: 2\n" + s.dbExtra +
         "redis5:\n  host: 127.0.0.1\n  port: " + s.redisPort +
         "\n  pwd: " + YamlQuote(s.redisPwd) +
         "\n  db: 0\n"
         "vadi:\n  app: " +
         YamlQuote(kApp) + "\n  key: " + YamlQuote(s.vadiKey) +
         "\n  addr: 127.0.0.1\n  port: " + s.vadiPort +
         "\nmail:\n  host: localhost\n  port: " + s.mailPort +
         "\n  user: " + YamlQuote(s.mailUser) + "\n  pass: " + YamlQuote(s.mailPass) +
         "\nfish_rank_mail_to: [ops@example.test]\nalert_mail_to: [oncall@example.test]\n";
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first element spells out std::pair so that the type of the list can be deduced; the
    // others convert to it. A failed assertion here ends SetUp, and the test body is then not run.
    for (auto [name, env] : {std::pair{"mariadb", &db_}, {"redis", &redis_}, {"smtp", &smtp_}}) {
      auto loaded = peers::Load(name);
      ASSERT_TRUE(loaded.ok()) << loaded.error().text();
      *env = *loaded;
    }
    // A sub-address of the mail account logs in with its password and
    // tells this test's sessions apart in the server's mail folder.
    const std::string user = smtp_.Get("user");
    login_ = user.substr(0, user.find('@')) + "+check-" + std::to_string(getpid()) +
             user.substr(user.find('@'));
  }

  // Returns a fresh value on each call, so a case can spoil its copy without touching the next
  // one. dbExtra stays empty and vadiKey keeps its default.
  Settings Good() const {
    Settings s;
    s.dbAddr = peers::Addr(db_);
    s.dbUser = db_.Get("user");
    s.dbPassword = db_.Get("password");
    s.redisPort = redis_.Get("auth_port");
    s.redisPwd = redis_.Get("auth_password");
    s.vadiPort = std::to_string(peer_.Port());
    s.mailPort = smtp_.Get("starttls_port");
    s.mailUser = login_;
    s.mailPass = smtp_.Get("password");
    return s;
  }

  // Runs `crontab check ARGS...` in the test's directory; its status.
  std::unique_ptr<Process> Run(const std::vector<std::string>& args) {
    // The child's working directory is dir_, so documents are named without a path. With no
    // arguments the program looks there for agollo.json instead of a document.
    std::vector<std::string> argv{CRONTAB_BINARY, "check"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = ServiceEnv();
    // Names the CA file of the test mail server for the child, which checks mail over STARTTLS.
    env["CRONTAB_MAIL_CA_FILE"] = smtp_.Get("ca_file");
    return std::make_unique<Process>(argv, dir_, env);
  }

  // Waits for the end (every check has a time limit); its status.
  static int Status(Process& p) {
    auto status = p.Wait(std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value()) << "still running:\n" << p.Stdout();
    // A run that outlasts the limit yields -1, a status no case expects, so the caller's
    // comparison fails as well.
    return status.value_or(-1);
  }

  // No secret of the peers, of `s` or of the configuration service in
  // anything the program wrote.
  void ExpectNoSecret(Process& p, const Settings& s) {
    // Holds the peers' real secrets next to those of the document, since a case may have replaced
    // one by a wrong password, which must not be printed either.
    const std::vector<std::string> secrets = {db_.Get("password"),
                                              redis_.Get("auth_password"),
                                              smtp_.Get("password"),
                                              kKey,
                                              s.dbPassword,
                                              s.redisPwd,
                                              s.vadiKey,
                                              s.mailPass};
    for (const std::string& text : {p.Stdout(), p.Stderr()}) {
      for (const std::string& secret : secrets) {
        // An empty string is found at position 0 of any text, so it would fail the check without
        // any leak.
        if (secret.empty()) continue;
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in:\n" << text;
      }
    }
  }

  // Whether the mail server stored a message sent with this test's login.
  bool AnyMail() const {
    // The mail folder may hold messages of other runs, so a file counts only if its text contains
    // login_.
    for (const auto& e : std::filesystem::directory_iterator(smtp_.Get("mail_dir"))) {
      if (e.path().extension() == ".json" &&
          testfiles::ReadFile(e.path()).find(login_) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  void WriteDocument(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the program starts. An existing file of that name is replaced.
    std::ofstream(dir_ + "/" + name) << text;
  }

  peers::PeerEnv db_, redis_, smtp_;
  std::string login_;
  fakes::VadiPeer peer_{kApp, kKey};
  TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of their declaration, and this one
  // reads the path from it.
  const std::string dir_ = tmp_.path();
};

// Lines of `out` that begin with `prefix`.
int Count(const std::string& out, const std::string& prefix) {
  int n = 0;
  // The prefix must not be empty, or the position would never advance. A match in the middle of a
  // line is stepped over: in "ok    a\nFAIL  ok    b\n" the prefix "ok    " counts once.
  for (size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; at += prefix.size()) {
    if (at == 0 || out[at - 1] == '\n') ++n;
  }
  return n;
}

TEST_F(CheckTest, GoodAndBrokenDocuments) {
  // Both ports are declared ahead of the table because its lambdas hold references to them; the
  // frozen one must also keep its socket open until the last case has run.
  const Port dead(false);
  const Port frozen(true);
  const struct {
    const char* name;
    std::function<void(Settings&)> change;
    int status;
    std::vector<std::string> lines;  // each the beginning of a line of the output
  } cases[] = {
      {"every peer answers",
       [](Settings&) {},
       0,
       {"ok    document good.yaml: decodes", "ok    brand brivel: jobs ",
        "ok    database mysql_log (", "skip  database mysql_ext: not configured",
        "ok    redis 127.0.0.1:", "ok    vadi 127.0.0.1:", "ok    mail localhost:"}},
      {"wrong database password",
       [](Settings& s) { s.dbPassword = "wrong-db-password-4c1d"; },
       1,
       {"FAIL  database mysql_log (", "ok    redis 127.0.0.1:", "ok    mail localhost:"}},
      {"nothing listens on the database port",
       [&](Settings& s) { s.dbAddr = "127.0.0.1:" + dead.number(); },
       1,
       {"FAIL  database mysql_log (127.0.0.1:" + dead.number() + "/log): "}},
      {"a database server that never answers",
       [&](Settings& s) {
         // The connection itself succeeds here, so the program is left waiting for the server's
         // first bytes. The low limits written into the document are there to keep that wait
         // short.
         s.dbAddr = "127.0.0.1:" + frozen.number();
         s.dbExtra = "  connect_timeout: 1\n  read_timeout: 1\n";
       },
       1,
       {"FAIL  database mysql_log (127.0.0.1:" + frozen.number() + "/log): "}},
      {"wrong Redis password",
       [](Settings& s) { s.redisPwd = "wrong-redis-password-9e2a"; },
       1,
       {"FAIL  redis 127.0.0.1:", "ok    database mysql_log ("}},
      {"nothing listens on the Redis port",
       [&](Settings& s) { s.redisPort = dead.number(); },
       1,
       {"FAIL  redis 127.0.0.1:" + dead.number() + " (db 0): "}},
      {"a Redis server that never answers",
       [&](Settings& s) { s.redisPort = frozen.number(); },
       1,
       {"FAIL  redis 127.0.0.1:" + frozen.number() + " (db 0): "}},
      {"a VADI address that refuses",
       [&](Settings& s) { s.vadiPort = dead.number(); },
       1,
       {"FAIL  vadi 127.0.0.1:" + dead.number() + " (app crontab-check): connect: "}},
      {"a VADI key the service refuses",
       [](Settings& s) { s.vadiKey = "wrong-vadi-key-77b0"; },
       1,
       {"FAIL  vadi 127.0.0.1:" + std::to_string(peer_.Port()) +
            " (app crontab-check): connected; the service refused the signed call: sign error",
        "ok    mail localhost:"}},
      {"a VADI service that never answers",
       [&](Settings& s) { s.vadiPort = frozen.number(); },
       1,
       {"FAIL  vadi 127.0.0.1:" + frozen.number() +
        " (app crontab-check): connected; the signed call failed: "}},
      {"a mail server that never answers",
       [&](Settings& s) { s.mailPort = frozen.number(); },
       1,
       {"FAIL  mail localhost:" + frozen.number() + " (STARTTLS, login "}},
      {"wrong mail password",
       [](Settings& s) { s.mailPass = "wrong-mail-password-1a9f"; },
       1,
       {"FAIL  mail localhost:"}},
      {"a misspelt key",
       [](Settings& s) { s.dbExtra = "  pasword: \"misspelt-password-3b8c\"\n"; },
       1,
       {"FAIL  key mysql_log.pasword: ", "ok    database mysql_log ("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Good();
    c.change(s);
    WriteDocument("good.yaml", Yaml(s));
    // The peer keeps its sign errors over all cases, so the count is taken before the run and only
    // the difference is compared.
    const size_t signErrors = peer_.SignErrors().size();
    auto p = Run({"good.yaml"});
    EXPECT_EQ(Status(*p), c.status) << p->Stdout() << p->Stderr();
    const std::string out = p->Stdout();
    for (const auto& line : c.lines) EXPECT_EQ(Count(out, line), 1) << line << " in\n" << out;
    // One line per item: the document, the brand, three databases, Redis,
    // VADI, mail, and the unknown keys; nothing else on standard output.
    EXPECT_EQ(Count(out, "ok    ") + Count(out, "FAIL  ") + Count(out, "skip  "),
              8 + Count(out, "FAIL  key "))
        << out;
    // With the misspelt key there are 8 + 1 = 9 item lines, so there must be 9 newlines too. A
    // message broken over two lines would make it 10 and fail here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
              Count(out, "ok    ") + Count(out, "FAIL  ") + Count(out, "skip  "))
        << out;
    // Exactly one error for the wrong key also shows that a refused call is not sent again.
    EXPECT_EQ(peer_.SignErrors().size() - signErrors,
              std::string(c.name) == "a VADI key the service refuses" ? 1u : 0u);
    ExpectNoSecret(*p, s);
  }
  // Every case signed one call that changes nothing: no card was given.
  EXPECT_TRUE(peer_.Gifts().empty());
  // Looked up once after the loop, which is enough because every case that keeps the good mail
  // user logs in with the same login_.
  EXPECT_FALSE(AnyMail());
}

TEST_F(CheckTest, DocumentsThatDoNotDecode) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {"YAML that does not parse", {"bad.yaml"}, "FAIL  document bad.yaml: does not decode: "},
      {"a value of the wrong kind", {"kind.yaml"}, "FAIL  document kind.yaml: does not decode: "},
      {"no such file", {"absent.yaml"}, "FAIL  document absent.yaml: cannot open: "},
  };
  // The first text leaves a flow sequence open, the second gives a list where a single value
  // belongs. Each has its secret close to the mistake, where an error message that quotes the
  // source would reveal it. absent.yaml is never written.
  WriteDocument("bad.yaml", "mysql_log: {password: secret-in-bad-6d2e, addr: [\n");
  WriteDocument("kind.yaml", "mysql_log:\n  password: [secret-in-kind-0b7c]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(c.args);
    EXPECT_EQ(Status(*p), 2);
    const std::string out = p->Stdout();
    // rfind from position 0 can match only at the very start, so this means "begins with".
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    for (const char* secret : {"secret-in-bad-6d2e", "secret-in-kind-0b7c"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_EQ(p->Stderr().find(secret), std::string::npos) << p->Stderr();
    }
  }
}

TEST_F(CheckTest, StandardInput) {
  const Settings s = Good();
  WriteDocument("in.yaml", Yaml(s));
  // The shell is needed for the redirection, which Run does not offer. The first argument after
  // the -c script becomes $0, here the binary's path, and the quotes keep it whole. Through exec
  // the program takes the shell's place, so the status read below is its own.
  auto p = std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" check - < in.yaml", CRONTAB_BINARY},
      dir_, [&] {
        auto env = ServiceEnv();
        env["CRONTAB_MAIL_CA_FILE"] = smtp_.Get("ca_file");
        return env;
      }());
  EXPECT_EQ(Status(*p), 0) << p->Stdout() << p->Stderr();
  EXPECT_EQ(p->Stdout().rfind("ok    document (standard input): decodes\n", 0), 0u) << p->Stdout();
  EXPECT_EQ(Count(p->Stdout(), "ok    vadi "), 1) << p->Stdout();
  ExpectNoSecret(*p, s);
}

// Without FILE: the configuration the service would load now.
class CheckLoadedTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // The fake service must be running before a test asks for its address to write agollo.json.
    ASSERT_GT(apollo_.Start(), 0);
  }

  // The backup file the service would write, holding `content`.
  void WriteBackup(const std::string& content) const {
    // The outer key is the namespace and the inner one the item that holds the whole YAML text,
    // the same pair the fake service publishes.
    ASSERT_TRUE(
        agollo::WriteBackupFile(dir_ + "/" + kBackup, {{"crontab.yaml", {{"content", content}}}})
            .ok());
  }

  // The names in the test's directory.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // A directory is listed in no fixed order; sorting makes the result comparable with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr char kBackup[] = ".crontab_default";
  testing::FakeApollo apollo_;
};

TEST_F(CheckLoadedTest, FromTheConfigurationService) {
  const Settings s = Good();
  apollo_.PublishContent("crontab.yaml", Yaml(s));
  // The local cache is switched on here, so the file list below shows that a check writes no
  // backup even when the settings allow one.
  WriteAgolloJson(dir_, apollo_.Address(), /*localCache=*/true);
  auto p = Run({});
  EXPECT_EQ(Status(*p), 0) << p->Stdout() << p->Stderr();
  const std::string out = p->Stdout();
  EXPECT_EQ(out.rfind("ok    configuration service " + apollo_.Address() +
                          " (crontab/default): fetched crontab.yaml\n"
                          "ok    document from the configuration service: decodes\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(Count(out, "ok    database mysql_log ("), 1) << out;
  // The client was told not to keep a backup file: nothing was written.
  EXPECT_EQ(Files(), std::vector<std::string>{"agollo.json"});
  ExpectNoSecret(*p, s);
}

TEST_F(CheckLoadedTest, FromTheBackupFile) {
  const Settings s = Good();
  const struct {
    const char* name;
    std::function<void()> serve;  // what the configuration service does
    const char* serviceLine;
  } cases[] = {
      {"the configuration service fails",
       [&] {
         // This fault stays set until it is cleared, and it covers every endpoint.
         apollo_.SetFault(testing::FakeApollo::Endpoint::kAll,
                          testing::FakeApollo::Fault::Status(503));
       },
       "FAIL  configuration service "},
      {"it serves a document that does not decode",
       [&] { apollo_.PublishContent("crontab.yaml", "redis5: [1]\n"); },
       "FAIL  document from the configuration service: does not decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before serve: otherwise the 503 of the first case would still be in force and the
    // second case's document would never be fetched.
    apollo_.ClearFaults();
    c.serve();
    WriteAgolloJson(dir_, apollo_.Address(), /*localCache=*/true);
    WriteBackup(Yaml(s));
    const std::string before = testfiles::ReadFile(dir_ + "/" + kBackup);
    // Comparing the text alone would miss a rewrite with the same bytes; the modification time is
    // there to catch that.
    const auto mtime = std::filesystem::last_write_time(dir_ + "/" + kBackup);
    auto p = Run({});
    // The backup document passes its checks, but the failed line about the configuration service
    // still makes the status 1.
    EXPECT_EQ(Status(*p), 1) << p->Stdout() << p->Stderr();
    const std::string out = p->Stdout();
    EXPECT_EQ(Count(out, c.serviceLine), 1) << out;
    EXPECT_EQ(Count(out, std::string("ok    document from the backup file ") + kBackup +
                             ": decodes; the service would start from it\n"),
              1)
        << out;
    // Shows that the peers are still checked, with the settings from the backup file.
    EXPECT_EQ(Count(out, "ok    vadi "), 1) << out;
    EXPECT_EQ(testfiles::ReadFile(dir_ + "/" + kBackup), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir_ + "/" + kBackup), mtime);
    // The backup file's name comes first because '.' sorts before 'a'.
    EXPECT_EQ(Files(), (std::vector<std::string>{kBackup, "agollo.json"}));
    ExpectNoSecret(*p, s);
  }
}

TEST_F(CheckLoadedTest, NothingToCheck) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    const char* line;
  } cases[] = {
      {"no agollo.json", [] {}, "FAIL  configuration: no agollo.json in the working directory"},
      {"agollo.json that does not read",
       [&] { std::ofstream(dir_ + "/agollo.json") << "{\"appId\": 7"; },
       "FAIL  configuration: agollo.json: "},
      {"the service fails and there is no backup file",
       [&] {
         // This test never writes a backup file, and its directory is its own, so nothing is left
         // to fall back on when the service fails.
         apollo_.SetFault(testing::FakeApollo::Endpoint::kAll,
                          testing::FakeApollo::Fault::Status(503));
         WriteAgolloJson(dir_, apollo_.Address(), /*localCache=*/true);
       },
       "FAIL  configuration service "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the settings file of the one before. Removing a file that does not
    // exist is no error, which the first case relies on.
    std::filesystem::remove(dir_ + "/agollo.json");
    c.prepare();
    auto p = Run({});
    EXPECT_EQ(Status(*p), 2) << p->Stdout() << p->Stderr();
    // Fixes only how the output begins; further lines may follow.
    EXPECT_EQ(p->Stdout().rfind(c.line, 0), 0u) << p->Stdout();
  }
}

}  // namespace
}  // namespace crontab::e2e
