#include "configs/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crontab::configs {
namespace {

bool contains(const std::string& s, const std::string& piece) {
  return s.find(piece) != std::string::npos;
}

// A published text (under the key "content") and what its printout may and
// must show.
struct MaskCase {
  const char* name;
  std::string value;
  std::vector<const char*> hidden;  // must not appear
  std::vector<const char*> shown;   // must appear
};

// The printout of `c`; none of its hidden pieces shows, all of its shown do.
std::string ExpectMasked(const MaskCase& c) {
  const std::string got = MaskSecrets("content", c.value);
  for (auto h : c.hidden) EXPECT_FALSE(contains(got, h)) << c.name << ":\n" << got;
  for (auto sh : c.shown) EXPECT_TRUE(contains(got, sh)) << c.name << ": " << sh << "\n" << got;
  return got;
}

TEST(MaskTest, SecretsAreHiddenAtAnyDepth) {
  const struct {
    const char* key;
    const char* value;
    std::vector<const char*> hidden;  // must not appear
    std::vector<const char*> shown;   // must appear
  } cases[] = {
      {"content",
       "mysql_log:\n  addr: db:3306\n  user: crontab\n  password: s3cret-1\nredis5:\n  pwd: "
       "s3cret-2\n"
       "mail:\n  pass: s3cret-3\nvadi:\n  key: s3cret-4\nalioss:\n  AccessKeySecret: s3cret-5\n",
       {"s3cret-1", "s3cret-2", "s3cret-3", "s3cret-4", "s3cret-5"},
       {"db:3306", "crontab", "******"}},
      {"content",
       R"({"mysql_ext":{"user":"u","Password":"s3cret-6"},"list":[{"pwd":"s3cret-7"}]})",
       {"s3cret-6", "s3cret-7"},
       {"\"user\":\"u\"", "******"}},
      {"content", "- name: a\n  key: s3cret-8\n", {"s3cret-8"}, {"name: a"}},
      {"password", "s3cret-9", {"s3cret-9"}, {"******"}},
      {"mail.pass", "plain", {}, {"plain"}},  // only the exact key names count
      // A broken document still has its secret lines hidden.
      {"content",
       "mysql_log:\n  password: s3cret-10\n bad: [unclosed\n",
       {"s3cret-10"},
       {"******"}},
  };
  for (const auto& c : cases) {
    std::string got = MaskSecrets(c.key, c.value);
    for (auto h : c.hidden) EXPECT_FALSE(contains(got, h)) << c.value << " -> " << got;
    for (auto s : c.shown) EXPECT_TRUE(contains(got, s)) << c.value << " -> " << got;
  }
}

// Documents that do not parse, or that the document budget refuses, are
// masked as they stand: every style a secret can be written in is hidden.
TEST(MaskTest, SecretsOfBrokenAndRefusedDocumentsAreHidden) {
  const std::string broken = "bad: [unclosed\n";
  const MaskCase cases[] = {
      {"flow mapping",
       "mysql: {user: u1, password: s3cret-a, db: d1}\n" + broken,
       {"s3cret-a"},
       {"user: u1", "db: d1}", "bad: [unclosed"}},
      {"flow, quoted with commas",
       "m: {pwd: \"s3,cr}et-b\", user: u2}\n" + broken,
       {"s3", "cr}et-b"},
       {"user: u2}"}},
      {"JSON style",
       "{\"user\": \"u3\", \"Password\": \"s3cret-c\", \"x\": [1,\n",
       {"s3cret-c"},
       {"\"user\": \"u3\""}},
      {"literal block scalar",
       "mail:\n  pass: |\n    s3cret-d1\n\n    s3cret-d2\n  host: smtp\n" + broken,
       {"s3cret-d1", "s3cret-d2"},
       {"host: smtp", "mail:"}},
      {"folded block scalar",
       "vadi:\n  key: >-\n    s3cret-e1\n    s3cret-e2\nport: 1\n" + broken,
       {"s3cret-e1", "s3cret-e2"},
       {"port: 1"}},
      {"continued plain scalar",
       "redis5:\n  pwd: s3cret-f1\n    s3cret-f2\n  db: 0\n" + broken,
       {"s3cret-f1", "s3cret-f2"},
       {"db: 0"}},
      {"quoted over lines",
       "a:\n  password: \"s3cret-g1\n    s3cret-g2\"\n  b: 1\n" + broken,
       {"s3cret-g1", "s3cret-g2"},
       {"b: 1"}},
      {"value on the next line",
       "password:\n  s3cret-h\nnext: 2\n" + broken,
       {"s3cret-h"},
       {"next: 2"}},
      {"nested under a secret key",
       "key:\n  inner: s3cret-i\nother: 3\n" + broken,
       {"s3cret-i"},
       {"other: 3"}},
      {"list item, quoted key",
       "- 'pwd': s3cret-j\n- \"AccessKeySecret\"  : s3cret-k\n" + broken,
       {"s3cret-j", "s3cret-k"},
       {}},
      {"flow over lines",
       "m: {user: u4,\n  password:\n   s3cret-l}\n" + broken,
       {"s3cret-l"},
       {"user: u4"}},
      {"after an unclosed bracket", broken + "password: s3cret-m\nuser: u5\n", {"s3cret-m"}, {}},
      {"after an apostrophe",
       "note: it's broken\npassword: s3cret-n\n" + broken,
       {"s3cret-n"},
       {"note: it's broken"}},
      {"alias cycle",
       "loop: &x [*x]\nmail: {user: u6, pass: s3cret-p}\n",
       {"s3cret-p"},
       {"loop: &x [*x]", "user: u6"}},
      {"cycle and block scalar",
       "l: &l [*l]\nvadi:\n  key: |\n    s3cret-q\n  port: 9\n",
       {"s3cret-q"},
       {"port: 9"}},
  };
  for (const auto& c : cases) {
    const std::string got = ExpectMasked(c);
    EXPECT_TRUE(contains(got, "******")) << c.name << ":\n" << got;
  }
}

// An alias fan-out is printed as it was published, not expanded; a JSON
// text nested without end is masked, not walked; a text that stalls the
// library is read all the same.
TEST(MaskTest, HostileDocumentsArePrintedAsTheyStand) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) laughs += std::string(k ? ", *" : "*") + char(c - 1);
    laughs += "]\n";
  }
  laughs += "mail: {pass: s3cret-1}\n";
  std::string deep = "{\"password\": \"s3cret-2\", \"d\": " + std::string(1 << 20, '[') +
                     std::string(1 << 20, ']') + "}";
  // Broken input on which the YAML library's reader of several documents
  // never ends.
  const std::string endless(
      "{\"@ttp\": 808E\0\t\"},\0"
      "0\nli}i",
      25);
  for (const auto& value : {laughs, deep, endless}) {
    const std::string got = MaskSecrets("content", value);
    EXPECT_FALSE(contains(got, "s3cret")) << got.substr(0, 200);
    EXPECT_LE(got.size(), value.size());
  }
}

