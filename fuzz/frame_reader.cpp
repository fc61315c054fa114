// Fuzz target for the transport's frame reader: reads frames from the input
// until the stream ends, in reads whose sizes the input chooses, and checks
// that every frame read is written back to exactly the bytes it came from.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  InputReader r(input, step);
  for (;;) {
    const size_t start = r.pos();
    crontab::rpc::packet p;
    Error err = crontab::rpc::recvData(r, p);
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
