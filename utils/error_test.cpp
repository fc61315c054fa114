#include "utils/error.h"

#include <gtest/gtest.h>

#include <string>

namespace crontab {
namespace {

const Error kSentinel = Error::Sentinel("timeout");

TEST(ErrorTest, SentinelsCompareByIdentity) {
  Error copy = kSentinel;
  EXPECT_TRUE(copy == kSentinel);
  EXPECT_FALSE(Error("timeout") == kSentinel);
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
  EXPECT_EQ(copy.text(), "timeout");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error("broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "broken");
}

// A Result is never "neither a value nor an error": one made from an empty
// Error fails with the sentinel that names the mistake.
TEST(ErrorTest, ResultFromAnEmptyErrorFails) {
  Result<std::string> r = Error();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().ok());
  EXPECT_EQ(r.error(), ErrEmptyResult());
  EXPECT_EQ(r.error().text(), "Result made from an empty Error");
  Result<std::string> copy = r;
  EXPECT_EQ(copy.error(), ErrEmptyResult());
}

struct Detail {
  std::string where;
  int code = 0;
};

// The payload is fixed when the error is made and shared by every copy, also
// one that travelled through a Result and out again.
TEST(ErrorTest, PayloadSurvivesCopies) {
  const Error err = Error::WithPayload("refused", Detail{"handler", 7});
  EXPECT_EQ(err.text(), "refused");
  Result<int> r = err;
  const Error out = r.error();
  Error assigned;
  assigned = out;
  for (const Error& e : {err, out, assigned}) {
    const Detail* d = e.Payload<Detail>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->where, "handler");
    EXPECT_EQ(d->code, 7);
    EXPECT_EQ(d, err.Payload<Detail>());  // one shared value, not a copy
    EXPECT_TRUE(e == err);
  }
}

TEST(ErrorTest, PayloadOfAnotherTypeOrNoneIsAbsent) {
  const struct {
    const char* name;
    Error err;
  } cases[] = {
      {"empty", Error()},
      {"plain", Error("plain")},
      {"other type", Error::WithPayload("n", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Payload<Detail>(), nullptr);
  }
  EXPECT_EQ(*Error::WithPayload("n", 5).Payload<int>(), 5);
}

// Codes travel with the error and through wrappers; Is finds a sentinel
// behind any number of wrappers; payloads are found along the chain.
TEST(ErrorTest, CodesCausesAndWrappers) {
  const Error refused = Error::Sentinel(ErrorCode::kNotSent, "connection refused");
  const Error dial = Error::Wrap(refused, "dial tcp4 127.0.0.1:1: ");
  const Error call = Error::Wrap(ErrorCode::kMaybeSent, dial, "call: ");
  EXPECT_EQ(dial.text(), "dial tcp4 127.0.0.1:1: connection refused");
  EXPECT_EQ(dial.code(), ErrorCode::kNotSent);
  EXPECT_EQ(call.code(), ErrorCode::kMaybeSent);
  EXPECT_EQ(call.cause(), dial);
  EXPECT_TRUE(call.Is(refused));
  EXPECT_TRUE(call.Is(call));
  EXPECT_FALSE(call == refused);
  EXPECT_FALSE(dial.Is(call));
  EXPECT_FALSE(Error(ErrorCode::kNotSent, "connection refused").Is(refused));
  EXPECT_FALSE(refused.Is(Error()));
  EXPECT_TRUE(Error().Is(Error()));

  // The text says nothing of the kind: an answer of the peer stays kPeer.
  EXPECT_EQ(Error(ErrorCode::kPeer, "dial: connection refused").code(), ErrorCode::kPeer);
  EXPECT_EQ(Error("x").code(), ErrorCode::kUnknown);
  EXPECT_EQ(Error().code(), ErrorCode::kUnknown);
  EXPECT_TRUE(Error::Wrap(Error(), "prefix: ").ok());

  const Error server = Error::WithPayload(ErrorCode::kDeadlock, "Error 1213: deadlock", 1213);
  const Error wrapped = Error::Wrap(server, "commit: ");
  ASSERT_NE(wrapped.Payload<int>(), nullptr);
  EXPECT_EQ(*wrapped.Payload<int>(), 1213);
  EXPECT_EQ(wrapped.code(), ErrorCode::kDeadlock);
  EXPECT_EQ(ErrorCodeName(wrapped.code()), "deadlock");
}

}  // namespace
}  // namespace crontab
