// Reader: reads Hprose-serialized values from a byte view, without copying it.
//
// The reader never owns its input: the bytes passed to the constructor or to
// Reset() must outlive it (ReadRaw() returns views into them).
//
// Reads are typed (Read(T&) through Codec<T>, with the format's conversions:
// an `i` into a 64-bit field, a `d` or a numeric text into an integer, `e`/`n`
// into the target's zero value, ...), untyped (ReadValue) or raw (ReadRaw: the
// serialized bytes of the next value). Class definitions are taken wherever a
// value may start and apply to the rest of the input. Outside simple mode,
// references `r<slot>;` are resolved against the values read so far, whatever
// way they were read (typed, untyped, skipped or raw). In JSON-compatible
// mode, untyped maps and objects are read as maps from text to value.
//
// Bad input never crashes or hangs: truncated data, lengths or counts beyond
// the data, unknown tags, references to slots that do not exist, nesting
// deeper than kMaxDepth, values that do not fit their target, and input that
// would build more than a budget proportional to its size each give an Error
// whose text starts with "hprose: ". The budget counts the bytes a read
// builds (each value, each byte of text or number text read, each name an
// object copies from its class), references and objects replaying values
// and names included: 4 bytes per input byte plus 48 MiB. A list, map or
// object whose elements cannot all fit what is left fails at its header,
// before anything of its size is reserved.
//
// Worst case, measured: what an input makes the process hold while it is
// read stays within about 1.4 times the budget (Values of one-byte byte
// strings, which allocate more than they are charged; references replaying
// lists or long texts reach about 0.8 times it). An 8 MiB reply, the largest
// a transport takes, peaks at about 112 MiB; every reply stays below
// 68 MiB + 5.6 times its size. Typed reads into records larger than the
// Values they are read from (88 bytes each) may reserve proportionally more.
// Honest input: up to about half a megabyte of the densest kind (one-digit
// values, 88 bytes built per input byte) reads, and larger replies of
// ordinary texts and numbers too (8 MiB of 16-byte texts in a list reads).
//
// After an Error the reader's position is unspecified: Reset() it before
// reading again.
//
// Error model: the public Read* functions return Error / Result<T> and never
// throw for bad input. Codec<T> specialisations work one level lower, with the
// Decode* functions below, which throw DecodeError; the public functions turn
// it into an Error.
//
// A Reader is not thread-safe; keep one per thread or take it from a pool.
//
// Example (a reply `R m1{i258;i3000;} z`):
//
//   Reader r(reply);
//   Result<char> tag = r.ReadTag();              // 'R'
//   std::map<int64_t, int64_t> props;
//   if (Error err = r.Read(props)) return err;   // {258: 3000}
//   tag = r.ReadTag();                           // 'z'
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gsdkclient/hprose/io/value.h"
#include "utils/error.h"

namespace crontab::hprose {

// Thrown by the Decode* functions on bad input; caught by the public Read*
// functions. Its what() is the text of the resulting Error.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The truth texts: "1", "t", "T", "TRUE", "true" and "True" set out to true,
// "0", "f", "F", "FALSE", "false" and "False" to false; any other text
// returns false and leaves out unchanged. A text read into a bool goes
// through this.
bool ParseBoolText(std::string_view s, bool& out);

class Reader {
 public:
  // Deepest nesting of lists, maps, objects and references accepted.
  static constexpr int kMaxDepth = 100;

  explicit Reader(std::string_view data = {}, bool simple = false, bool json_compatible = false);

  // Starts over on new input, forgetting references and class definitions.
  void Reset(std::string_view data);
  // Forgets references and class definitions; keeps the position.
  void ResetReferences();

  void set_simple(bool simple) { simple_ = simple; }
  void set_json_compatible(bool on) { json_compatible_ = on; }

