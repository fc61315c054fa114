/*
 * Checks the frame functions against in-memory streams, with no socket. RecordingWriter keeps each
 * write separate, so the tests see where sendData splits a frame as well as its bytes;
 * ScriptedReader hands recvData a fixed string in pieces of a chosen size and notes the largest
 * request, which stands for how much buffer was prepared. Expected bytes are mostly written by
 * hand, and one test joins the two directions in a round trip.
 */
#include "gsdkclient/hprose/rpc/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {
namespace {

// Records each write as one entry.
class RecordingWriter : public ByteWriter {
 public:
  Error Write(std::string_view data) override {
    // A refused write is not recorded, so the count stays at failAt and later writes fail too. The
    // default of -1 matches no count.
    if (failAt >= 0 && static_cast<int>(writes.size()) == failAt) return Error("broken pipe");
    writes.emplace_back(data);
    return Error();
  }
  std::vector<std::string> writes;
  int failAt = -1;
};

// Serves a fixed byte string in pieces of at most `step` bytes and records
// the largest read it was asked for.
class ScriptedReader : public ByteReader {
 public:
  explicit ScriptedReader(std::string data, size_t step = 1 << 20)
      : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    largestAsk = std::max(largestAsk, n);
    // Gives 0 once the data is used up, which the frame code takes as the end of the stream.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t largestAsk = 0;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

packet Full(uint32_t id, std::string body) {
  packet p;
  p.fullDuplex = true;
  p.id = EncodeID(id);
  p.body = std::move(body);
  return p;
}

// Builds the string byte by byte, so zero bytes are kept, and takes ints so that values such as
// 0xff need no cast in the lists.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The sizes sit on both sides of each change of buffer. Without the flag the header is 4 bytes, so
// 1401 splits into 1024 (4 + 1020) and 381 rather than 385.
TEST(SendDataTest, WriteSizesFollowTheBufferChoice) {
  const struct {
    bool full;
    size_t n;
    std::vector<size_t> writes;
  } cases[] = {
      {true, 0, {8}},          {true, 504, {512}},        {true, 505, {513}},
      {true, 1016, {1024}},    {true, 1017, {1025}},      {true, 1400, {1408}},
      {true, 1401, {1024, 385}}, {true, 5000, {1024, 3984}}, {false, 508, {512}},
      {false, 509, {513}},     {false, 1401, {1024, 381}}, {true, 1041, {1049}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "full=" << c.full << " n=" << c.n);
    packet p = Full(7, std::string(c.n, 'x'));
    // With the flag off sendData leaves the id set by Full out of the frame.
    p.fullDuplex = c.full;
    RecordingWriter w;
    ASSERT_TRUE(sendData(w, p).ok());
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& s : w.writes) {
      sizes.push_back(s.size());
      joined += s;
    }
    EXPECT_EQ(sizes, c.writes);
    EXPECT_EQ(joined.substr(c.full ? 8 : 4), p.body);
  }
}

TEST(SendDataTest, HeaderBytes) {
  RecordingWriter w;
  ASSERT_TRUE(sendData(w, Full(0x01020304, "Cz")).ok());
  EXPECT_EQ(w.writes[0], Bytes({0x80, 0, 0, 2, 1, 2, 3, 4}) + "Cz");

  packet half;
  half.body = std::string(300, 'a');
  RecordingWriter hw;
  ASSERT_TRUE(sendData(hw, half).ok());
  // 300 is 1 * 256 + 44, which shows the big-endian order in the last two bytes.
  EXPECT_EQ(hw.writes[0].substr(0, 4), Bytes({0, 0, 1, 44}));
}

// The full-duplex client writes a frame as its header and the body: the two
// must be byte for byte what sendData writes, at every size of the write
// pattern.
TEST(FullDuplexHeaderTest, HeaderAndBodyAreSendDatasBytes) {
  for (size_t n : {0, 1, 504, 505, 1016, 1017, 1400, 1401, 70000}) {
    SCOPED_TRACE(n);
    std::string body(n, '\0');
    // The pattern repeats only every 256 bytes, so a body shifted by a few bytes would not compare
    // equal.
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 13 + 1);
    RecordingWriter w;
    ASSERT_TRUE(sendData(w, Full(0xfedcba98, body)).ok());
    std::string wire;
    for (const auto& s : w.writes) wire += s;
    const std::array<char, 8> head = FullDuplexHeader(0xfedcba98, body.size());
    EXPECT_EQ(std::string(head.data(), head.size()) + body, wire);
  }
}

// A 3000-byte body needs two writes, 1024 and 1984 bytes; the first one's error must reach the
// caller with its text unchanged.
TEST(SendDataTest, FirstWriteErrorSkipsTheSecond) {
  RecordingWriter w;
  w.failAt = 0;
  EXPECT_EQ(sendData(w, Full(1, std::string(3000, 'b'))).text(), "broken pipe");
  EXPECT_TRUE(w.writes.empty());
}