// Whatever form a published text takes (several documents, comments,
// explicit keys, broken or not), its secrets are hidden and the rest shows.
TEST(MaskTest, SecretsAreHiddenInEveryDocumentCommentAndExplicitKey) {
  const std::string broken = "bad: [unclosed\n";
  const MaskCase cases[] = {
      {"second document",
       "fish_send_money: 1000\n---\nmysql_log:\n  password: s3cret-a\nvadi:\n  key: s3cret-b\n",
       {"s3cret-a", "s3cret-b"},
       {"fish_send_money: 1000", "mysql_log:", "---"}},
      {"third document, markers and a directive",
       "%YAML 1.2\n---\na: 1\n...\n---\nb: 2\n---\nredis5: {pwd: s3cret-c}\n",
       {"s3cret-c"},
       {"a: 1", "b: 2"}},
      {"a broken document before",
       "a: [1,\n---\npassword: s3cret-d\nuser: u1\n",
       {"s3cret-d"},
       {"user: u1"}},
      {"comments of a broken text",
       "# password: s3cret-e1\nm:\n  user: u2  # pwd=s3cret-e2\n  #KEY : 's3cret-e3'\n" + broken,
       {"s3cret-e1", "s3cret-e2", "s3cret-e3"},
       {"user: u2", "# password: ******", "bad: [unclosed"}},
      {"a comment of a text that decodes",
       "a: 1\n# old password: s3cret-f\n",
       {"s3cret-f"},
       {"a: 1", "# old password: ******"}},
      {"lines of a block scalar",
       "doc: |\n  password: s3cret-g\n  other: 1\n",
       {"s3cret-g"},
       {"other: 1"}},
      {"explicit key", "? password\n: s3cret-h\nuser: u3\n", {"s3cret-h"}, {"user: u3"}},
      {"explicit key, broken",
       "? password\n\n: s3cret-i\nuser: u4\n" + broken,
       {"s3cret-i"},
       {"user: u4"}},
      {"explicit key, quoted, value below",
       "- ? 'pwd'\n  :\n    s3cret-j1\n    s3cret-j2\n  x: 1\n" + broken,
       {"s3cret-j1", "s3cret-j2"},
       {"x: 1"}},
      {"explicit key in flow, broken", "{? key : s3cret-k, a: 1\n", {"s3cret-k"}, {"a: 1"}},
      {"a collection as key",
       "? [password]\n: s3cret-l1\n? {pass: s3cret-l2}\n: s3cret-l3\nuser: u5\n",
       {"s3cret-l1", "s3cret-l2", "s3cret-l3"},
       {"user: u5"}},
      {"an alias of the secret",
       "defaults: &pw s3cret-m\nmysql: {password: *pw}\n",
       {"s3cret-m"},
       {"mysql:"}},
  };
  for (const auto& c : cases) (void)ExpectMasked(c);
}

