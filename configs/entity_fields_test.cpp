/*
 * Decodes small YAML and JSON documents into EntityServer and compares the results with expected
 * values. The tests pin down the keys, the defaults left by missing keys, the lack of conversion
 * between kinds, and the matching by field name under another tag. They share Decode, which parses
 * the text and then applies the tables to a new record.
 */
#include "configs/entity_fields.h"

#include <gtest/gtest.h>

#include "agollo/cache.h"

namespace crontab::configs {
namespace {

Result<EntityServer> Decode(const std::string& text, bool json = false,
                            const std::string& tag = "yaml") {
  auto v = json ? agollo::ParseJson(text) : agollo::ParseYaml(text);
  if (!v.ok()) return v.error();
  // Starts from the initial values, so members without a key in the text keep them.
  EntityServer s;
  if (Error err = agollo::DecodeRecord(*v, s, tag)) return err;
  return s;
}

// The test below relies on mysql_ext, mysql_h5sdk and mail.port being missing here. The lower-case
// accesskeysecret exercises matching without regard to case.
constexpr const char* kDocument = R"(
http: 8080
brand: {id: 1, tag: brivel, domain: d, name: n}
log: {dir: /var/log, file: f.log, level: 2, savefile: true}
mysql_log: {addr: "h:3306", user: u, password: p, db: log, max_open: 10, max_idle: 2,
            connect_timeout: 3, read_timeout: 120, write_timeout: 20}
redis5: {host: r, pwd: "", port: 6379, db: 3}
vadi: {app: "10001", key: k, addr: v, port: 9000}
propServer: {addr: ps, port: 9100, timeout: 5}
alioss: {AccessKeyID: id, accesskeysecret: s, BucketName: b, BucketDomain: bd, Endpoint: e}
fish_send_money: 1000
fish_send_yes_money: 5000
limit_give_card: 2500
wish_config: true
mail: {user: m@x, pass: mp, host: smtp}
fish_rank_mail_to: [a@x, b@x]
alert_mail_to: [ops@x]
metrics: {addr: "127.0.0.1:9469"}
)";

TEST(EntityFieldsTest, EveryKeyFillsItsField) {
  auto got = Decode(kDocument);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EntityServer want;
  want.Http = 8080;
  want.Brand = {1, "brivel", "d", "n"};
  want.Log = {"/var/log", "f.log", 2, true};
  // Filled by position in member order: 10 and 2 are the pool limits, then 3, 120 and 20 the
  // connect, read and write limits. Reordering these same-typed members would shift the values
  // without a compile error.
  want.MySQLLog = EntityMysql{"h:3306", "u", "p", "log", 10, 2, 3, 120, 20};
  want.Redis5 = Redis{"r", "", 6379, 3};
  want.VAdi = {"10001", "k", "v", 9000};
  want.PropServer = EntityPropServer{"ps", 9100, 5};
  want.Alioss = Alioss{"id", "s", "b", "bd", "e"};
  want.FishSendMoney = 1000;
  want.FishYesSendMoney = 5000;
  want.LimitGiveCard = 2500;
  want.WishConfig = true;
  want.Mail = {"m@x", "mp", "smtp", 465};  // port absent: 465
  want.FishRankMailTo = {"a@x", "b@x"};
  want.AlertMailTo = {"ops@x"};
  want.Metrics = EntityMetrics{"127.0.0.1:9469"};
  // The defaulted comparison covers each member, so a value landing in the wrong field fails too.
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->MysqlExt.has_value()) << "absent section stays absent";
  EXPECT_FALSE(got->MySQLH5sdk.has_value());
  auto bare = Decode("brand: {tag: zuno}\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->Metrics.has_value()) << "no metrics section: no listener";
}

// A port in the text replaces the initial 465, and an empty list decodes to an empty vector.
TEST(EntityFieldsTest, JsonOfTheSameShape) {
  auto got = Decode(R"({"mysql_h5sdk": {"addr": "h", "db": "h5sdk", "max_open": 3},
                        "mail": {"port": 587}, "fish_rank_mail_to": []})",
                    true);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->MySQLH5sdk.has_value());
  EXPECT_EQ(got->MySQLH5sdk->Database, "h5sdk");
  EXPECT_EQ(got->MySQLH5sdk->MaxOpen, 3);
  EXPECT_EQ(got->Mail.Port, 587);
  EXPECT_TRUE(got->FishRankMailTo.empty());
}

TEST(EntityFieldsTest, WrongKindsNameTheKey) {
  // Each case pairs a document with text the error must contain: the dotted path of the key and
  // the expected kind. A quoted "10" is not taken as an int, nor 1 as a bool.
  const struct {
    const char* doc;
    const char* key;
  } cases[] = {
      {"vadi: {app: 10001}\n", "'vadi.app' expected type 'string'"},
      {"mysql_ext: {max_open: \"10\"}\n", "'mysql_ext.max_open' expected type 'int'"},
      {"wish_config: 1\n", "'wish_config' expected type 'bool'"},
      {"fish_rank_mail_to: a@x\n", "'fish_rank_mail_to' expected type 'list'"},
      {"redis5: [1]\n", "'redis5' expected type 'map'"},
      {"metrics: {addr: 9469}\n", "'metrics.addr' expected type 'string'"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_NE(got.error().text().find(c.key), std::string::npos) << got.error().text();
  }
}

TEST(EntityFieldsTest, OtherTagsMatchFieldNames) {
  // Under the tag "config", mysqlext matches MysqlExt regardless of case, and username takes the
  // place of user. The unmatched fish_send_money is ignored instead of failing the decode.
  auto got = Decode("Http: 1\nmysqlext: {addr: a, username: u}\nFishRankMailTo: [x]\n"
                    "fish_send_money: 9\n",
                    false, "config");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Http, 1);
  ASSERT_TRUE(got->MysqlExt.has_value());
  EXPECT_EQ(got->MysqlExt->Username, "u");
  EXPECT_EQ(got->FishRankMailTo, std::vector<std::string>{"x"});
  EXPECT_EQ(got->FishSendMoney, 0) << "the yaml key means nothing under another tag";
}

}  // namespace
}  // namespace crontab::configs