TEST(RecvDataTest, ReadsFramesWrittenByHand) {
  const struct {
    std::string wire;
    bool full;
    uint32_t id;
    std::string body;
  } cases[] = {
      {Bytes({0x80, 0, 0, 3, 0, 0, 0, 9}) + "Rnz", true, 9, "Rnz"},
      {Bytes({0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), true, 0xffffffffu, ""},
      // Without the flag the header word itself stands in for the id.
      {Bytes({0, 0, 0, 2}) + "ok", false, 2, "ok"},
  };
  for (const auto& c : cases) {
    // Step 1 delivers every part byte by byte, step 3 splits a 4-byte word into 3 + 1, and the
    // last serves each request whole.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      ScriptedReader r(c.wire, step);
      packet p;
      ASSERT_TRUE(recvData(r, p, kNoFrameLimit).ok());
      EXPECT_EQ(p.fullDuplex, c.full);
      EXPECT_EQ(DecodeID(p.id), c.id);
      EXPECT_EQ(p.body, c.body);
    }
  }
}

// The header word, the id and the body each count from their own first byte, so a cut exactly
// between two parts gives ErrEOF although the frame has begun.
TEST(RecvDataTest, StreamEndsAreEOFOrUnexpectedEOF) {
  const std::string frame = Bytes({0x80, 0, 0, 4, 0, 0, 0, 1}) + "abcd";
  const struct {
    size_t keep;
    Error want;
  } cases[] = {
      {0, ErrEOF},            // before the header word
      {2, ErrUnexpectedEOF},  // inside the header word
      {4, ErrEOF},            // before the id
      {6, ErrUnexpectedEOF},  // inside the id
      {8, ErrEOF},            // before the body
      {10, ErrUnexpectedEOF}, // inside the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    ScriptedReader r(frame.substr(0, c.keep));
    packet p;
    EXPECT_TRUE(recvData(r, p, kNoFrameLimit) == c.want);
  }
}

TEST(RecvDataTest, ReadErrorIsReturnedUnchanged) {
  class Failing : public ByteReader {
   public:
    Result<size_t> Read(char*, size_t) override { return Error("read: connection reset by peer"); }
  } r;
  packet p;
  EXPECT_EQ(recvData(r, p, kNoFrameLimit).text(), "read: connection reset by peer");
}

TEST(RecvDataTest, CorruptLengthDoesNotAllocateItUpFront) {
  // Announces 2 GiB - 1 but the stream ends after 100 body bytes.
  ScriptedReader r(Bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}) + std::string(100, 'x'));
  packet p;
  // With the flag bit cleared the length is 2147483647. The first body read asks for 65536 bytes
  // and gets 100, the next gets 0, and since got is 100 the result is ErrUnexpectedEOF.
  EXPECT_TRUE(recvData(r, p, kNoFrameLimit) == ErrUnexpectedEOF);
  // Leaves room for one doubling of the 64 KiB first chunk.
  EXPECT_LE(r.largestAsk, size_t{128} * 1024);
  EXPECT_TRUE(p.body.empty());
}

// The limit is inclusive: 100 passes under a limit of 100 and 101 does not. The flag bit is not
// part of the length that is compared or reported.
TEST(RecvDataTest, LengthAboveTheLimitIsRefusedBeforeTheBody) {
  const struct {
    std::string header;
    size_t limit;
    std::string want;  // empty: the frame is read
  } cases[] = {
      {Bytes({0x80, 0, 0, 100, 0, 0, 0, 1}), 100, ""},
      {Bytes({0x80, 0, 0, 101, 0, 0, 0, 1}), 100, "frame length 101 exceeds the limit of 100 bytes"},
      {Bytes({0, 0, 0, 101}), 100, "frame length 101 exceeds the limit of 100 bytes"},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1}), 8 << 20,
       "frame length 2147483647 exceeds the limit of 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The 200 bytes cover the bodies of 100 and 101, so those refusals come from the limit and not
    // from a short stream.
    ScriptedReader r(c.header + std::string(200, 'x'));
    packet p;
    Error err = recvData(r, p, c.limit);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(p.body.size(), c.limit);
    } else {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_EQ(r.largestAsk, 4u);  // the header only: no body was read or allocated
      EXPECT_TRUE(p.body.empty());
    }
  }
}

// 300000 bytes exceed the first chunk, so the body buffer has to grow three times while the bytes
// already read stay in place.
TEST(RecvDataTest, LargeBodyArrivesWhole) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  RecordingWriter w;
  ASSERT_TRUE(sendData(w, Full(42, body)).ok());
  std::string wire;
  for (const auto& s : w.writes) wire += s;
  // Pieces of 4096 bytes make each buffer step take several reads, the first one 16.
  ScriptedReader r(wire, 4096);
  packet p;
  ASSERT_TRUE(recvData(r, p, kNoFrameLimit).ok());
  EXPECT_EQ(DecodeID(p.id), 42u);
  EXPECT_EQ(p.body, body);
}

}  // namespace
}  // namespace crontab::rpc