// A text that cannot be masked with confidence (a key whose escapes could
// spell a secret name, a secret assignment inside a value) is printed as its
// size and digest, never its body.
TEST(MaskTest, ATextThatCannotBeReadWithConfidenceShowsOnlySizeAndDigest) {
  // sha256sum of the first text, computed apart.
  EXPECT_EQ(MaskSecrets("content", "\"pass\\x77ord\": s3cret-e\nbad: [\n"),
            "<unreadable text: 31 bytes, sha256 "
            "ca19f2ff1557a1003d798442b3d3f6047a4cb7c85c7a24cef66f1d86cd9ff17d>");
  const std::string unreadable[] = {
      "\"p\\u0061ss\": s3cret\nbad: [\n",     "? \"pw\\x64\"\n: s3cret\nbad: [\n",
      "note: \"password: s3cret\"\n",         "dsn: \"u:p@tcp(h)/db?password=s3cret&x=1\"\n",
      "{\"url\": \"redis://h/?key=s3cret\"}", "jdbc:mysql://h/db?user=u&pwd=s3cret",
  };
  for (const std::string& value : unreadable) {
    const std::string got = MaskSecrets("content", value);
    EXPECT_EQ(got.rfind("<unreadable text: " + std::to_string(value.size()) + " bytes, sha256 ", 0),
              0u)
        << value << " -> " << got;
    EXPECT_FALSE(contains(got, "s3cret")) << got;
  }
}

TEST(MaskTest, ValuesWithoutSecretsAreUnchanged) {
  for (const char* v :
       {"1000", "", "fish_send_money: 1000\n# comment kept\n", "[1, 2]", "just text: here",
        "a: 1\n---\nb: [2, 3]\n", "# the key rotates monthly\nmonkey: 1\napi_key_id: 7\n"}) {
    EXPECT_EQ(MaskSecrets("content", v), v);
  }
}

}  // namespace
}  // namespace crontab::configs
