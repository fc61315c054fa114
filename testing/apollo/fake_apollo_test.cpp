// The fake service's admin endpoints and protocol, as a separate process
// would drive them.
#include "testing/apollo/fake_apollo.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace crontab::testing {
namespace {

// Percent-encodes all but letters and digits, so that JSON travels as one query value: a double
// quote, byte 0x22, becomes %22.
std::string Enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below must give an index
  // from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

TEST(FakeApolloTest, AdminEndpointsDriveTheProtocol) {
  // The short hold time keeps the request that has to run into its 304 from slowing the test.
  FakeApollo fake(FakeApollo::Options{std::chrono::milliseconds(50)});
  ASSERT_GT(fake.Start(), 0);
  httplib::Client http("127.0.0.1", fake.port());

  auto r = http.Post("/admin/publish?ns=app.yaml", "a: 1\n", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(http.Post("/admin/publish?ns=kv&format=kv", R"({"x":"1","y":"2"})", "text/plain"));
  // Only x is left after this, which the configurations check below relies on.
  ASSERT_TRUE(http.Post("/admin/delete?ns=kv&key=y", "", "text/plain"));

  auto cfg = http.Get("/configs/app/default/kv?releaseKey=&ip=");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->status, 200);
  const auto body = nlohmann::json::parse(cfg->body);
  EXPECT_EQ(body["configurations"], (nlohmann::json{{"x", "1"}}));
  EXPECT_EQ(body["namespaceName"], "kv");
  const std::string key = body["releaseKey"];
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=" + key)->status, 304);
  EXPECT_EQ(http.Get("/configs/app/default/none?releaseKey=")->status, 404);

  // Ids: an unknown id is answered at once, the current one is held, then 304.
  const std::string id = std::to_string(fake.NotificationID("app.yaml"));
  auto behind = http.Get("/notifications/v2?notifications=" +
                         Enc(R"([{"namespaceName":"app.yaml","notificationId":-1}])"));
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->status, 200);
  EXPECT_EQ(nlohmann::json::parse(behind->body)[0]["notificationId"], std::stoll(id));
  // Sends the id just read, so nothing is behind and the reply comes only after the 50 ms hold.
  auto current = http.Get("/notifications/v2?notifications=" +
                          Enc(R"([{"namespaceName":"app.yaml","notificationId":)" + id + "}]"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->status, 304);

  ASSERT_TRUE(http.Post("/admin/fault?endpoint=configs&status=503&times=1", "", "text/plain"));
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=")->status, 503);
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=")->status, 200) << "used once";
  // The body parameter is decoded by the server, so %3Chtml%3E comes back as <html>.
  ASSERT_TRUE(http.Post("/admin/fault?endpoint=configs&status=502&body=%3Chtml%3E&times=1", "",
                        "text/plain"));
  auto page = http.Get("/configs/app/default/kv?releaseKey=");
  EXPECT_EQ(page->status, 502);
  EXPECT_EQ(page->body, "<html>");
  ASSERT_TRUE(http.Post("/admin/fault?endpoint=configs&endless=1&times=1", "", "text/plain"));
  size_t received = 0;  // an endless body: the client hangs up after 1 MiB
  (void)http.Get("/configs/app/default/kv?releaseKey=", [&](const char*, size_t n) {
    // Returning false once 1 MiB has arrived makes the client drop the connection, which ends the
    // server's stream too.
    received += n;
    return received < (1u << 20);
  });
  // At least, not exactly, 1 MiB: the last piece delivered may go past the limit.
  EXPECT_GE(received, 1u << 20);
  // Without times the count is -1, so this fault stays until the clear below. It reaches configs
  // requests through the kAll slot, as the earlier configs faults are used up.
  ASSERT_TRUE(http.Post("/admin/fault?endpoint=all&garbage=xyz", "", "text/plain"));
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=")->body, "xyz");
  ASSERT_TRUE(http.Post("/admin/clear", "", "text/plain"));
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=")->status, 200);
  EXPECT_EQ(http.Post("/admin/nothing", "", "text/plain")->status, 404);

  // Set in process because the admin endpoint has no parameter for limiting a fault to one
  // namespace.
  fake.SetFault(FakeApollo::Endpoint::kConfigs, FakeApollo::Fault::Status(500, 1).For("kv"));
  EXPECT_EQ(http.Get("/configs/app/default/app.yaml?releaseKey=")->status, 200)
      << "another namespace neither sees nor uses the fault";
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=")->status, 500);
  EXPECT_EQ(http.Get("/configs/app/default/kv?releaseKey=")->status, 200) << "used once";
}

}  // namespace
}  // namespace crontab::testing
