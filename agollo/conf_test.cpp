/*
 * Checks how a Conf comes out of the environment and out of JSON files, and how starting a client
 * makes use of it. The fixture unsets the variables and makes a scratch folder before each test,
 * so results do not depend on the caller's shell. Tests then set variables or write files and
 * compare fields, error texts or captured standard output. Environment and working folder belong
 * to the whole process, so tests in one process have to run one after another.
 */
#include "agollo/conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agollo/agollo.h"

namespace crontab::agollo {
namespace {

// Has to name every variable the settings code reads; one left out would leak in from the shell or
// from an earlier test.
const char* const kVars[] = {"agollo_appid",      "agollo_cluster",
                             "agollo_namespaces", "agollo_ip",
                             "agollo_tagname",    "agollo_onenamespacemode",
                             "agollo_secret",     "agollo_refresh_interval_seconds"};

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir_ =
        std::filesystem::temp_directory_path() / ("agollo_conf_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Replaces a file of the same name. The temporary stream is destroyed at the end of its
  // statement, so the text is flushed and the file closed before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfTest, EnvironmentRules) {
  setenv("agollo_appid", "app", 1);
  setenv("agollo_ip", "127.0.0.1:8080", 1);
  setenv("agollo_tagname", "yaml", 1);

  auto c = NewConfWithENV();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AppID, "app");
  EXPECT_EQ(c->IP, "127.0.0.1:8080");
  EXPECT_EQ(c->Cluster, "default");
  EXPECT_EQ(c->TagName, "yaml");
  EXPECT_EQ(c->NameSpaceNames, std::vector<std::string>{""}) << "unset gives one empty name";
  EXPECT_FALSE(c->EnableLocalCache);

  // The comparison is exact, so "true", "YES" and "Yes" leave the mode off.
  const struct {
    const char* value;
    bool want;
  } modes[] = {{"1", true},    {"yes", true}, {"true", false}, {"YES", false},
               {"Yes", false}, {"0", false},  {"", false}};
  for (const auto& m : modes) {
    setenv("agollo_onenamespacemode", m.value, 1);
    EXPECT_EQ(NewConfWithENV()->OneNamespaceMode, m.want) << m.value;
  }

