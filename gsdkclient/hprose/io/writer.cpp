/*
 * Encodes values as Hprose text, appended to a single buffer. Outside simple mode, longer texts
 * are remembered by slot number so that a repeat becomes a short reference, and class definitions
 * are written once and then named by index. Both schemes depend on the order of writing, so slots
 * must be taken in the order the items appear. Containers are written as a header with a count,
 * then exactly that many elements, then an end call; WriteValue follows this sequence recursively
 * for a whole tree.
 */
#include "gsdkclient/hprose/io/writer.h"

#include <cmath>
#include <limits>

#include "gsdkclient/hprose/io/text_internal.h"

namespace crontab::hprose {

using internal::AppendFramed;
using internal::AppendNumber;

namespace {

// Fills from the right and pads with zeros, so 7 in width 2 gives "07". The value must not be
// negative and must fit the width, as higher digits are dropped; width may be at most 10.
void AppendDigits(std::string& buf, int value, int width) {
  char tmp[10];
  for (int i = width - 1; i >= 0; --i) {
    tmp[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  buf.append(tmp, static_cast<std::size_t>(width));
}

void AppendTime(std::string& buf, const DateTime& t) {
  buf.push_back('T');
  AppendDigits(buf, t.hour, 2);
  AppendDigits(buf, t.minute, 2);
  AppendDigits(buf, t.second, 2);
  int ns = t.nanosecond;
  if (ns == 0) return;
  buf.push_back('.');
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 5000000 ns gives ".005", 2000 ns
  // gives ".000002" and 1500 ns gives ".000001500".
  if (ns % 1000000 == 0) {
    AppendDigits(buf, ns / 1000000, 3);
  } else if (ns % 1000 == 0) {
    AppendDigits(buf, ns / 1000, 6);
  } else {
    AppendDigits(buf, ns, 9);
  }
}

}  // namespace

// Returns the length in UTF-16 code units, or -1 when the bytes do not pass as UTF-8, which is how
// WriteString chooses between text and bytes.
std::ptrdiff_t Utf16Length(std::string_view s) {
  std::ptrdiff_t units = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::size_t len = internal::Utf8SequenceLength(static_cast<unsigned char>(s[i]));
    // The remaining length is tested first so that the loop below cannot read past the end of a
    // truncated sequence.
    if (len == 0 || n - i < len) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    }
    // A four-byte sequence is a code point above U+FFFF, which takes a surrogate pair in UTF-16.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// Only the buffer is handed over. Slots, remembered texts and classes stay, so later output may
// refer back to what was taken unless Reset is called.
std::string Writer::Take() {
  std::string out = std::move(buf_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buf_.clear();
  return out;
}

void Writer::Clear() {
  buf_.clear();
  Reset();
}

void Writer::Reset() {
  slots_ = 0;
  text_slots_.clear();
  classes_.clear();
}

// A zero count is left out: three list items give "a3{", none gives "a{".
void Writer::WriteHeader(char tag, std::size_t count, char open) {
  if (count > 0) {
    AppendFramed(buf_, tag, count, open);
  } else {
    const char empty[] = {tag, open};
    buf_.append(empty, 2);
  }
}

void Writer::WriteInt(std::int64_t n) {
  // Single digits stand alone, with neither tag nor terminator.
  if (n >= 0 && n <= 9) {
    buf_.push_back(static_cast<char>('0' + n));
    return;
  }
  // The tag depends on the value, not the caller's type: 2147483647 is written with 'i',
  // 2147483648 with 'l'.
  bool small = n >= std::numeric_limits<std::int32_t>::min() &&
               n <= std::numeric_limits<std::int32_t>::max();
  AppendFramed(buf_, small ? 'i' : 'l', n, ';');
}

// Values in the signed range go through WriteInt, so a number is encoded alike whichever
// signedness it came with.
void Writer::WriteUint(std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    WriteInt(static_cast<std::int64_t>(n));
    return;
  }
  AppendFramed(buf_, 'l', n, ';');
}

void Writer::WriteDouble(double d) {
  // NaN and the infinities have their own forms without a terminator, so they must be caught
  // before the decimal path.
  if (std::isnan(d)) {
    buf_.push_back('N');
  } else if (std::isinf(d)) {
    buf_.append(d > 0 ? "I+" : "I-");
  } else {
    buf_.push_back('d');
    AppendNumber(buf_, d);
    buf_.push_back(';');
  }
}

// The count is in UTF-16 units while the body is UTF-8, so a count of 2 may precede four bytes.
void Writer::WriteStringBody(std::string_view utf8, std::size_t units) {
  AppendFramed(buf_, 's', units, '"');
  buf_.append(utf8);
  buf_.push_back('"');
}

// Empty and one-unit texts return before any slot is touched; taking one for them would shift the
// number of every later reference. A single four-byte character counts as two units and so uses
// the long form.
void Writer::WriteString(std::string_view utf8) {
  std::ptrdiff_t units = Utf16Length(utf8);
  if (units < 0) {
    WriteBytes(utf8);
    return;
  }
  if (units == 0) {
    buf_.push_back('e');
    return;
  }
  if (units == 1) {
    buf_.push_back('u');
    buf_.append(utf8);
    return;
  }
  if (!simple_) {
    // Stores the current slot number, or finds the earlier one. In a freshly reset writer, "ab"
    // written twice gives s2"ab" and then r0; and the reference itself uses no slot.
    auto [it, inserted] = text_slots_.try_emplace(std::string(utf8), slots_);
    if (!inserted) {
      AppendFramed(buf_, 'r', it->second, ';');
      return;
    }
    ++slots_;
  }
  WriteStringBody(utf8, static_cast<std::size_t>(units));
}

void Writer::WriteBytes(std::span<const std::uint8_t> bytes) {
  WriteBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void Writer::WriteBytes(std::string_view bytes) {
  // Bytes take a slot but are not looked up, so equal contents are written in full each time.
  TakeSlot();
  WriteHeader('b', bytes.size(), '"');
  buf_.append(bytes);
  buf_.push_back('"');
}

void Writer::WriteDateTime(const DateTime& t) {
  TakeSlot();
  // A date only gives 'D' and eight digits, a time only starts at 'T', and a date-time is both
  // joined, with one zone mark at the end.
  if (t.kind != DateTime::Kind::kTime) {
    buf_.push_back('D');
    AppendDigits(buf_, t.year, 4);
    AppendDigits(buf_, t.month, 2);
    AppendDigits(buf_, t.day, 2);
  }
  if (t.kind != DateTime::Kind::kDate) AppendTime(buf_, t);
  buf_.push_back(t.utc ? 'Z' : ';');
}

void Writer::WriteListHeader(std::size_t count) {
  // Taken before any element is written, so the list is numbered ahead of its contents.
  TakeSlot();
  WriteHeader('a', count, '{');
}

void Writer::WriteMapHeader(std::size_t count) {
  TakeSlot();
  WriteHeader('m', count, '{');
}

// Returns the class's index, first writing its definition if it is new. A non-null type_key is
// matched by pointer alone, so one key must always stand for the same name and fields. Without a
// key, the name and the ordered field names must match, and only among entries that also have no
// key. Class P with field x is defined as c1"P"1{ux}.
int Writer::ClassIndex(const void* type_key, std::string_view class_name,
                       std::span<const std::string_view> field_names) {
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const ClassEntry& c = classes_[i];
    if (type_key != nullptr) {
      if (c.key == type_key) return static_cast<int>(i);
      continue;
    }
    if (c.key != nullptr || c.name != class_name || c.fields.size() != field_names.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t f = 0; f < field_names.size() && same; ++f) {
      same = c.fields[f] == field_names[f];
    }
    if (same) return static_cast<int>(i);
  }

  ClassEntry entry{type_key, std::string(class_name), {}};
  // Field names are kept only for entries without a key, the only ones whose fields are compared.
  if (type_key == nullptr) entry.fields.assign(field_names.begin(), field_names.end());
  classes_.push_back(std::move(entry));

  std::ptrdiff_t units = Utf16Length(class_name);
  AppendFramed(buf_, 'c', units < 0 ? class_name.size() : static_cast<std::size_t>(units), '"');
  buf_.append(class_name);
  WriteHeader('"', field_names.size(), '{');  // the closing quote, then the field count
  // Field names are ordinary strings here: longer ones can take slots or become references.
  for (std::string_view f : field_names) WriteString(f);
  buf_.push_back('}');
  return static_cast<int>(classes_.size() - 1);
}

void Writer::WriteObjectHeader(const void* type_key, std::string_view class_name,
                               std::span<const std::string_view> field_names) {
  // Must run before TakeSlot: a new definition precedes the object in the output, and its field
  // names may take slots of their own.
  int index = ClassIndex(type_key, class_name, field_names);
  TakeSlot();
  AppendFramed(buf_, 'o', index, '{');
}

void Writer::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      WriteNull();
      return;
    case Value::Kind::kBool:
      WriteBool(*v.get_if<bool>());
      return;
    case Value::Kind::kInt:
      WriteInt(*v.get_if<std::int64_t>());
      return;
    case Value::Kind::kUint:
      WriteUint(*v.get_if<std::uint64_t>());
      return;
    case Value::Kind::kDouble:
      WriteDouble(*v.get_if<double>());
      return;
    case Value::Kind::kText:
      WriteString(*v.get_if<std::string>());
      return;
    case Value::Kind::kBytes:
      WriteBytes(*v.get_if<Bytes>());
      return;
    case Value::Kind::kDateTime:
      WriteDateTime(*v.get_if<DateTime>());
      return;
    case Value::Kind::kList: {
      const auto& list = *v.get_if<Value::List>();
      WriteListHeader(list.size());
      for (const Value& item : list) WriteValue(item);
      WriteListEnd();
      return;
    }
    case Value::Kind::kMap: {
      const auto& map = *v.get_if<Value::Map>();
      WriteMapHeader(map.size());
      for (const auto& [key, value] : map) {
        WriteValue(key);
        WriteValue(value);
      }
      WriteMapEnd();
      return;
    }
    case Value::Kind::kObject: {
      const Object& o = *v.get_if<Object>();
      std::vector<std::string_view> names(o.field_names.begin(), o.field_names.end());
      WriteObjectHeader(nullptr, o.class_name, names);
      // The definition promises one value per field name, so missing values are filled with null
      // and surplus ones are not written.
      for (std::size_t i = 0; i < o.field_names.size(); ++i) {
        if (i < o.field_values.size()) {
          WriteValue(o.field_values[i]);
        } else {
          WriteNull();
        }
      }
      WriteObjectEnd();
      return;
    }
  }
}

}  // namespace crontab::hprose