  std::size_t position() const { return pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  std::string_view data() const { return data_; }

  // ---- Public, non-throwing API ----

  // The next byte, consumed (message tags such as 'R', 'E', 'A', 'z').
  Result<char> ReadTag();
  // The next byte, not consumed; nothing at the end of the input.
  std::optional<char> Peek() const;

  // Reads the next value into `out` through Codec<T> (defined in codec.h).
  // On error `out` may be partly filled.
  template <typename T>
  Error Read(T& out);
  // Reads the next value untyped.
  Result<Value> ReadValue();
  // Reads the next value as text (with the format's conversions).
  Result<std::string> ReadString();
  // Consumes the next value and returns its serialized bytes (class
  // definitions in front of it included), a view into the input.
  Result<std::string_view> ReadRaw();
  // Consumes the next value without building it.
  Error Skip();
  // `a` count `{`: the element count of a list whose elements follow; then
  // read the elements and ReadListEnd().
  Result<std::size_t> ReadListHeader();
  Error ReadListEnd();

  // ---- Throwing layer for Codec<T> specialisations ----

  // The tag of the next value, consumed, after any class definitions in front
  // of it. Takes the value's reference slot when the tag has one. Throws at
  // the end of the input.
  char DecodeTag() {
    // Most tags (numbers, null, booleans, ...) neither take a slot nor start
    // a class definition: they cost a bounds check and the budget's charge.
    if (pos_ < data_.size() && !SlotOrClassTag(data_[pos_])) {
      const char tag = data_[pos_++];
      Charge(kValueCost);
      return tag;
    }
    return DecodeTagSlow();
  }
  // After tag 'r': reads the slot number, moves to the referenced value, runs
  // `read` (which reads one whole value, tag included) and comes back.
  template <typename F>
  void DecodeReference(F&& read);
  // After tag 'a' / 'm': the element (entry) count, with the opening brace
  // consumed. The count is checked against the bytes left.
  // Either fails at once when its elements (entries) cannot all fit the
  // budget, so no container is reserved beyond it.
  std::size_t DecodeListCount();
  std::size_t DecodeMapCount();
  // After tag 'o': the class index, with the opening brace consumed.
  std::size_t DecodeObjectClass();
  // Consumes the closing brace of a list, map or object.
  void DecodeEnd() {
    if (pos_ < data_.size() && data_[pos_] == '}') {
      ++pos_;
      return;
    }
    DecodeEndSlow();
  }

  // Charges the copies of a class's name and field names that an object read
  // as a map or untyped value makes (a record maps its fields instead).
  void ChargeClassNames(std::size_t class_index);

  // Per class, which field of a record each wire field goes to (-1: none).
  // `find` maps a wire field name to a record field index. Computed once per
  // class and record type; valid until ResetReferences()/Reset().
  template <typename Find>
  std::span<const int> FieldMapping(std::size_t class_index, const void* type_key, Find&& find);
  std::size_t ClassFieldCount(std::size_t class_index) const {
    return classes_[class_index].fields.size();
  }
  std::string_view ClassFieldName(std::size_t class_index, std::size_t field) const {
    return classes_[class_index].fields[field];
  }

  // Whole values of built-in kinds, with conversions.
  std::int64_t DecodeInt64();
  std::uint64_t DecodeUint64();
  double DecodeDouble();
  bool DecodeBool();
  void DecodeString(std::string& out);
  // Text as a view into the input: `s`, `u`, `e` or a reference to text.
  std::string_view DecodeTextView();
  void DecodeBytes(Bytes& out);
  void DecodeDateTime(DateTime& out);
  void DecodeValue(Value& out);
  void DecodeSkip();

  template <typename T>
  T DecodeInteger() {
    std::int64_t i = 0;
    if (DecodeShortInteger(i)) return InRangeOf<T>(i);
    if constexpr (std::is_signed_v<T>) {
      return InRangeOf<T>(DecodeInt64());
    } else {
      return InRangeOf<T>(DecodeUint64());
    }
  }
  // `v` as a T; throws when it does not fit.
  template <typename T>
  T InRangeOf(std::int64_t v) const {
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        OutOfRange();
      }
      return static_cast<T>(v);
    } else {
      if (v < 0) OutOfRange();
      return InRangeOf<T>(static_cast<std::uint64_t>(v));
    }
  }
  template <typename T>
  T InRangeOf(std::uint64_t v) const {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) OutOfRange();
    return static_cast<T>(v);
  }

  // The short integer forms, which most integers take, read inline: a digit,
  // or `i` / `l` with an optional minus, 1 to 18 digits (which cannot
  // overflow) and ';'. False, having consumed nothing, for a value in any
  // other form; DecodeInt64() and the like read every form.
  bool DecodeShortInteger(std::int64_t& out) {
    if (pos_ >= data_.size()) return false;
    const char tag = data_[pos_];
    const char* next = nullptr;
    if (tag >= '0' && tag <= '9') {
      out = tag - '0';
    } else if (tag == 'i' || tag == 'l') {
      next = ShortIntegerBody(data_.data() + pos_ + 1, data_.data() + data_.size(), out);
      if (next == nullptr) return false;
    } else {
      return false;
    }
    ++pos_;  // the tag, charged as DecodeTag() charges it
    Charge(kValueCost);
    if (next != nullptr) pos_ = static_cast<std::size_t>(next - data_.data());
    return true;
  }

  // Errors with the current position.
  [[noreturn]] void Fail(std::string_view what) const;
  [[noreturn]] void Unexpected(char tag, std::string_view target) const;
  [[noreturn]] void OutOfRange() const;

  // Nesting guard for containers: throws beyond kMaxDepth.
  class Nest {
   public:
    explicit Nest(Reader& r) : r_(r) {
      if (++r_.depth_ > kMaxDepth) r_.Fail("nesting too deep");
    }
    ~Nest() { --r_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Reader& r_;
  };

 private:
  friend class ReaderInternals;

  struct ClassDef {
    std::string_view name;
    std::vector<std::string_view> fields;
    std::size_t names_cost = 0;  // what copying the names charges
    // Cached field mappings, one per record type read from this class.
    std::vector<std::pair<const void*, std::vector<int>>> mappings;
  };

  // What the budget charges for each value read (see reader.cpp).
  static constexpr std::size_t kValueCost = sizeof(Value);

  template <typename F>
  Error Guard(F&& f);
  std::size_t ReadSlotIndex();
  // A class definition, a value that takes a reference slot, or a reference.
  static constexpr bool SlotOrClassTag(char tag) {
    switch (tag) {
      case 'c':
      case 's':
      case 'b':
      case 'g':
      case 'D':
      case 'T':
      case 'a':
      case 'm':
      case 'o':
      case 'r':
        return true;
      default:
        return false;
    }
  }
  // The body of a short integer (see DecodeShortInteger) from `p` into `out`:
  // the position after its ';', or nullptr when the body is not in that form.
  static const char* ShortIntegerBody(const char* p, const char* end, std::int64_t& out) {
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const first = p;
    const char* const last = first + std::min<std::ptrdiff_t>(end - first, 18);
    std::uint64_t v = 0;
    while (p != last && *p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    if (p == first || p == end || *p != ';') return nullptr;
    out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return p + 1;
  }
  // DecodeTag() for the tags above and at the end of the input.
  char DecodeTagSlow();
  // DecodeEnd() where the next byte is not the brace (it throws).
  void DecodeEndSlow();
  // Counts bytes built against the budget; throws beyond it.
  void Charge(std::size_t bytes) {
    work_ += bytes;
    if (work_ > budget_) OverBudget();
  }
  [[noreturn]] void OverBudget() const;
  // Throws unless `values` more Values fit what is left of the budget.
  void CheckRoom(std::size_t values);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool simple_;
  bool json_compatible_;
  int depth_ = 0;
  int replaying_ = 0;     // > 0 while re-reading a referenced value
  std::size_t work_ = 0;  // bytes built, references and class names included
  std::size_t budget_ = 0;
  std::vector<std::uint32_t> slots_;  // input offset of each referenceable value
  std::vector<ClassDef> classes_;
};

// ---- Template definitions ----

template <typename F>
Error Reader::Guard(F&& f) {
  try {
    f();
    return Error();
  } catch (const DecodeError& e) {
    return Error(e.what());
  }
}

template <typename F>
void Reader::DecodeReference(F&& read) {
  std::size_t index = ReadSlotIndex();
  Nest nest(*this);
  std::size_t back = pos_;
  pos_ = slots_[index];
  ++replaying_;
  struct Restore {
    Reader& r;
    std::size_t back;
    ~Restore() {
      --r.replaying_;
      r.pos_ = back;
    }
  } restore{*this, back};
  read();
}

template <typename Find>
std::span<const int> Reader::FieldMapping(std::size_t class_index, const void* type_key,
                                          Find&& find) {
  ClassDef& c = classes_[class_index];
  for (const auto& [key, mapping] : c.mappings) {
    if (key == type_key) return mapping;
  }
  std::vector<int> mapping;
  mapping.reserve(c.fields.size());
  for (std::string_view name : c.fields) mapping.push_back(find(name));
  c.mappings.emplace_back(type_key, std::move(mapping));
  return c.mappings.back().second;
}

}  // namespace crontab::hprose
