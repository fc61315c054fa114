// Applying replies, the namespace cache, decoding and the backup file.
#include "agollo/cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agollo/backup.h"
#include "agollo/client.h"
#include "testing/apollo/client_test_peer.h"
#include "agollo/limits.h"

namespace crontab::agollo {

// Reads "port" as text. The value "8080" that fits here is refused by NumberRecord below, whose
// field of the same key is an integer.
struct PortRecord {
  std::string port;
  bool operator==(const PortRecord&) const = default;
};
struct NumberRecord {
  int64_t port = 0;
};
// Specializations of RecordFields must sit in a namespace that encloses the template, so the two
// records and their tables stay outside the unnamed namespace. Each table pairs a configuration
// key with the member it fills, and is built once, on the first call.
template <>
struct RecordFields<PortRecord> {
  static const FieldTable<PortRecord>& Get() {
    static const FieldTable<PortRecord> t{{"port", &PortRecord::port}};
    return t;
  }
};
template <>
struct RecordFields<NumberRecord> {
  static const FieldTable<NumberRecord>& Get() {
    static const FieldTable<NumberRecord> t{{"port", &NumberRecord::port}};
    return t;
  }
};

namespace {

// Gives each test a scratch directory for backup files. The process id in its name keeps test
// processes that run at the same time out of each other's files.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agollo_cache_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Tests in one process share the same path, so it is removed after each: the tests that list the
  // directory or expect it empty rely on that.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The tests expect no service at port 1 of the loopback address, so replies are applied through
  // ClientTestPeer instead of being fetched. AppID and Cluster give the backup file the name
  // ".demo_default". Check stays unset, so a cache only has to decode to be written to that file.
  std::shared_ptr<Client> MakeClient(bool local_cache, bool one_namespace = false) {
    Conf c;
    c.AppID = "demo";
    c.Cluster = "default";
    c.IP = "127.0.0.1:1";
    c.TagName = "config";
    c.EnableLocalCache = local_cache;
    c.OneNamespaceMode = one_namespace;
    ClientOptions o;
    o.BackupDir = dir_.string();
    return NewClient(c, o);
  }

