// The zone file reader (TZif, RFC 8536).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/ctime/rules.h"

namespace crontab::ctime {
namespace {

// What RFC 8536 lets an offset be: -24:59:59 to 25:59:59.
constexpr std::int32_t kMinOffset = -89999;
constexpr std::int32_t kMaxOffset = 93599;

// Held in the order the header stores them. The data of a block lies in another order: times, type
// indexes, types, characters, leap records, then the two indicator arrays.
struct Counts {
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// A cursor that only moves forward over a view it does not own. Skip and Take keep within the
// bytes left; Unsigned, Signed and Byte index straight into the view, so a caller must compare
// Left() with what it will read first.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  std::size_t Left() const { return s_.size() - pos_; }
  bool Skip(std::uint64_t n) {
    if (n > Left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::string_view Take(std::size_t n) {
    std::string_view v = s_.substr(pos_, n);
    pos_ += v.size();
    return v;
  }
  // Big-endian; the caller has checked that the bytes are there.
  std::uint64_t Unsigned(int width) {
    std::uint64_t v = 0;
    // Without the cast, a byte of 0x80 or more would be widened with its sign where char is
    // signed, and set all the higher bits of v.
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s_[pos_++]);
    return v;
  }
  std::int64_t Signed(int width) {
    const std::uint64_t v = Unsigned(width);
    if (width == 8) return static_cast<std::int64_t>(v);
    // Narrowing to 32 bits first brings the sign back: 0xfffffc18 becomes -1000, not 4294966296.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(s_[pos_++]); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Error Bad(const std::string& name, std::string_view why) {
  return Error(ErrorCode::kInvalidInput, "zone file " + name + ": " + std::string(why));
}

// The header: magic, version, counts. Version '\0' is 1, '2' and above 2+.
bool Header(Bytes& b, char& version, Counts& c) {
  // 44 bytes are the magic (4), the version (1), 15 that are skipped and six counts of 4. This one
  // test covers all the unchecked reads below.
  if (b.Left() < 44 || b.Take(4) != "TZif") return false;
  version = static_cast<char>(b.Byte());
  b.Skip(15);
  c.isut = static_cast<std::uint32_t>(b.Unsigned(4));
  c.isstd = static_cast<std::uint32_t>(b.Unsigned(4));
  c.leap = static_cast<std::uint32_t>(b.Unsigned(4));
  c.time = static_cast<std::uint32_t>(b.Unsigned(4));
  c.type = static_cast<std::uint32_t>(b.Unsigned(4));
  c.chars = static_cast<std::uint32_t>(b.Unsigned(4));
  return true;
}

// Each time has a type index of one byte beside it; a type takes 6 bytes (offset 4, flag 1,
// designation index 1). The sum is done in 64 bits, since counts near 2^32 would wrap in 32. One
// type and one character with nothing else make 6 + 1 = 7 bytes.
std::uint64_t BlockSize(const Counts& c, int time_width) {
  return std::uint64_t{c.time} * (time_width + 1) + std::uint64_t{c.type} * 6 + c.chars +
         std::uint64_t{c.leap} * (time_width + 4) + c.isstd + c.isut;
}

// Reads one data block into `z` (the table and the initial offset).
Error Block(Bytes& b, const Counts& c, int time_width, ZoneRules& z) {
  if (c.type == 0) return Bad(z.name, "no local time type");
  if (c.chars == 0) return Bad(z.name, "no designation characters");
  if (c.leap != 0) return Bad(z.name, "leap seconds are not supported");
  if ((c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type)) {
    return Bad(z.name, "indicator counts differ from the type count");
  }
  // Comes before the vectors are sized, so a count larger than the file can hold is refused
  // without allocating for it, and the reads below need no tests of their own.
  if (BlockSize(c, time_width) > b.Left()) return Bad(z.name, "truncated");
  std::vector<std::int64_t> at(c.time);
  for (auto& t : at) t = b.Signed(time_width);
  std::vector<std::uint8_t> index(c.time);
  for (auto& i : index) i = b.Byte();
  std::vector<std::int32_t> offset(c.type);
  for (std::uint32_t i = 0; i < c.type; ++i) {
    const std::int64_t off = b.Signed(4);
    b.Skip(1);  // the daylight saving flag: the offset is what counts here
    const std::uint8_t desig = b.Byte();
    if (off < kMinOffset || off > kMaxOffset) return Bad(z.name, "offset out of range");
    if (desig >= c.chars) return Bad(z.name, "designation index out of range");
    offset[i] = static_cast<std::int32_t>(off);
  }
  b.Skip(c.chars + c.isstd + c.isut);
  // Checked before the table in z is touched: the indexes are used on offset below, and PeriodAt's
  // binary search needs times that strictly ascend.
  for (std::uint32_t i = 0; i < c.time; ++i) {
    if (index[i] >= c.type) return Bad(z.name, "transition type out of range");
    if (i > 0 && at[i] <= at[i - 1]) return Bad(z.name, "transitions out of order");
  }
  z.at = std::move(at);
  z.offset_after.resize(c.time);
  for (std::uint32_t i = 0; i < c.time; ++i) z.offset_after[i] = offset[index[i]];
  // Type 0 holds before the first change; the test for no types above makes sure it exists.
  z.initial = offset[0];
  return Error();
}

}  // namespace

Result<ZoneRules> ParseTZif(std::string_view bytes, std::string name) {
  ZoneRules z;
  z.name = std::move(name);
  Bytes b(bytes);
  char version = 0;
  Counts c;
  if (!Header(b, version, c)) return Bad(z.name, "not a TZif file");
  if (version == '\0') {
    if (Error err = Block(b, c, 4, z)) return err;
    return z;
  }
  if (version < '2') return Bad(z.name, "unknown version");
  // Version 2 and later: skip the 32-bit block, read the 64-bit one.
  const std::uint64_t v1 = BlockSize(c, 4);
  if (!b.Skip(v1)) return Bad(z.name, "truncated");
  char version2 = 0;
  if (!Header(b, version2, c)) return Bad(z.name, "no second header");
  if (Error err = Block(b, c, 8, z)) return err;
  // The footer: a newline, the rule for the times after the table, a newline.
  const std::string_view rest = b.Take(b.Left());
  // At least two bytes, so that one newline can't serve as both ends. A footer of just two
  // newlines leaves text empty: z.rule stays unset and the last offset of the table holds on.
  if (rest.size() < 2 || rest.front() != '\n' || rest.back() != '\n') {
    return Bad(z.name, "no footer");
  }
  const std::string_view text = rest.substr(1, rest.size() - 2);
  if (text.find('\n') != std::string_view::npos) return Bad(z.name, "text after the footer");
  if (!text.empty()) {
    Result<PosixRule> rule = ParsePosixRule(text);
    if (!rule.ok()) return Error::Wrap(rule.error(), "zone file " + z.name + ": ");
    z.rule = *rule;
  }
  return z;
}

}  // namespace crontab::ctime
