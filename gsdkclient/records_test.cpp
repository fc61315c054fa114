/*
 * Feeds JSON texts to DecodeJSON and DecodeJSONOrLog and compares the filled records field by
 * field. Most cases sit in tables whose rows run against a new record, so no row sees values left
 * by another. Fields are preset where a test must tell "left alone" from "set to the default". The
 * last test also captures standard error, because the logging variant reports failure there as
 * well as in its bool.
 */
#include "gsdkclient/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace crontab::gsdk {
namespace {

using ::testing::HasSubstr;

TEST(RecordsJsonTest, UserWithLoginData) {
  User u;
  // The numbers probe ranges: the id is 2^64 - 1, the largest uint64, and the money value does not
  // fit in 32 bits. The nested "extra" object has no field to go to and must be skipped without an
  // error.
  Error err = DecodeJSON(
      R"({"result":1,"msg":"ok","id":18446744073709551615,"username":"amy","nick":"A",
          "gender":-2,"money":-9000000000,"is_pelmo":1,"from":3,"customface":"f.png",
          "db_brand_id":7,"extra":{"ignored":[1,2]},
          "LoginData":{"id":5,"session":"s1","app":10,"channel":11,"client":2}})",
      u);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(u.Result, 1);
  EXPECT_EQ(u.Msg, "ok");
  EXPECT_EQ(u.ID, 18446744073709551615u);
  EXPECT_EQ(u.UserName, "amy");
  EXPECT_EQ(u.NickName, "A");
  EXPECT_EQ(u.Sex, -2);
  EXPECT_EQ(u.Money, -9000000000);
  EXPECT_EQ(u.IsPelmo, 1);
  EXPECT_EQ(u.UserFrom, 3);
  EXPECT_EQ(u.AvatarImg, "f.png");
  EXPECT_EQ(u.DBBrandID, 7u);
  // ASSERT stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(u.LoginData, nullptr);
  EXPECT_EQ(u.LoginData->ID, 5u);
  EXPECT_EQ(u.LoginData->Session, "s1");
  EXPECT_EQ(u.LoginData->AppID, 10u);
  EXPECT_EQ(u.LoginData->ChannelID, 11u);
  EXPECT_EQ(u.LoginData->Client, 2);
}

TEST(RecordsJsonTest, KeysMatchExactlyElseWithoutCase) {
  const struct {
    std::string json;
    uint64_t id;
    bool loginData;
  } cases[] = {
      {R"({"ID":4})", 4, false},
      {R"({"Id":4,"id":5})", 5, false},  // the exact key wins wherever it stands
      {R"({"id":5,"ID":4})", 5, false},
      {R"({"logindata":{}})", 0, true},
      {R"({"id":6,"LoginData":null})", 6, false},
  };
  for (const auto& c : cases) {
    // Adds the row's JSON to failure messages; without it a failure inside the loop would not show
    // which row broke.
    SCOPED_TRACE(c.json);
    User u;
    ASSERT_TRUE(DecodeJSON(c.json, u).ok());
    EXPECT_EQ(u.ID, c.id);
    // An empty object is enough to create the nested record, while null or a missing key leaves
    // the pointer null.
    EXPECT_EQ(u.LoginData != nullptr, c.loginData);
  }
}

// A value of the wrong type is never converted: its field stays, the rest
// is filled, and the first mismatch is the error.
TEST(RecordsJsonTest, MismatchesAreErrorsNotConversions) {
  // Rows cover quoted numbers, values out of range (300 exceeds the int8 maximum of 127),
  // fractions, exponent notation and mismatches inside a nested record, whose error carries the
  // full path. The good "money" stands after the bad value in some rows and before it in others.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"id":"7","money":5})", "User.id of type uint64"},
      {R"({"id":-1,"money":5})", "User.id of type uint64"},
      {R"({"money":5,"gender":300})", "User.gender of type int8"},
      {R"({"money":5,"bankmoney":1.5})", "User.bankmoney of type int64"},
      {R"({"money":5,"bankmoney":1e3})", "User.bankmoney of type int64"},
      {R"({"money":5,"ping":99999999999999999999})", "User.ping of type int64"},
      {R"({"money":5,"username":7})", "User.username of type string"},
      {R"({"money":5,"LoginData":[1]})", "User.LoginData of type UserLoginData"},
      {R"({"money":5,"LoginData":{"id":"x"}})", "User.LoginData.id of type uint64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    User u;
    // A preset other than 0 shows that a rejected id is neither written nor reset.
    u.ID = 42;
    Error err = DecodeJSON(c.json, u);
    EXPECT_THAT(err.text(), HasSubstr(c.error));
    EXPECT_EQ(u.Money, 5);
    EXPECT_EQ(u.ID, 42u);
  }
}

TEST(RecordsJsonTest, DocumentsThatAreNotRecords) {
  const struct {
    std::string json;
    bool ok;
  } cases[] = {
      {"null", true},  // leaves the record as it is
      {"[1,2]", false},
      {"\"text\"", false},
      {"not json", false},
      {R"({"money":5)", false},  // cut short: nothing is filled
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    User u;
    u.Money = 1;
    EXPECT_EQ(DecodeJSON(c.json, u).ok(), c.ok);
    // The cut-short row carries money 5, so a 1 here proves that no field is written before the
    // whole text is known to be well formed.
    EXPECT_EQ(u.Money, 1);
  }
}

TEST(RecordsJsonTest, IPInfoAndRealauthResult) {
  IPInfo ip;
  ASSERT_TRUE(DecodeJSON(R"({"code":0,"msg":"ok","info":{"country_name":"中国",
      "city_name":"Hangzhou","country_code3":"CHN","anycast":"no"}})", ip).ok());
  EXPECT_EQ(ip.Msg, "ok");
  EXPECT_EQ(ip.Info.CountryName, "中国");
  EXPECT_EQ(ip.Info.CityName, "Hangzhou");
  EXPECT_EQ(ip.Info.CountryCode3, "CHN");
  EXPECT_EQ(ip.Info.Anycast, "no");

  RealauthResult r;
  // Differs from the decoded 1 and from 0, so the check below proves that the decoder wrote it.
  r.Status = -1;
  ASSERT_TRUE(DecodeJSON(R"({"status":1,"verify":true,"ViaDB":true,"birthday":"2000"})", r)
                  .ok());
  EXPECT_EQ(r.Status, 1);
  EXPECT_TRUE(r.Verify);
  EXPECT_TRUE(r.ViaDB);
  EXPECT_EQ(r.Birthday, "2000");
  // The number 1 does not count as true.
  EXPECT_THAT(DecodeJSON(R"({"verify":1})", r).text(),
              HasSubstr("RealauthResult.verify of type bool"));
}

TEST(RecordsJsonTest, OrLogWritesTheJsonDecodeLine) {
  User u;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DecodeJSONOrLog("not json", u));
  const std::string line = ::testing::internal::GetCapturedStderr();
  // Matches part of the line, so whatever precedes the leading blank is not checked.
  EXPECT_THAT(line, HasSubstr(" Json Decode[not json] Error:"));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(u.ID, 0u);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(DecodeJSONOrLog(R"({"id":3})", u));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(u.ID, 3u);
}

}  // namespace
}  // namespace crontab::gsdk
