#include "configs/configs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace crontab::configs {
namespace {

TEST(ConfigsTest, EmptyStateBeforeAnyLoad) {
  EXPECT_EQ(GetConf().Brand.Tag, "");
  EXPECT_FALSE(GetWishConfig());
  EXPECT_EQ(GetFishSendMoney(), 0);
  EXPECT_EQ(GetFishYesSendMoney(), 0);
  EXPECT_EQ(GetLimitGiveCard(), 0);
  EXPECT_FALSE(GetExtDB().has_value());
  EXPECT_FALSE(GetLogMysql().has_value());
  EXPECT_FALSE(GetH5sdkMysql().has_value());
  EXPECT_FALSE(GetRedis5().has_value());
  EXPECT_EQ(GetMail().Host, "");
  EXPECT_EQ(GetMail().Port, 465);
  EXPECT_TRUE(GetFishRankMailTo().empty());
}

TEST(ConfigsTest, ReplacementIsWholeAndCopiesAreKept) {
  EntityServer first;
  first.MySQLLog = EntityMysql{"127.0.0.1:3306", "u", "p", "log", 5, 2};
  first.FishSendMoney = 1000;
  SetConf(first);
  auto fetched = GetLogMysql();
  ASSERT_TRUE(fetched.has_value());

  EntityServer second;  // the key was removed: the section goes absent
  second.FishSendMoney = 7;
  SetConf(second);
  EXPECT_EQ(fetched->Database, "log");  // the earlier copy keeps its values
  EXPECT_FALSE(GetLogMysql().has_value());
  EXPECT_EQ(GetFishSendMoney(), 7);
  SetConf(EntityServer{});
}

// Readers on several threads must only ever see one of the two records the
// writer alternates between, never a mixture of their fields.
TEST(ConfigsTest, ConcurrentReadersNeverSeeAMixture) {
  EntityServer a, b;
  a.Brand.Tag = "brivel";
  a.FishSendMoney = 1;
  a.FishRankMailTo = {"a@example.com"};
  b.Brand.Tag = "zuno";
  b.FishSendMoney = 2;
  b.FishRankMailTo = {"b@example.com", "c@example.com"};
  SetConf(a);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EntityServer c = GetConf();
        bool isA = c == a, isB = c == b;
        if (!isA && !isB) bad++;
        auto snap = Snapshot();
        if (!(*snap == a) && !(*snap == b)) bad++;
      }
    });
  }
  for (int i = 0; i < 500; ++i) SetConf(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  SetConf(EntityServer{});
}

}  // namespace
}  // namespace crontab::configs
