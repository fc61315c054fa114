// Transport frames: the 4-byte length word (bit 31 is the full-duplex flag),
// the 4-byte request id when the flag is set, then the body. All integers are
// big-endian.
//
// sendData writes a frame with a fixed write pattern: a buffer of B bytes is
// chosen by the body length n alone (n <= 504: 512; 505..1016: 1024;
// 1017..1400: 2048; above 1400: 1024); when header and body fit in B they go
// out in one write, otherwise the first B bytes go out in one write and the
// rest of the body in a second.
//
// recvData reads one frame. A length above the caller's limit is refused
// before any of the body is read. Below it, the body is read as its bytes
// arrive, growing the buffer step by step, so a corrupt length word cannot
// make it allocate more than about twice the bytes actually received.
//
// Thread-safety: the functions hold no state; one reader/writer per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gsdkclient/hprose/rpc/net.h"
#include "utils/error.h"

namespace crontab::rpc {

// Reads exactly n bytes from r into buf: ErrEOF when the stream ended before
// the first byte, ErrUnexpectedEOF when it ended part-way, or the read's error.
[[nodiscard]] Error ReadFull(ByteReader& r, char* buf, size_t n);

// One frame in memory.
struct packet {
  bool fullDuplex = false;
  std::array<unsigned char, 4>
      id{};  // the request id, big-endian; without the flag the header word
  std::string body;
};

inline std::array<unsigned char, 4> EncodeID(uint32_t id) {
  return {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
          static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
}

inline uint32_t DecodeID(const std::array<unsigned char, 4>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The longest body a frame can carry: its length must fit in 31 bits.
inline constexpr size_t kMaxFrameBody = 0x7fffffff;

// Longer bodies are refused with an error (kNotSent: nothing is written).
[[nodiscard]] Error sendData(ByteWriter& w, const packet& p);

// The 8-byte header of a full-duplex frame: the length word with the flag,
// then the id; followed by the body, the same bytes sendData writes in one
// or two writes. REQUIRES: bodySize <= kMaxFrameBody.
std::array<char, 8> FullDuplexHeader(uint32_t id, size_t bodySize);

// A maxLength for recvData that accepts every length the frame can announce.
inline constexpr size_t kNoFrameLimit = SIZE_MAX;

// Reads one frame into p (replacing its contents). Errors: ErrEOF when the
// stream ends before a read has got any byte, ErrUnexpectedEOF when it ends
// part-way through the header word, the id or the body; "frame length <n>
// exceeds the limit of <maxLength> bytes" when the body length n is above
// maxLength (nothing of the body has been read then, so the stream is out of
// step: end it); the stream's own errors unchanged.
[[nodiscard]] Error recvData(ByteReader& r, packet& p, size_t maxLength);

}  // namespace crontab::rpc