  std::filesystem::path dir_;
};

// Four replies for one namespace in a row; each is compared with the pairs the one before left in
// the cache, so the order of the steps matters.
TEST_F(CacheTest, ChangeTypesOfFirstFetchReapplyRemovalAndModification) {
  auto client = MakeClient(false);
  auto e = ClientTestPeer::HandleResult(*client, {"app", {{"a", "1"}, {"b", "2"}}, "r1"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Namespace, "app");
  // The cache was empty before the first reply, so each key counts as added and its old value is
  // empty.
  EXPECT_EQ(e->Changes,
            (std::map<std::string, Change>{{"a", {"", "1", ADD}}, {"b", {"", "2", ADD}}}));
  EXPECT_EQ(client->GetReleaseKey("app"), "r1");

  // The same pairs under a new release key make no event, but the key must still move on, since
  // the next request sends it.
  EXPECT_FALSE(
      ClientTestPeer::HandleResult(*client, {"app", {{"a", "1"}, {"b", "2"}}, "r2"}).has_value());
  EXPECT_EQ(client->GetReleaseKey("app"), "r2") << "stored even without changes";

  // A reply holds the whole namespace, so leaving out "a" deletes it. "b" is unchanged and does
  // not appear in the event.
  e = ClientTestPeer::HandleResult(*client, {"app", {{"b", "2"}}, "r3"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Changes, (std::map<std::string, Change>{{"a", {"1", "", DELETE}}}));
  EXPECT_EQ(client->GetAllKeys("app"), std::vector<std::string>{"b"});

  e = ClientTestPeer::HandleResult(*client, {"app", {{"b", "3"}}, "r4"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Changes, (std::map<std::string, Change>{{"b", {"2", "3", MODIFY}}}));
  EXPECT_EQ(client->GetStringValue("app", "b"), "3");
}

// HandleResult files a reply under the name the reply carries. The comparison with the name asked
// for is made in Sync, which this test does not go through.
TEST_F(CacheTest, ReplyIsStoredUnderTheNameTheServiceGives) {
  auto client = MakeClient(false);
  (void)ClientTestPeer::HandleResult(*client, {"Other", {{"k", "v"}}, "r"});
  EXPECT_EQ(client->GetStringValue("Other", "k"), "v");
  EXPECT_EQ(client->GetReleaseKey("Other"), "r");
}

// ChangeType is a plain integer, so any number can reach String; 3 and -1 lie just outside the
// named values 0 to 2 on either side.
TEST(ChangeTypeTest, Names) {
  EXPECT_EQ(String(ADD), "ADD");
  EXPECT_EQ(String(MODIFY), "MODIFY");
  EXPECT_EQ(String(DELETE), "DELETE");
  EXPECT_EQ(String(3), "UNKNOW");
  EXPECT_EQ(String(-1), "UNKNOW");
}

// The ending of a namespace's name selects how it is decoded. A YAML or JSON namespace is replaced
// by its parsed "content", while other names, ".yml" among them, keep their pairs as texts.
TEST(DecodeInputTest, NamespaceKindsByName) {
  NamespaceCache nc;
  nc.MustGetCache("db.yaml")->Set("other", "x");             // no content: left out
  nc.MustGetCache("x.json.yaml")->Set("content", "a: 1\n");  // YAML wins
  nc.MustGetCache("c.json")->Set("content", R"({"b": "t"})");
  nc.MustGetCache("app.yml")->Set("content", "a: 1");  // key/value pairs
  nc.MustGetCache("empty.yaml")->Set("content", "");   // empty: left out
  auto in = nc.DecodeInput(false);
  ASSERT_TRUE(in.ok()) << in.error().text();
  // Three of the five namespaces remain. "a: 1" becomes the integer 1 under "x.json.yaml" but
  // stays a text under "app.yml".
  EXPECT_EQ(*in, Value(Value::Map{
                     {"app.yml", Value::Map{{"content", "a: 1"}}},
                     {"c.json", Value::Map{{"b", "t"}}},
                     {"x.json.yaml", Value::Map{{"a", 1}}},
                 }));
}

TEST(DecodeInputTest, BrokenContentIsAnErrorNamingTheNamespace) {
  // The first two contents break off in mid-syntax, the next two are well formed but hold a list
  // or a number where a map is needed, and 1e999 is beyond the range of a double (about 1.8e308).
  const struct {
    const char* ns;
    const char* content;
  } cases[] = {{"a.yaml", "a: [1"},
               {"a.json", "{\"a\":"},
               {"a.yaml", "- 1\n"},
               {"a.json", "3"},
               {"a.json", "{\"a\": 1e999}"}};
  for (const auto& c : cases) {
    NamespaceCache nc;
    nc.MustGetCache(c.ns)->Set("content", c.content);
    auto in = nc.DecodeInput(true);
    ASSERT_FALSE(in.ok()) << c.content;
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the namespace.
    EXPECT_EQ(in.error().text().rfind(std::string("namespace ") + c.ns, 0), 0u)
        << in.error().text();
  }
}

// "l0: &l0 [x]" and then `levels` lines, each an anchored list of `fan`
// aliases of the line before: fan^levels leaves once expanded.
std::string AliasFanOut(int levels, int fan) {
  std::string doc = "l0: &l0 [x]\n";
  // AliasFanOut(1, 2) adds the line "l1: &l1 [*l0, *l0]" after l0. The text grows by one short
  // line per level while the expanded size is multiplied by `fan`.
  for (int n = 1; n <= levels; ++n) {
    doc += "l" + std::to_string(n) + ": &l" + std::to_string(n) + " [";
    for (int k = 0; k < fan; ++k) doc += (k ? ", *l" : "*l") + std::to_string(n - 1);
    doc += "]\n";
  }
  return doc;
}

// Documents whose aliases or nesting would take the decoder's stack or memory
// without end: each is refused with an error naming what was refused.
TEST(DecodeInputTest, HostileDocumentsAreRefused) {
  // 512 aliases of one 64 KiB text: few nodes, so the byte limit of 16 MiB has to stop it and not
  // the node limit.
  std::string text_fan_out = "t: &t \"" + std::string(64 << 10, 'x') + "\"\nl: [";
  for (int k = 0; k < 512; ++k) text_fan_out += k ? ", *t" : "*t";  // 32 MiB expanded
  text_fan_out += "]\n";
  // No line nests deeply by itself; the depth appears only when aliases are followed, one level
  // more per line, and passes 100 long before the last of the 50000 lines.
  std::string alias_chain = "a0: &a0 [x]\n";  // each list holds the one before
  for (int n = 1; n < 50000; ++n) {
    alias_chain += "a" + std::to_string(n) + ": &a" + std::to_string(n) + " [*a" +
                   std::to_string(n - 1) + "]\n";
  }
  // The brackets are balanced, so the document is valid JSON and depth is the only reason to
  // refuse it.
  const std::string deep_json =
      "{\"a\":" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  // `error_part` ties each case to the limit meant to catch it, so that a document refused for
  // some other reason fails the test. AliasFanOut(6, 10) would reach 10^6 leaves, ten times the
  // node limit.
  const struct {
    const char* name;
    const char* ns;
    std::string content;
    const char* error_part;
  } cases[] = {
      {"list holding itself", "c.yaml", "loop: &x [*x]\n", "alias refers to a node that contains it"},
      {"mapping holding itself", "c.yaml", "a: &m\n  b:\n    c: *m\n", "contains it"},
      {"key holding itself", "c.yaml", "? &k [*k]\n: v\n", "contains it"},
      {"alias fan-out", "c.yaml", AliasFanOut(6, 10), "more than 100000 nodes"},
      {"text fan-out", "c.yaml", text_fan_out, "more than 16777216 bytes"},
      {"alias chain", "c.yaml", alias_chain, "nesting deeper than 100 levels"},
      {"deep JSON", "c.json", deep_json, "json: nesting deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    NamespaceCache nc;
    nc.MustGetCache(c.ns)->Set("content", c.content);
    auto in = nc.DecodeInput(true);
    ASSERT_FALSE(in.ok()) << c.name;
    EXPECT_EQ(in.error().text().rfind(std::string("namespace ") + c.ns + ": ", 0), 0u) << c.name;
    EXPECT_NE(in.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << in.error().text();
  }
}

// The counterpart of the refusals above: ordinary use of aliases must keep working. The fan-out
// expands to about 23000 lists and texts over its levels, under the limit of 100000 nodes.
TEST(DecodeInputTest, AliasesWithinTheBudgetAreExpanded) {
  NamespaceCache nc;
  nc.MustGetCache("c.yaml")->Set("content",
                                 "base: &b {user: u, port: 1}\na: *b\nlist: [*b, *b]\n" +
                                     AliasFanOut(4, 10));  // 10^4 leaves: within the budget
  auto in = nc.DecodeInput(true);
  ASSERT_TRUE(in.ok()) << in.error().text();
  const Value base = Value::Map{{"user", "u"}, {"port", 1}};
  // With one namespace and the mode on, the parsed document is itself the input, so its keys are
  // found at the top and not below "c.yaml".
  EXPECT_EQ(*FindKey(*in->AsMap(), "a"), base);
  EXPECT_EQ(*FindKey(*in->AsMap(), "list"), Value(Value::List{base, base}));
}

// Error converts to true when it holds a failure, so ASSERT_FALSE around Unmarshal means that
// decoding succeeded.
TEST_F(CacheTest, OneNamespaceModeDecodesTheSingleNamespace) {
  auto client = MakeClient(false, true);
  (void)ClientTestPeer::HandleResult(*client, {"application", {{"port", "8080"}}, "r"});
  PortRecord text;
  ASSERT_FALSE(client->Unmarshal(text));
  EXPECT_EQ(text.port, "8080");
  NumberRecord number;
  // The cached value is the text "8080", and texts are not converted to numbers: the decoder
  // reports a type error that names the field.
  Error err = client->Unmarshal(number);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("'port' expected type 'int'"), std::string::npos) << err.text();

  // A second namespace: the input is the map of namespaces again.
  (void)ClientTestPeer::HandleResult(*client, {"second", {{"port", "1"}}, "r"});
  // The input is now {"application": {...}, "second": {...}}. It has no "port" at its top, and an
  // absent key is no error, so the field keeps its initial value.
  PortRecord by_namespace;
  ASSERT_FALSE(client->Unmarshal(by_namespace));
  EXPECT_EQ(by_namespace.port, "") << "no field per namespace in this record";
}

TEST_F(CacheTest, BackupFileIsWrittenAfterEveryReplyOwnerOnly) {
  auto client = MakeClient(true);
  // The file name is built from the AppID "demo" and the Cluster "default" that MakeClient sets,
  // below BackupDir.
  const std::string file = (dir_ / ".demo_default").string();
  EXPECT_EQ(client->GetDumpFileName(), file);
  (void)ClientTestPeer::HandleResult(*client, {"app", {{"password", "p"}}, "r1"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)ClientTestPeer::HandleResult(*client,
                                     {"db.yaml", {{"content", "a: 1"}}, "r1"});  // no change needed

  NamespaceCache loaded;
  // An entry that is not in the file shows that Load replaces the cache instead of merging into
  // it.
  loaded.MustGetCache("stale")->Set("k", "v");
  ASSERT_FALSE(loaded.Load(file));
  EXPECT_EQ(loaded.Snapshot(), (std::map<std::string, KeyValues>{
                                   {"app", {{"password", "p"}}},
                                   {"db.yaml", {{"content", "a: 1"}}},
                               }));
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), ".demo_default") << "no temporary file left";
  }
}

// Backup files written by hand from the format (CBOR, RFC 8949): a map of
// maps of texts, and what a damaged or hostile file may hold instead.
TEST_F(CacheTest, LoadTakesOnlyTheBackupShapeAndLeavesTheCacheEmptyOtherwise) {
  using Bytes = std::string;
  // In CBOR, a1 opens a map of one pair and 61 a text of one byte. Lengths are passed explicitly
  // in this test because some inputs contain zero bytes, which would end a C string early.
  const Bytes good("\xa1\x61n\xa1\x61k\x61v", 8);  // {"n": {"k": "v"}}
  const struct {
    const char* name;
    Bytes bytes;
    size_t size;  // the file's length: zeros after `bytes` (0: just `bytes`)
  } cases[] = {
      {"not CBOR", "not cbor at all", 0},
      {"a list", Bytes("\x82\x01\x02", 3), 0},
      {"a number as value", Bytes("\xa1\x61n\xa1\x61k\x01", 7), 0},
      {"a third map level", Bytes("\xa1\x61n\xa1\x61k\xa0", 7), 0},
      {"bytes after the value", good + "x", 0},
      {"cut short", good.substr(0, 7), 0},
      {"lists nested a million deep", Bytes(1 << 20, '\x81'), 0},
      {"maps nested 262144 deep",
       [] {
         // Each three bytes open a map whose only value is the next map, so less than 1 MiB of
         // input asks for 262144 levels.
         Bytes b;
         for (int n = 0; n < (1 << 18); ++n) b += Bytes("\xa1\x61k", 3);
         return b;
       }(),
       0},
      {"a text longer than the input",
       Bytes("\xa1\x61n\xa1\x61k\x7b\x7f\xff\xff\xff\xff\xff\xff\xff", 14), 0},
      // {"n": {"k": <a text of 65 MiB>}}: the right shape, but longer than any backup
      {"longer than the limit", Bytes("\xa1\x61n\xa1\x61k\x7a\x04\x10\x00\x00", 11),
       11 + (65u << 20)},
  };
  for (const auto& c : cases) {
    const std::string file = (dir_ / "backup").string();
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is resized or loaded. Truncation clears what the previous case wrote.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    // Growing a file fills it with zeros. In the last case the header announces 0x04100000 bytes,
    // which is 65 MiB, and the file is 11 + 65 MiB long: the text is complete, and only its size
    // is wrong.
    if (c.size != 0) std::filesystem::resize_file(file, c.size);
    NamespaceCache nc;
    // The cache starts with an entry because a failed Load must also clear what was there before.
    nc.MustGetCache("x")->Set("k", "v");
    EXPECT_TRUE(nc.Load(file)) << c.name;
    EXPECT_TRUE(nc.Snapshot().empty()) << c.name;
  }
  NamespaceCache nc;
  EXPECT_TRUE(nc.Load((dir_ / "missing").string()));
  // The well-formed bytes load from the same path, so the failures above come from the contents
  // and not from the way the file is written.
  std::ofstream((dir_ / "backup").string(), std::ios::binary | std::ios::trunc) << good;
  ASSERT_FALSE(nc.Load((dir_ / "backup").string()));
  EXPECT_EQ(nc.Snapshot(), (std::map<std::string, KeyValues>{{"n", {{"k", "v"}}}}));
}

// The backup file holds passwords: a process that ends in the middle of a
// write leaves no copy behind, and copies an earlier process left are
// removed when the next client starts.
TEST_F(CacheTest, BackupCopiesNeverOutliveTheWrite) {
  const std::string file = (dir_ / ".demo_default").string();
  // The write is ended by a signal that kills its process, so it runs in a child. Core dumps are
  // turned off there, since a dump would hold the password too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The password is 1 MiB, well past the file size limit of 64 KiB. _exit is reached only if the
  // signal did not come; the child then ends normally and the parent's check of the status fails.
  if (child == 0) {
    // Ended by SIGXFSZ once the write passes 64 KiB.
    const rlimit no_core{0, 0}, small{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)WriteBackupFile(file, {{"n", {{"password", std::string(1 << 20, 'p')}}}});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  // The directory was empty before the fork, so even an unfinished file under the final name would
  // be noticed.
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a copy outlived the write";

  // Both names begin like the backup file, but only the first ends like a temporary copy. The
  // second must survive, so the cleanup may not go by the prefix alone.
  std::ofstream(file + ".Ab12Cd") << "password: left by an earlier process";
  std::ofstream(file + ".other") << "not a copy";
  auto client = MakeClient(true);  // the service is not there: the start fails
  // Start removes stale copies before it contacts the service, so they are gone although it
  // returns an error; there is no backup file to fall back on either.
  EXPECT_TRUE(client->Start());
  EXPECT_FALSE(std::filesystem::exists(file + ".Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(file + ".other"));
}

// The escaping itself is tested with utils::QueryEscape.
TEST(UrlTest, ConfigsUrlEscapesItsPathElements) {
  Conf conf;
  conf.AppID = "my app";
  conf.Cluster = "default";
  conf.IP = "10.0.0.1:8080";
  EXPECT_EQ(ConfigsURL(conf, "db.yaml", "", "192.168.1.5"),
            "http://10.0.0.1:8080/configs/my+app/default/db.yaml?releaseKey=&ip=192.168.1.5");
}

TEST(UrlTest, LocalAddressIsIPv4AndNotLoopback) {
  const std::string ip = LocalIP();
  // An empty result means the host has no suitable address, which is a property of the machine and
  // not a failure.
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

TEST(ConfigsReplyTest, ShapeErrors) {
  // "appId" is not a key the parser reads, and it is ignored.
  auto ok = ParseConfigsReply(
      R"({"appId":"a","namespaceName":"n","configurations":{"k":"v"},"releaseKey":"r"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->NamespaceName, "n");
  EXPECT_EQ(ok->Configurations, (KeyValues{{"k", "v"}}));
  EXPECT_EQ(ok->ReleaseKey, "r");
  // A release key goes into the next URL: one past the limit is refused.
  const std::string at_limit(kMaxReleaseKeyBytes, 'k');
  // Exactly kMaxReleaseKeyBytes passes, and the last entry of `bads` adds one byte. The reply with
  // a release key alone also shows that the other keys may be absent.
  EXPECT_TRUE(ParseConfigsReply(R"({"releaseKey":")" + at_limit + "\"}").ok());
  const std::string bads[] = {"not json",
                              "[]",
                              R"({"configurations": [1]})",
                              R"({"configurations": {"k": 1}})",
                              R"({"namespaceName": 5})",
                              R"({"releaseKey":")" + at_limit + "k\"}"};
  for (const std::string& bad : bads) {
    // The message is cut to 40 bytes because the last input is as long as the release key limit.
    EXPECT_FALSE(ParseConfigsReply(bad).ok()) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace crontab::agollo