  // Pieces are not trimmed, so "a, b" keeps the space in " b", and trailing commas add empty
  // names.
  const struct {
    const char* value;
    std::vector<std::string> want;
  } lists[] = {{"a,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"a,,", {"a", "", ""}}, {"", {""}}};
  for (const auto& l : lists) {
    setenv("agollo_namespaces", l.value, 1);
    EXPECT_EQ(NewConfWithENV()->NameSpaceNames, l.want) << l.value;
  }

  setenv("agollo_cluster", "blue", 1);
  EXPECT_EQ(NewConfWithENV()->Cluster, "blue");
}

TEST_F(ConfTest, EnvironmentNeedsAppIdAndAddress) {
  for (const char* missing : {"agollo_appid", "agollo_ip"}) {
    setenv("agollo_appid", "app", 1);
    setenv("agollo_ip", "h", 1);
    // The final 1 lets setenv replace the value set just above. An empty value must fail in the
    // same way as an unset variable.
    setenv(missing, "", 1);
    auto c = NewConfWithENV();
    ASSERT_FALSE(c.ok()) << missing;
    EXPECT_EQ(c.error().text(), "environment variable not set");
  }
}

// "APPID" sorts before "appId", so a lookup that ignored case from the start would return "upper"
// here. The other keys in odd case show the second pass, and "other" shows that unknown keys are
// skipped.
TEST_F(ConfTest, FileKeysExactThenCaseInsensitiveNoDefaults) {
  auto c = NewConf(Write("a.json", R"({
    "APPID": "upper", "appId": "exact", "Namespacenames": ["n1", "n2"], "IP": "h:1",
    "oneNamespaceMode": true, "TagName": "yaml", "enable_local_cache": true, "other": 5})"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  Conf want;
  want.AppID = "exact";
  want.NameSpaceNames = {"n1", "n2"};
  want.IP = "h:1";
  want.OneNamespaceMode = true;
  want.TagName = "yaml";
  want.EnableLocalCache = true;
  EXPECT_EQ(*c, want) << "no cluster given: it stays empty";
}

// The access-key secret and the refresh interval: from the file, or from the
// environment over either source; a bad interval is an error naming the
// setting, and the secret is never printed.
TEST_F(ConfTest, SecretAndRefreshInterval) {
  const std::string file = Write("a.json", R"({"appId": "a", "ip": "h:1",
      "secret": "file-secret", "refreshIntervalSeconds": 60})");
  auto c = NewConf(file);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Secret, "file-secret");
  EXPECT_EQ(c->RefreshInterval, std::chrono::seconds(60));
  // Without the key, the field keeps the default from limits.h.
  EXPECT_EQ(NewConf(Write("b.json", R"({"appId": "a"})"))->RefreshInterval,
            std::chrono::minutes(5));
  const std::string printed = ::testing::PrintToString(*c);
  EXPECT_EQ(printed.find("file-secret"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Secret: set"), std::string::npos) << printed;

  setenv("agollo_secret", "env-secret", 1);
  setenv("agollo_refresh_interval_seconds", "86400", 1);
  EXPECT_EQ(NewConf(file)->Secret, "env-secret");
  EXPECT_EQ(NewConf(file)->RefreshInterval, std::chrono::hours(24));
  // The environment source needs both of these to get as far as reading the secret and, in the
  // loop below, the interval.
  setenv("agollo_appid", "a", 1);
  setenv("agollo_ip", "h:1", 1);
  EXPECT_EQ(NewConfWithENV()->Secret, "env-secret");

  // "0" and "86401" lie just outside the range, "5m" and "-1" contain a character that is not a
  // digit, and the last would overflow int64_t if all its digits were added up.
  for (const char* bad : {"0", "86401", "5m", "-1", "99999999999999999999"}) {
    setenv("agollo_refresh_interval_seconds", bad, 1);
    for (auto got : {NewConf(file), NewConfWithENV()}) {
      ASSERT_FALSE(got.ok()) << bad;
      EXPECT_EQ(got.error().text(),
                "agollo_refresh_interval_seconds: not a whole number of seconds from 1 to 86400");
    }
  }
  // The last bad value is still set at this point. Left there, it would make each call below fail
  // whatever the file held, and the loop would prove nothing about the file.
  unsetenv("agollo_refresh_interval_seconds");
  for (const char* bad : {R"({"refreshIntervalSeconds": 0})", R"({"refreshIntervalSeconds": 1.5})",
                          R"({"refreshIntervalSeconds": "60"})", R"({"secret": 5})"}) {
    EXPECT_FALSE(NewConf(Write("bad.json", bad)).ok()) << bad;
  }
}

TEST_F(ConfTest, FileErrors) {
  ::testing::internal::CaptureStdout();
  auto missing = NewConf((dir_ / "none.json").string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(out, "err: " + missing.error().text() + "\n");
  EXPECT_NE(out.find("no such file or directory"), std::string::npos) << out;

  // In turn: a wrong kind, a string that never ends, a document that is not an object, an empty
  // file and a number out of range. Two of them contain "secret-value", which must not be quoted
  // in the error.
  for (const char* text :
       {"{\"appId\": 5}", "{\"appId\": \"secret-value", "[1]", "", "{\"secret-value\": 1e999}"}) {
    auto c = NewConf(Write("bad.json", text));
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().text().find("secret-value"), std::string::npos) << c.error().text();
  }
}

TEST_F(ConfTest, StartPrefersTheEnvironmentAndFallsBackToTheFile) {
  // "agollo_ip" unset: the file is used even though "agollo_appid" is set; in
  // a folder without agollo.json that is the file's open error.
  setenv("agollo_appid", "app", 1);
  const auto cwd = std::filesystem::current_path();
  // The file name is relative, so the empty scratch folder makes sure that there is nothing to
  // open.
  std::filesystem::current_path(dir_);
  ::testing::internal::CaptureStdout();
  Error err = Start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before the assertions, because a failing ASSERT_TRUE returns at once and TearDown
  // would then remove the current folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open agollo.json: no such file or directory");
  EXPECT_EQ(out, "err: open agollo.json: no such file or directory\n");
}

TEST_F(ConfTest, EmptyTagNameBecomesConfig) {
  Conf c;
  c.AppID = "a";
  c.IP = "127.0.0.1:1";  // nothing listens: start fails, the client is kept
  c.NameSpaceNames = {"n"};
  // Error converts to true when it holds a failure, so this expects the start to fail.
  EXPECT_TRUE(StartWithConf(c));
  ASSERT_NE(DefaultClient(), nullptr);
  EXPECT_EQ(DefaultClient()->conf().TagName, "config");
  (void)Stop();
}

}  // namespace
}  // namespace crontab::agollo
