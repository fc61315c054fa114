// Writer: serializes values in the Hprose format into a growing byte buffer.
//
// Forms are canonical: integers by value (0-9 as one digit, the 32-bit range
// as `i..;`, the rest as `l..;`), doubles in their shortest exact text, empty
// text as `e`, one-UTF-16-unit text as `u`, other text as `s` with its length
// in UTF-16 code units. Text that is not valid UTF-8 is written as bytes, so
// that its length is never wrong on the wire.
//
// Simple mode (the default) writes no references and assigns no reference
// slots. Otherwise every `s` text, bytes, date, list, map and object takes the
// next slot, and a text written again is written as a reference `r<slot>;`.
// Class definitions are written once per class and numbered from 0 in both
// modes. Reset() clears the reference slots and the class table (an RPC call
// clears them before writing its argument list).
//
// Writing never fails. A Writer is not thread-safe; reuse one per thread
// (Clear() keeps the buffer's capacity).
//
// Typed writing goes through Codec<T> (codec.h): integers of every width,
// bool, float/double, std::string / string_view / const char*, Bytes,
// DateTime, Value, std::vector, std::map, std::unordered_map, std::optional,
// std::unique_ptr / std::shared_ptr (null as `n`), and records described by a
// Record<T> field table.
//
// Example (a call message):
//
//   Writer w;                         // simple mode
//   w.WriteTag('C');
//   w.WriteString("GetProp");
//   w.Reset();
//   w.WriteListHeader(2);
//   w.Write(int64_t{10086});
//   w.Write(std::vector<int>{258});
//   w.WriteListEnd();
//   w.WriteTag('z');
//   // w.data() == "Cs7\"GetProp\"a2{i10086;a1{i258;}}z"
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gsdkclient/hprose/io/value.h"

namespace crontab::hprose {

class Writer {
 public:
  explicit Writer(bool simple = true) : simple_(simple) {}

  void set_simple(bool simple) { simple_ = simple; }

  // The bytes written so far.
  const std::string& data() const { return buf_; }
  std::string& buffer() { return buf_; }
  // Moves the bytes out and leaves the writer with an empty buffer (the
  // reference and class tables are kept; call Reset() to drop them).
  std::string Take();
  // Empties the buffer and the tables, keeping the buffer's capacity.
  void Clear();
  // Forgets the reference slots and the class definitions written so far.
  void Reset();

  // Primitive forms.
  void WriteNull() { buf_.push_back('n'); }
  void WriteBool(bool b) { buf_.push_back(b ? 't' : 'f'); }
  void WriteInt(std::int64_t n);
  void WriteUint(std::uint64_t n);
  void WriteDouble(double d);
  void WriteString(std::string_view utf8);
  void WriteBytes(std::span<const std::uint8_t> bytes);
  void WriteBytes(std::string_view bytes);
  void WriteDateTime(const DateTime& t);  // REQUIRES: fields in their documented ranges
  void WriteValue(const Value& v);

  // Containers: a header, then the elements (maps: key, value, key, value...),
  // then the end. A header takes a reference slot outside simple mode.
  void WriteListHeader(std::size_t count);
  void WriteMapHeader(std::size_t count);
  void WriteListEnd() { buf_.push_back('}'); }
  void WriteMapEnd() { buf_.push_back('}'); }

  // Objects. `type_key` identifies the class (any stable address, one per
  // class); the definition is written before the first object of the class.
  // Then the field values follow, in the class's field order, and
  // WriteObjectEnd().
  void WriteObjectHeader(const void* type_key, std::string_view class_name,
                         std::span<const std::string_view> field_names);
  void WriteObjectEnd() { buf_.push_back('}'); }

  // Message tags, appended as they are.
  void WriteTag(char tag) { buf_.push_back(tag); }

  // Typed writing through Codec<T>; defined in codec.h.
  template <typename T>
  void Write(const T& v);

 private:
  // Takes the next reference slot (outside simple mode).
  void TakeSlot() {
    if (!simple_) ++slots_;
  }
  // `tag`, the count unless it is 0, `open`: the headers of lists, maps and
  // bytes and a class's field count, all of which omit a count of 0.
  void WriteHeader(char tag, std::size_t count, char open);
  void WriteStringBody(std::string_view utf8, std::size_t units);
  int ClassIndex(const void* type_key, std::string_view class_name,
                 std::span<const std::string_view> field_names);

  struct ClassEntry {
    const void* key;  // nullptr for classes of Value objects (matched by name and fields)
    std::string name;
    std::vector<std::string> fields;  // only for Value objects
  };

  bool simple_;
  std::string buf_;
  std::uint32_t slots_ = 0;
  std::unordered_map<std::string, std::uint32_t> text_slots_;
  std::vector<ClassEntry> classes_;
};

// The number of UTF-16 code units of a UTF-8 text, or -1 when it is not
// valid UTF-8.
std::ptrdiff_t Utf16Length(std::string_view utf8);

}  // namespace crontab::hprose
