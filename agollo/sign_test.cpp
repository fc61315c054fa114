// Signatures checked against values computed apart from this code (an
// independent HMAC-SHA1 and base64).
#include "agollo/sign.h"

#include <gtest/gtest.h>

namespace crontab::agollo {
namespace {

TEST(SignTest, SignatureIsBase64OfHmacSha1OverTimestampAndPath) {
  // Each HMAC-SHA1 digest has 20 bytes, which base64 writes as 28 characters ending in one "=".
  // The second path holds percent-escapes and a plus sign: it is signed exactly as written, and
  // decoding it first would give another signature.
  const struct {
    const char* secret;
    const char* timestamp;
    const char* path;
    const char* want;
  } cases[] = {
      {"df3c5e11fe326eed6e36c76caebf8d8e", "1576478257344",
       "/configs/100004458/default/application?ip=10.0.0.1", "EoKyziXvKqzHgwx+ijDJwgVTDgE="},
      {"s3cret", "1700000000000",
       "/notifications/v2?appId=my+app&cluster=default&notifications=%5B%5D",
       "jMSKxks3Wj+9akBTrYd1p7XYuAs="},
  };
  for (const auto& c : cases) EXPECT_EQ(Signature(c.secret, c.timestamp, c.path), c.want) << c.path;
}

TEST(SignTest, PathWithQueryIsWhatFollowsTheHost) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://10.0.0.1:8080/configs/a/b/c?releaseKey=&ip=1.2.3.4",
       "/configs/a/b/c?releaseKey=&ip=1.2.3.4"},
      {"https://apollo.example.com/prefix/notifications/v2?appId=a%2Fb",
       "/prefix/notifications/v2?appId=a%2Fb"},
      {"https://h/p?q=1#frag", "/p?q=1"},
      {"http://h:1", "/"},
      {"http://h?x=1", "/?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithQuery(c.url), c.want) << c.url;
}

TEST(SignTest, HeadersCarryTimestampAndAppSignature) {
  // Secret, timestamp and path repeat the first signature case, so the same signature must come
  // out although a host and port now precede the path.
  EXPECT_EQ(SignatureHeaders("100004458", "df3c5e11fe326eed6e36c76caebf8d8e",
                             "http://h:8080/configs/100004458/default/application?ip=10.0.0.1",
                             1576478257344),
            (std::vector<std::string>{"Timestamp: 1576478257344",
                                      "Authorization: Apollo 100004458:EoKyziXvKqzHgwx+ijDJwgVTDgE="}));
}

}  // namespace
}  // namespace crontab::agollo
