// Fuzz target for the transport's frame reader: reads frames from the input
// until the stream ends, in reads whose sizes and length limit the input
// chooses, and checks that every frame read is written back to exactly the
// bytes it came from, and that a frame is refused only for a length above
// the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gsdkclient/hprose/rpc/errors.h"
#include "gsdkclient/hprose/rpc/frame.h"

namespace {

using crontab::Error;
using crontab::Result;
using crontab::rpc::ByteReader;
using crontab::rpc::ByteWriter;

class InputReader : public ByteReader {
 public:
  InputReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    for (size_t i = 0; i < k; ++i) buf[i] = data_[pos_ + i];
    pos_ += k;
    return k;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return Error();
  }
  std::string out;
};

// The body length announced by the frame header at the start of `frame`.
size_t BodyLength(std::string_view frame) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i])); };
  const uint32_t word = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  return (word & 0x80000000u) != 0 ? word & 0x7fffffffu : word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  static constexpr size_t kLimits[] = {crontab::rpc::kNoFrameLimit, 0, 16, 1024};
  const size_t limit = kLimits[data[0] >> 6];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  InputReader r(input, step);
  for (;;) {
    const size_t start = r.pos();
    crontab::rpc::packet p;
    Error err = crontab::rpc::recvData(r, p, limit);
    if (err && err.text().starts_with("frame length ")) {
      if (BodyLength(input.substr(start)) <= limit) std::abort();
      return 0;
    }
    if (err) {
      // Only the stream's end can stop an in-memory read.
      if (!(err == crontab::rpc::ErrEOF) && !(err == crontab::rpc::ErrUnexpectedEOF)) std::abort();
      if (err == crontab::rpc::ErrEOF && r.pos() != input.size()) std::abort();
      return 0;
    }
    StringWriter w;
    if (crontab::rpc::sendData(w, p)) std::abort();
    if (w.out != input.substr(start, r.pos() - start)) std::abort();
  }
}
