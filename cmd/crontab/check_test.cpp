// The parts of `crontab check` that need no peer: the line format, what
// decodes and what does not, unknown keys, and the items a document skips.
// The checks against real peers run in tests/e2e/check_test.cpp.
#include "cmd/crontab/check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "configs/entity_fields.h"
#include "testing/files.h"

namespace crontab::cmd {
namespace {

TEST(CheckTest, LineFormat) {
  const struct {
    CheckStatus status;
    const char* want;
  } cases[] = {
      {CheckStatus::kOk, "ok    redis 127.0.0.1:6379 (db 0): PONG"},
      {CheckStatus::kFail, "FAIL  redis 127.0.0.1:6379 (db 0): PONG"},
      {CheckStatus::kSkip, "skip  redis 127.0.0.1:6379 (db 0): PONG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckLine(c.status, "redis 127.0.0.1:6379 (db 0)", "PONG"), c.want);
  }
  // Always one line, whatever a reason holds.
  EXPECT_EQ(CheckLine(CheckStatus::kFail, "document a\nb.yaml",
                      "does not decode: 2 error(s) decoding:\n\n* 'a' x\r\n* 'b'\ty\n"),
            "FAIL  document a b.yaml: does not decode: 2 error(s) decoding: * 'a' x * 'b'?y");
}

// What the service refuses is refused here, and the reason never shows the
// value (it may be a password).
TEST(CheckTest, DocumentsThatDoNotDecode) {
  const char* cases[] = {
      "mysql_log:\n  addr: [\n",                    // YAML that does not parse
      "- brand\n- log\n",                           // not a mapping
      "mysql_log:\n  password: [hunter2-value]\n",  // a list for a text
      "fish_send_money: hunter2-value\n",           // a text for a number
      "redis5: hunter2-value\n",                    // a text for a section
      "a: &x [*x]\n",                               // an alias inside itself
      "brand: *nowhere\n",                          // an alias of nothing
  };
  for (const char* doc : cases) {
    auto got = DecodeYaml(doc);
    ASSERT_FALSE(got.ok()) << doc;
    EXPECT_EQ(got.error().text().find("hunter2-value"), std::string::npos) << got.error().text();
  }
}

TEST(CheckTest, UnknownKeys) {
  using V = std::vector<std::string>;
  const struct {
    const char* doc;
    V want;
  } cases[] = {
      {"brand:\n  tag: brivel\n", {}},
      // Keys match without regard to letter case, as the decoder matches.
      {"Brand:\n  TAG: brivel\nalioss:\n  accesskeyid: x\n", {}},
      {"mysql_logg:\n  addr: h:1\n", {"mysql_logg"}},
      {"mysql_log:\n  addr: h:1\n  pasword: x\n  db: log\n", {"mysql_log.pasword"}},
      {"redis5:\n  host: h\n  password: x\nvadi:\n  secret: x\n  appid: y\n",
       {"redis5.password", "vadi.secret", "vadi.appid"}},
      {"mail:\n  host: h\n  tls: true\nmetrics:\n  port: 9469\nalert_mail: [a@b]\n",
       {"mail.tls", "metrics.port", "alert_mail"}},
      // A section without a value decodes to nothing and has no keys.
      {"mysql_ext:\nfish_rank_mail_to: [a@b]\n", {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeYaml(c.doc);
    ASSERT_TRUE(got.ok()) << c.doc << ": " << got.error().text();
    EXPECT_EQ(got->unknownKeys, c.want) << c.doc;
  }
}

// The example with every key has none that is unknown.
TEST(CheckTest, ExampleHasNoUnknownKey) {
  const std::string text = testfiles::ReadFile(std::string(std::getenv("CRONTAB_SOURCE_DIR")) +
                                               "/examples/crontab.yaml");
  ASSERT_FALSE(text.empty());
  auto got = DecodeYaml(text);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->unknownKeys, std::vector<std::string>{});
  EXPECT_EQ(got->record.Brand.Tag, "brivel");
}

// Every field that is a section has its keys checked: a section added to
// the record without its table in check.cpp fails here.
TEST(CheckTest, EverySectionHasItsKeysChecked) {
  int sections = 0;
  for (const auto& field : agollo::RecordFields<configs::EntityServer>::Get()) {
    const std::string key(field.KeyFor("yaml"));
    auto got = DecodeYaml(key + ":\n  zz_probe: 1\n");
    if (!got.ok()) continue;  // a value, not a section
    ++sections;
    EXPECT_EQ(got->unknownKeys, std::vector<std::string>{key + ".zz_probe"}) << key;
  }
  EXPECT_EQ(sections, 11);
}

// The lines CheckDocument writes for a document that names no peer.
std::string Lines(const std::string& doc, bool* passed) {
  auto got = DecodeYaml(doc);
  EXPECT_TRUE(got.ok()) << got.error().text();
  if (!got.ok()) return {};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  *passed = CheckDocument(*got, out.get());
  return testfiles::ReadAll(out.get());
}

TEST(CheckTest, SectionsNotConfigured) {
  const struct {
    const char* doc;
    bool passed;
    const char* want;
  } cases[] = {
      {"brand:\n  tag: zuno\nmysql_log:\n  addr: \"\"\nredis5:\n  host: \"\"\n", true,
       "ok    brand zuno: jobs card-gift\n"
       "skip  database mysql_ext: not configured\n"
       "skip  database mysql_log: not configured\n"
       "skip  database mysql_h5sdk: not configured\n"
       "skip  redis: not configured\n"
       "skip  vadi: not configured (no addr): card gifts cannot be made\n"
       "skip  mail: not configured (no host)\n"},
      {"brand:\n  tag: brivel\nalert_mail_to: [oncall@example.com]\nmysql_log:\n  pasword: x\n",
       false,
       "FAIL  key mysql_log.pasword: not a key of the configuration (the service ignores it)\n"
       "ok    brand brivel: jobs fish-rank-daily, fish-rank-monthly, card-gift, wish-reset\n"
       "skip  database mysql_ext: not configured\n"
       "skip  database mysql_log: not configured\n"
       "skip  database mysql_h5sdk: not configured\n"
       "skip  redis: not configured\n"
       "skip  vadi: not configured (no addr): card gifts cannot be made\n"
       "FAIL  mail: not configured (no host), but alert_mail_to names recipients: those mails "
       "cannot be sent\n"},
      {"log:\n  level: 2\n", false, "FAIL  brand: no brand.tag: the service would run no job\n"},
      {"brand:\n  tag: \"Brivel\\nx\"\n", false,
       "FAIL  brand \"Brivel?x\": no job table (brivel or zuno): the service would run no job\n"},
  };
  for (const auto& c : cases) {
    bool passed = !c.passed;
    const std::string got = Lines(c.doc, &passed);
    EXPECT_EQ(passed, c.passed) << c.doc;
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.doc;
  }
}

TEST(CheckTest, FileThatCannotBeRead) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  EXPECT_EQ(Check("/nonexistent/new.yaml", out.get()), 2);
  EXPECT_EQ(testfiles::ReadAll(out.get()),
            "FAIL  document /nonexistent/new.yaml: cannot open: No such file or directory\n");
}

}  // namespace
}  // namespace crontab::cmd
