// Text helpers shared by the serializer's own sources; not part of its
// interface, and not to be included from outside gsdkclient/hprose/io.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>

namespace crontab::hprose::internal {

// Bytes in the UTF-8 sequence that `lead` starts, or 0 when no valid sequence
// starts with it: a continuation byte, an over-long two-byte lead (C0, C1), or
// a lead of a code point beyond U+10FFFF (F5-FF). The writer and the reader
// both judge text by this, so what one accepts as text the other does too.
inline std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// Room for the longest decimal text of a 64-bit integer, sign included.
inline constexpr std::size_t kMaxIntegerText = 20;

// Appends `lead`, the decimal text of `n` and `trail` (the framed integer
// forms: `i12;`, `r3;`, `o0{`, `s5"`). The digits are formatted straight into
// `out`, in room made for the longest text and then trimmed: measured, that
// is faster than counting the digits first or formatting into a temporary
// and copying it in, and integers are most of what a record writes.
template <std::integral N>
void AppendFramed(std::string& out, char lead, N n, char trail) {
  static_assert(sizeof(N) <= 8);
  const std::size_t at = out.size();
  out.resize(at + kMaxIntegerText + 2);
  char* p = out.data() + at;
  *p++ = lead;
  p = std::to_chars(p, p + kMaxIntegerText, n).ptr;
  *p++ = trail;
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Appends the decimal text of an integer, or the shortest text that reads
// back to the same double.
template <typename N>
void AppendNumber(std::string& out, N n) {
  char tmp[32];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, n);
  out.append(tmp, res.ptr);
}

}  // namespace crontab::hprose::internal
