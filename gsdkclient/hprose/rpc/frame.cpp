/*
 * Turns packets into length-prefixed frames on a byte stream and back. sendData and
 * FullDuplexHeader both build headers with PutWord, while recvData reads the header words through
 * ReadFull and the body in a loop of its own. No state is kept between calls, so after an error
 * part-way through a frame the next recvData on that stream would take leftover bytes for a
 * header.
 */
#include "gsdkclient/hprose/rpc/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {

namespace {

constexpr uint32_t kFlag = 0x80000000u;
// Bodies above this are read in growing steps instead of at once.
constexpr size_t kFirstChunk = 64 * 1024;

// The narrow range is tested first because it also satisfies n >= 505; bodies above 1400 fall
// through to 1024.
size_t BufferSize(size_t n) {
  if (n >= 1017 && n <= 1400) return 2048;
  if (n >= 505) return 1024;
  return 512;
}

void PutWord(char* out, uint32_t w) {
  auto b = EncodeID(w);
  std::memcpy(out, b.data(), 4);
}

}  // namespace

Error ReadFull(ByteReader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> k = r.Read(buf + got, n - got);
    if (!k.ok()) return k.error();
    if (*k == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *k;
  }
  return Error();
}

Error sendData(ByteWriter& w, const packet& p) {
  const size_t n = p.body.size();
  if (n > kMaxFrameBody) {
    return Error(ErrorCode::kNotSent, "frame body too long: " + std::to_string(n) + " bytes");
  }
  const size_t h = p.fullDuplex ? 8 : 4;
  const size_t b = BufferSize(n);
  // The buffer lives on the send thread's stack: the cheapest pool there is.
  std::array<char, 2048> buf;
  PutWord(buf.data(), p.fullDuplex ? static_cast<uint32_t>(n) | kFlag : static_cast<uint32_t>(n));
  if (p.fullDuplex) std::memcpy(buf.data() + 4, p.id.data(), 4);
  // b is at least 512 and h at most 8, so the subtraction cannot wrap. A full-duplex body of 1401
  // gets b = 1024: 1016 bytes go out behind the header, then 385.
  if (n <= b - h) {
    std::memcpy(buf.data() + h, p.body.data(), n);
    return w.Write(std::string_view(buf.data(), h + n));
  }
  std::memcpy(buf.data() + h, p.body.data(), b - h);
  if (Error e = w.Write(std::string_view(buf.data(), b))) return e;
  return w.Write(std::string_view(p.body).substr(b - h));
}

std::array<char, 8> FullDuplexHeader(uint32_t id, size_t bodySize) {
  std::array<char, 8> head;
  PutWord(head.data(), static_cast<uint32_t>(bodySize) | kFlag);
  PutWord(head.data() + 4, id);
  return head;
}

Error recvData(ByteReader& r, packet& p, size_t maxLength) {
  p.body.clear();
  if (Error e = ReadFull(r, reinterpret_cast<char*>(p.id.data()), 4)) return e;
  // Decoded before the id is read, because that read overwrites p.id.
  const uint32_t word = DecodeID(p.id);
  p.fullDuplex = (word & kFlag) != 0;
  size_t length = word;
  if (p.fullDuplex) {
    if (Error e = ReadFull(r, reinterpret_cast<char*>(p.id.data()), 4)) return e;
    length = word & ~kFlag;
  }
  if (length > maxLength) {
    return Error("frame length " + std::to_string(length) + " exceeds the limit of " +
                 std::to_string(maxLength) + " bytes");
  }
  // Without this return the first read would ask for 0 bytes, and a result of 0 counts as the end
  // of the stream.
  if (length == 0) return Error();
  // Small bodies in one allocation; large ones grow as data arrives.
  size_t got = 0;
  p.body.resize(std::min(length, kFirstChunk));
  while (got < length) {
    // The size never passes length, so no read takes bytes of the next frame. For 300000 it goes
    // 65536, 131072, 262144, 300000.
    if (got == p.body.size()) p.body.resize(std::min(length, p.body.size() * 2));
    Result<size_t> k = r.Read(p.body.data() + got, p.body.size() - got);
    if (!k.ok()) {
      p.body.clear();
      return k.error();
    }
    if (*k == 0) {
      p.body.clear();
      return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    }
    got += *k;
  }
  return Error();
}

}  // namespace crontab::rpc
