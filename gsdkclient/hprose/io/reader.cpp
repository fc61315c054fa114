/*
 * Decodes hprose wire text into typed values or Value trees. The Decode methods recurse over one
 * shared cursor, pos_, and report trouble by throwing through Fail; the public reads that parse
 * values run them inside Guard and return an Error instead. DecodeTag yields the tag that selects
 * a body parser in ReaderInternals, and on the way DecodeTagSlow charges the budget, fills
 * classes_ with definitions and slots_ with value offsets. A reference is an index into slots_ and
 * is resolved by decoding those bytes again, so both tables must be filled in wire order. Reset
 * starts a new input.
 */
#include "gsdkclient/hprose/io/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "gsdkclient/hprose/io/text_internal.h"

namespace crontab::hprose {

using internal::AppendNumber;

namespace {

// What a read builds is charged in bytes: every value (tag) the size of a
// Value, every byte of text, bytes or number text read (copied or parsed),
// and every name an object copies from its class definition. A reference
// replays its value and an object replays its class's names, so this is what
// bounds the memory a small input can make a reader build, however its
// references nest. A container's room is checked against what is left before
// it is reserved: each of its elements will charge at least one Value.
//
// The budget is a few times the input plus a fixed allowance (see reader.h
// for what that lets an input build). Honest dense input costs up to a Value
// per input byte (a list of one-digit values), so the allowance is what
// lets such input read: up to about half a megabyte of it, far beyond the
// replies of the services this reads.
constexpr std::size_t kBudgetPerByte = 4;
// 48 MiB: an input of 1,000 bytes may charge 50,331,648 + 4,000 = 50,335,648 bytes in all.
constexpr std::size_t kBudgetBase = std::size_t{48} << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An integer as written on the wire: it may not fit 64 bits.
struct Integer {
  // Tells which member holds the number. ParseInteger picks kUnsigned only for values above the
  // signed maximum, and kBig only when neither 64-bit type fits; the range checks further down
  // rely on that.
  enum Kind { kSigned, kUnsigned, kBig } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;           // for kBig
  std::string_view text;  // for kBig: the digits as written, without a '+'
};

// std::from_chars refuses a leading '+', so it is dropped here: "+5" becomes "5". "+-5" and a lone
// "+" are left as they are and then fail to parse.
std::string_view StripPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

// Parses a whole decimal integer text; false when it is not one.
bool ParseInteger(std::string_view text, Integer& out) {
  text = StripPlus(text);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  std::size_t digits_from = text[0] == '-' ? 1 : 0;
  if (digits_from == text.size()) return false;
  // The digits are checked up front because the floating-point fallback below would otherwise
  // accept text such as "1.5" or "1e5" as an integer.
  for (std::size_t k = digits_from; k < text.size(); ++k) {
    if (!IsDigit(text[k])) return false;
  }
  // Tries the exact types first: 9223372036854775807 is kSigned, 9223372036854775808 is kUnsigned
  // and 18446744073709551616 is kBig. A negative number below the signed minimum skips the
  // unsigned attempt.
  auto r = std::from_chars(text.data(), end, out.i);
  if (r.ec == std::errc() && r.ptr == end) {
    out.kind = Integer::kSigned;
    return true;
  }
  if (digits_from == 0) {
    r = std::from_chars(text.data(), end, out.u);
    if (r.ec == std::errc() && r.ptr == end) {
      out.kind = Integer::kUnsigned;
      return true;
    }
  }
  // A run of digits beyond the range of a double fails here too, so it is not an integer at all to
  // the callers.
  r = std::from_chars(text.data(), end, out.d);
  if (r.ec != std::errc() || r.ptr != end) return false;
  out.kind = Integer::kBig;
  out.text = text;
  return true;
}

// The whole text must be used up, so "1.5x" fails. from_chars also takes spellings such as "inf"
// and "nan", which is why WholeFrom tests for finite values.
bool ParseDouble(std::string_view text, double& out) {
  text = StripPlus(text);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// Truncates a finite double into an integer target; false when out of range.
bool WholeFrom(double d, std::int64_t& out) {
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  // Casting a double outside the target's range is undefined behaviour. The limits are -2^63 and
  // 2^63, both exact as doubles; the largest int64 is not, hence >= on the upper side.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(t);
  return true;
}

bool WholeFrom(double d, std::uint64_t& out) {
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  // The test follows truncation, so -0.5 becomes zero and is accepted while -1.0 is refused.
  if (t < 0 || t >= 18446744073709551616.0) return false;
  out = static_cast<std::uint64_t>(t);
  return true;
}

// A wire integer into a 64-bit target; false when out of range.
bool WholeFrom(const Integer& n, std::int64_t& out) {
  // kUnsigned can be refused outright, because that kind is used only for values too large for
  // int64.
  if (n.kind != Integer::kSigned) return false;
  out = n.i;
  return true;
}

bool WholeFrom(const Integer& n, std::uint64_t& out) {
  if (n.kind == Integer::kBig || (n.kind == Integer::kSigned && n.i < 0)) return false;
  out = n.kind == Integer::kUnsigned ? n.u : static_cast<std::uint64_t>(n.i);
  return true;
}

}  // namespace

// Matches whole, exact spellings only: "tRue", "yes" and empty text return false and leave out
// unchanged.
bool ParseBoolText(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

// The parsing steps shared by the typed, untyped and skipping reads.
class ReaderInternals {
 public:
  static char Next(Reader& r) {
    // Fail throws, so the indexing below is reached only with a byte left.
    if (r.pos_ >= r.data_.size()) r.Fail("unexpected end of data");
    return r.data_[r.pos_++];
  }

  static void Expect(Reader& r, char c) {
    if (r.pos_ >= r.data_.size()) r.Fail("unexpected end of data");
    // On a mismatch the cursor stays on the wrong byte, so the reported offset points at it. Next,
    // by contrast, has already moved on when its caller rejects a byte.
    if (r.data_[r.pos_] != c) {
      std::string what = "expected '";
      what += c;
      what += "'";
      r.Fail(what);
    }
    ++r.pos_;
  }

  // The text up to (not including) `end`, which is consumed. Charged like
  // text: a replayed number of thousands of digits costs its parsing each time.
  static std::string_view Until(Reader& r, char end) {
    std::size_t from = std::min(r.pos_, r.data_.size());
    std::size_t at = r.data_.find(end, from);
    if (at == std::string_view::npos) {
      r.pos_ = r.data_.size();
      r.Fail("unexpected end of data");
    }
    r.pos_ = at + 1;
    r.Charge(at - from);
    return r.data_.substr(from, at - from);
  }

  // A non-negative decimal number ended by `end`, which is consumed. A byte
  // that is neither fails with `bad`; the number fails with `too_big` as soon
  // as it reaches `below`, so no run of digits can overflow. No digits at all
  // give 0, or fail with `empty` when that is given.
  static std::size_t Decimal(Reader& r, char end, std::size_t below, const char* bad,
                             const char* too_big, const char* empty = nullptr) {
    std::size_t n = 0;
    bool any = false;
    for (;;) {
      char c = Next(r);
      if (c == end) break;
      if (!IsDigit(c)) r.Fail(bad);
      any = true;
      n = n * 10 + static_cast<std::size_t>(c - '0');
      // Checked after each digit: with below = 3, "12;" passes the 1 and fails at 12. Leading
      // zeros do not grow n and are accepted.
      if (n >= below) r.Fail(too_big);
    }
    if (!any && empty != nullptr) r.Fail(empty);
    return n;
  }

  // A non-negative decimal count ended by `end` (empty means 0), no larger
  // than the bytes left after it.
  static std::size_t Count(Reader& r, char end) {
    // The first limit only stops the number from growing without bound; the check below uses the
    // bytes really left. For a5{1} the count 5 is within the 5 bytes of input, but only 2 remain
    // after the brace. Every element, name or text unit takes at least one byte, so such a count
    // could never be met.
    std::size_t n = Decimal(r, end, r.data_.size() + 1, "bad count", "count beyond the data");
    if (n > r.data_.size() - r.pos_) r.Fail("count beyond the data");
    return n;
  }

  // `units` UTF-16 code units of UTF-8 text, as a view into the input.
  static std::string_view Utf16Units(Reader& r, std::size_t units) {
    const std::string_view d = r.data_;
    std::size_t start = r.pos_;
    std::size_t p = start;
    // Fast path: plain ASCII.
    if (units <= d.size() - p) {
      // ASCII has one byte per unit, so the view's length is known at once. Any other byte
      // abandons this attempt, with pos_ not yet moved, and the loop below starts again from the
      // beginning of the text.
      std::size_t k = 0;
      while (k < units && static_cast<unsigned char>(d[p + k]) < 0x80) ++k;
      if (k == units) {
        r.pos_ = p + units;
        r.Charge(units);
        return d.substr(start, units);
      }
    }
    std::size_t u = 0;
    while (u < units) {
      if (p >= d.size()) {
        r.pos_ = p;
        r.Fail("unexpected end of data in text");
      }
      const std::size_t len = internal::Utf8SequenceLength(static_cast<unsigned char>(d[p]));
      if (len == 0) {
        r.pos_ = p;
        r.Fail("bad UTF-8 in text");
      }
      if (len > d.size() - p) {
        r.pos_ = d.size();
        r.Fail("unexpected end of data in text");
      }
      // Each byte after the first in a UTF-8 sequence must have the bit form 10xxxxxx.
      for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(d[p + k]) & 0xC0) != 0x80) {
          r.pos_ = p;
          r.Fail("bad UTF-8 in text");
        }
      }
      // A character of four bytes takes a surrogate pair in UTF-16 and so counts as two units;
      // shorter ones count as one.
      u += len == 4 ? 2 : 1;
      p += len;
    }
    // u can pass the target by one: a length of 1 in front of a four-byte character gives u = 2.
    if (u != units) {
      r.pos_ = p;
      r.Fail("text length splits a character");
    }
    r.pos_ = p;
    r.Charge(p - start);
    return d.substr(start, p - start);
  }

  // After 's': length, quote, text, quote.
  static std::string_view StringBody(Reader& r) {
    // The count alone decides where the text ends, so quotes inside it need no escape. The closing
    // quote then confirms that the count was right.
    std::size_t units = Count(r, '"');
    std::string_view text = Utf16Units(r, units);
    Expect(r, '"');
    return text;
  }

  // After 'b'.
  static std::string_view BytesBody(Reader& r) {
    std::size_t n = Count(r, '"');
    // Count has already made sure that n bytes are left.
    std::string_view bytes = r.data_.substr(r.pos_, n);
    r.pos_ += n;
    r.Charge(n);
    Expect(r, '"');
    return bytes;
  }

  // After 'g': `{` 36 characters `}`.
  static std::string_view GuidBody(Reader& r) {
    Expect(r, '{');
    // 37 is the 36 characters plus the closing brace. The characters are passed on as they stand.
    if (r.data_.size() - r.pos_ < 37) r.Fail("unexpected end of data in GUID");
    std::string_view guid = r.data_.substr(r.pos_, 36);
    r.pos_ += 36;
    r.Charge(36);
    Expect(r, '}');
    return guid;
  }

  // After 'i' / 'l'.
  static Integer IntegerBody(Reader& r) {
    Integer n{};
    const char* const data = r.data_.data();
    const std::size_t from = std::min(r.pos_, r.data_.size());
    // The quick parse works on pointers and moves pos_ only on success, so the general parse below
    // still sees the number from its first character.
    if (const char* next = Reader::ShortIntegerBody(data + from, data + r.data_.size(), n.i)) {
      r.pos_ = static_cast<std::size_t>(next - data);
      n.kind = Integer::kSigned;
      return n;
    }
    // A '+', 19 digits or more (perhaps beyond 64 bits), or bad input.
    if (!ParseInteger(Until(r, ';'), n)) r.Fail("bad integer");
    return n;
  }

  // After 'd'.
  static double DoubleBody(Reader& r) {
    double d = 0;
    if (!ParseDouble(Until(r, ';'), d)) r.Fail("bad double");
    return d;
  }

  // After 'I'.
  static double InfinityBody(Reader& r) {
    char sign = Next(r);
    if (sign == '+') return HUGE_VAL;
    if (sign == '-') return -HUGE_VAL;
    r.Fail("bad infinity sign");
  }

  static int Digits(Reader& r, int n) {
    // The length is checked once for the whole field, so the loop can index without looking for
    // the end.
    if (r.data_.size() - r.pos_ < static_cast<std::size_t>(n))
      r.Fail("unexpected end of data in date");
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = r.data_[r.pos_++];
      if (!IsDigit(c)) r.Fail("bad digit in date");
      v = v * 10 + (c - '0');
    }
    return v;
  }

  // hhmmss[.fff[fff[fff]]] (the 'T' already consumed).
  static void TimeBody(Reader& r, DateTime& t) {
    t.hour = Digits(r, 2);
    t.minute = Digits(r, 2);
    t.second = Digits(r, 2);
    t.nanosecond = 0;
    // Second 60 is allowed, as in a leap second.
    if (t.hour > 23 || t.minute > 59 || t.second > 60) r.Fail("bad time");
    if (r.pos_ < r.data_.size() && r.data_[r.pos_] == '.') {
      ++r.pos_;
      // The fraction comes in groups of three digits: .123456789 adds up as 123,000,000 + 456,000
      // + 789 nanoseconds. A digit after a group commits to a full further group, so .1234
      // followed by Z is an error.
      int ms = Digits(r, 3);
      t.nanosecond = ms * 1000000;
      if (r.pos_ < r.data_.size() && IsDigit(r.data_[r.pos_])) {
        t.nanosecond += Digits(r, 3) * 1000;
        if (r.pos_ < r.data_.size() && IsDigit(r.data_[r.pos_])) t.nanosecond += Digits(r, 3);
      }
    }
  }

  static void ZoneBody(Reader& r, DateTime& t) {
    // The mark also ends the value, so a date or time without Z or ; is refused.
    char z = Next(r);
    if (z == 'Z') {
      t.utc = true;
    } else if (z == ';') {
      t.utc = false;
    } else {
      r.Fail("bad time zone mark");
    }
  }

  // After 'D' or 'T'.
  static DateTime DateTimeBody(Reader& r, char tag) {
    DateTime t{};
    // A time on its own is given the date 1970-01-01.
    if (tag == 'T') {
      t.kind = DateTime::Kind::kTime;
      t.year = 1970;
      t.month = 1;
      t.day = 1;
      TimeBody(r, t);
    } else {
      t.year = Digits(r, 4);
      t.month = Digits(r, 2);
      t.day = Digits(r, 2);
      if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) r.Fail("bad date");
      if (r.pos_ < r.data_.size() && r.data_[r.pos_] == 'T') {
        ++r.pos_;
        t.kind = DateTime::Kind::kDateTime;
        TimeBody(r, t);
      } else {
        t.kind = DateTime::Kind::kDate;
      }
    }
    ZoneBody(r, t);
    return t;
  }

  // After 'c': name, fields; registers the class (unless re-reading).
  static void ClassDef(Reader& r) {
    // Field names are read through DecodeTag, which may meet another definition first. Definitions
    // can therefore recurse, and are guarded by Nest just as containers are.
    Reader::Nest nest(r);
    std::size_t name_units = Count(r, '"');
    std::string_view name = Utf16Units(r, name_units);
    Expect(r, '"');
    std::size_t count = Count(r, '{');
    std::vector<std::string_view> fields;
    fields.reserve(count);
    // Worked out once and charged again for each object that copies the names. A class P with
    // fields x and yy costs three times kValueCost plus 1 + 1 + 2 bytes.
    std::size_t names_cost = Reader::kValueCost + name.size();
    for (std::size_t i = 0; i < count; ++i) {
      // The names are views into the input. Outside simple mode a name written with 's' also takes
      // a reference slot, so it counts when later references are numbered.
      fields.push_back(r.DecodeTextView());
      names_cost += Reader::kValueCost + fields.back().size();
    }
    Expect(r, '}');
    // A replayed value may contain the definition it was first sent with. Adding that again would
    // give the class a second index and shift those that follow.
    if (r.replaying_ == 0) r.classes_.push_back({name, std::move(fields), names_cost, {}});
  }

  // The integer reads of both signs: they take the same tags and differ
  // only in the range checks of WholeFrom.
  template <typename T>
  static T Whole(Reader& r) {
    char tag = r.DecodeTag();
    if (IsDigit(tag)) return static_cast<T>(tag - '0');
    T v{};
    switch (tag) {
      case 'i':
      case 'l':
        if (!WholeFrom(IntegerBody(r), v)) r.OutOfRange();
        return v;
      case 'd':
        if (!WholeFrom(DoubleBody(r), v)) r.OutOfRange();
        return v;
      case 't':
        // True reads as 1; false, empty and null all read as 0.
        return 1;
      case 'f':
      case 'e':
      case 'n':
        return 0;
      case 's':
      case 'u': {
        std::string_view text = TextAfter(r, tag);
        Integer n{};
        double d = 0;
        // Integer text is tried first so that 64-bit values keep all their digits; going through a
        // double would round them. "7.9" fails here, is read as a double below and truncates to 7.
        if (ParseInteger(text, n)) {
          if (!WholeFrom(n, v)) r.OutOfRange();
          return v;
        }
        if (!ParseDouble(text, d)) r.Fail("text is not a number");
        if (!WholeFrom(d, v)) r.OutOfRange();
        return v;
      }
      case 'r':
        // The referenced value goes through the same conversion, so a reference to the text "42"
        // also gives 42.
        r.DecodeReference([&] { v = Whole<T>(r); });
        return v;
      default:
        r.Unexpected(tag, "integer");
    }
  }

  // Text after a text-carrying tag ('s', 'u'), as a view.
  static std::string_view TextAfter(Reader& r, char tag) {
    // 'u' has neither length nor quotes and stands for exactly one UTF-16 unit, so a four-byte
    // character cannot follow it.
    return tag == 'u' ? Utf16Units(r, 1) : StringBody(r);
  }
};

using In = ReaderInternals;

Reader::Reader(std::string_view data, bool simple, bool json_compatible)
    : simple_(simple), json_compatible_(json_compatible) {
  Reset(data);
}

void Reader::Reset(std::string_view data) {
  // Only a view is kept: the bytes must outlive the reader and each view taken from it. The two
  // mode flags survive a Reset.
  data_ = data;
  pos_ = 0;
  depth_ = 0;
  replaying_ = 0;
  work_ = 0;
  budget_ = kBudgetBase + kBudgetPerByte * data.size();
  ResetReferences();
}

void Reader::ResetReferences() {
  // Slot and class numbers start again from 0, while the position and the budget already spent
  // stay as they are.
  slots_.clear();
  classes_.clear();
}

void Reader::Fail(std::string_view what) const {
  std::string text = "hprose: ";
  text += what;
  text += " at offset ";
  AppendNumber(text, pos_);
  throw DecodeError(text);
}

void Reader::Unexpected(char tag, std::string_view target) const {
  std::string what = "unexpected tag ";
  // Unprintable bytes are shown as hex, a line feed as 0x0a. The tag has already been consumed, so
  // the offset in the message is one past it.
  auto c = static_cast<unsigned char>(tag);
  if (c >= 0x20 && c < 0x7F) {
    what += '\'';
    what += tag;
    what += '\'';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    what += "0x";
    what += kHex[c >> 4];
    what += kHex[c & 15];
  }
  what += " for ";
  what += target;
  Fail(what);
}

void Reader::OutOfRange() const { Fail("number out of range of its target"); }

void Reader::OverBudget() const { Fail("input expands beyond its budget"); }

void Reader::CheckRoom(std::size_t values) {
  // The min keeps the subtraction from wrapping round should work_ stand above budget_.
  if (values > (budget_ - std::min(work_, budget_)) / kValueCost) OverBudget();
}

void Reader::ChargeClassNames(std::size_t class_index) {
  Charge(classes_[class_index].names_cost);
}

char Reader::DecodeTagSlow() {
  // Class definitions are not values, so the loop takes in however many come first and returns the
  // tag of the value after them.
  for (;;) {
    if (pos_ >= data_.size()) Fail("unexpected end of data");
    // The offset of the tag itself, so that a replay from it reads the complete value again.
    std::size_t at = pos_;
    char tag = data_[pos_++];
    Charge(kValueCost);
    switch (tag) {
      case 'c':
        In::ClassDef(*this);
        continue;
      case 's':
      case 'b':
      case 'g':
      case 'D':
      case 'T':
      case 'a':
      case 'm':
      case 'o':
        // A container takes its slot before its contents do. In a2{c9"DataValue"3{...}o0{...}...}
        // the list is slot 0, the three names written with 's' are 1 to 3 and the first object is
        // 4. Replayed values add none, as that would shift the numbers of later slots.
        if (!simple_ && replaying_ == 0) slots_.push_back(static_cast<std::uint32_t>(at));
        return tag;
      case 'r':
        if (simple_) Fail("reference in simple mode");
        return tag;
      default:
        return tag;
    }
  }
}

std::size_t Reader::ReadSlotIndex() {
  // Only slots already recorded can be named, so an index equal to the table's size fails, and so
  // does r; with no digits.
  return In::Decimal(*this, ';', slots_.size(), "bad reference", "reference to a missing slot",
                     "bad reference");
}

std::size_t Reader::DecodeListCount() {
  const std::size_t n = In::Count(*this, '{');
  // Must come before the caller reserves n elements; the count alone is bounded only by the
  // input's length.
  CheckRoom(n);
  return n;
}

std::size_t Reader::DecodeMapCount() {
  const std::size_t n = In::Count(*this, '{');
  CheckRoom(2 * n);  // n <= the bytes left: no overflow
  return n;
}

std::size_t Reader::DecodeObjectClass() {
  // The class must have been defined earlier in the input, which the limit of classes_.size()
  // enforces.
  const std::size_t cls =
      In::Decimal(*this, '{', classes_.size(), "bad class index", "object of an undefined class",
                  "object of an undefined class");
  CheckRoom(classes_[cls].fields.size());
  return cls;
}

void Reader::DecodeEndSlow() { In::Expect(*this, '}'); }

std::int64_t Reader::DecodeInt64() { return In::Whole<std::int64_t>(*this); }

std::uint64_t Reader::DecodeUint64() { return In::Whole<std::uint64_t>(*this); }

double Reader::DecodeDouble() {
  char tag = DecodeTag();
  if (IsDigit(tag)) return tag - '0';
  switch (tag) {
    case 'i':
    case 'l': {
      Integer n = In::IntegerBody(*this);
      // Integers beyond 2^53 may be rounded here, since a double has 53 bits of precision.
      if (n.kind == Integer::kSigned) return static_cast<double>(n.i);
      if (n.kind == Integer::kUnsigned) return static_cast<double>(n.u);
      return n.d;
    }
    case 'd':
      return In::DoubleBody(*this);
    case 'N':
      return std::nan("");
    case 'I':
      return In::InfinityBody(*this);
    case 't':
      return 1;
    case 'f':
    case 'e':
    case 'n':
      return 0;
    case 's':
    case 'u': {
      double d = 0;
      if (!ParseDouble(In::TextAfter(*this, tag), d)) Fail("text is not a number");
      return d;
    }
    case 'r': {
      double v = 0;
      DecodeReference([&] { v = DecodeDouble(); });
      return v;
    }
    default:
      Unexpected(tag, "double");
  }
}

bool Reader::DecodeBool() {
  char tag = DecodeTag();
  if (IsDigit(tag)) return tag != '0';
  switch (tag) {
    case 't':
      return true;
    case 'f':
    case 'e':
    case 'n':
      return false;
    case 'i':
    case 'l': {
      Integer n = In::IntegerBody(*this);
      // The other two kinds arise only for numbers outside the signed range, so they cannot be
      // zero.
      return n.kind == Integer::kSigned ? n.i != 0 : true;
    }
    case 'd':
      return In::DoubleBody(*this) != 0;
    case 'N':
      return true;
    case 'I':
      // The result does not depend on the sign, but it must still be consumed or the next read
      // would start on it.
      In::InfinityBody(*this);
      return true;
    case 's':
    case 'u': {
      bool b = false;
      // Text follows ParseBoolText and not the number rule: the integer 2 is true, while the text
      // "2" is an error.
      if (!ParseBoolText(In::TextAfter(*this, tag), b)) Fail("text is not a boolean");
      return b;
    }
    case 'r': {
      bool v = false;
      DecodeReference([&] { v = DecodeBool(); });
      return v;
    }
    default:
      Unexpected(tag, "boolean");
  }
}

void Reader::DecodeString(std::string& out) {
  char tag = DecodeTag();
  if (IsDigit(tag)) {
    // For a one-digit integer the tag is also its text.
    out.assign(1, tag);
    return;
  }
  switch (tag) {
    case 's':
    case 'u':
      out.assign(In::TextAfter(*this, tag));
      return;
    case 'e':
    case 'n':
      out.clear();
      return;
    case 'i':
    case 'l': {
      Integer n = In::IntegerBody(*this);
      out.clear();
      if (n.kind == Integer::kSigned) {
        AppendNumber(out, n.i);
      } else if (n.kind == Integer::kUnsigned) {
        AppendNumber(out, n.u);
      } else {
        // Copies the digits as written, because printing the rounded double would lose some of
        // them.
        out.assign(n.text);  // charged when it was read
      }
      return;
    }
    case 'd':
      out.clear();
      AppendNumber(out, In::DoubleBody(*this));
      return;
    case 'N':
      out = "NaN";
      return;
    case 'I':
      out = In::InfinityBody(*this) > 0 ? "+Inf" : "-Inf";
      return;
    case 't':
      out = "true";
      return;
    case 'f':
      out = "false";
      return;
    case 'b':
      out.assign(In::BytesBody(*this));
      return;
    case 'g':
      out.assign(In::GuidBody(*this));
      return;
    case 'r':
      DecodeReference([&] { DecodeString(out); });
      return;
    default:
      Unexpected(tag, "text");
  }
}

std::string_view Reader::DecodeTextView() {
  char tag = DecodeTag();
  // Accepts only values whose text lies in the input unchanged. Numbers and null, which
  // DecodeString converts, are refused because there are no such characters to point at.
  switch (tag) {
    case 's':
    case 'u':
      return In::TextAfter(*this, tag);
    case 'e':
      return {};
    case 'r': {
      std::string_view v;
      // The view still holds after the replay, since it points into the input and not into
      // anything the replay built.
      DecodeReference([&] { v = DecodeTextView(); });
      return v;
    }
    default:
      Unexpected(tag, "text");
  }
}

void Reader::DecodeBytes(Bytes& out) {
  char tag = DecodeTag();
  std::string_view raw;
  switch (tag) {
    case 'b':
      raw = In::BytesBody(*this);
      break;
    case 's':
    case 'u':
      raw = In::TextAfter(*this, tag);
      break;
    case 'g':
      raw = In::GuidBody(*this);
      break;
    case 'e':
    case 'n':
      break;
    case 'r':
      DecodeReference([&] { DecodeBytes(out); });
      // The nested call has already filled out. Going on to the assignment below would replace it
      // with the empty raw.
      return;
    default:
      Unexpected(tag, "bytes");
  }
  out.assign(raw.begin(), raw.end());
}

void Reader::DecodeDateTime(DateTime& out) {
  char tag = DecodeTag();
  switch (tag) {
    case 'D':
    case 'T':
      out = In::DateTimeBody(*this, tag);
      return;
    case 'e':
    case 'n':
      out = DateTime{};
      return;
    case 'r':
      DecodeReference([&] { DecodeDateTime(out); });
      return;
    default:
      Unexpected(tag, "date-time");
  }
}

void Reader::DecodeValue(Value& out) {
  char tag = DecodeTag();
  if (IsDigit(tag)) {
    out = Value(tag - '0');
    return;
  }
  switch (tag) {
    case 'n':
      out = Value();
      return;
    case 'e':
      out = Value(std::string());
      return;
    case 't':
    case 'f':
      out = Value(tag == 't');
      return;
    case 'i':
    case 'l': {
      Integer n = In::IntegerBody(*this);
      if (n.kind == Integer::kSigned) {
        out = Value(n.i);
      } else if (n.kind == Integer::kUnsigned) {
        out = Value(n.u);
      } else {
        out = Value(n.d);
      }
      return;
    }
    case 'd':
      out = Value(In::DoubleBody(*this));
      return;
    case 'N':
      out = Value(std::nan(""));
      return;
    case 'I':
      out = Value(In::InfinityBody(*this));
      return;
    case 's':
    case 'u':
      out = Value(In::TextAfter(*this, tag));
      return;
    case 'b': {
      std::string_view raw = In::BytesBody(*this);
      out = Value(Bytes(raw.begin(), raw.end()));
      return;
    }
    case 'g':
      out = Value(In::GuidBody(*this));
      return;
    case 'D':
    case 'T':
      out = Value(In::DateTimeBody(*this, tag));
      return;
    case 'a': {
      std::size_t n = DecodeListCount();
      Nest nest(*this);
      Value::List list;
      // DecodeListCount has checked the room for this. With the space reserved, adding elements
      // does not move those already decoded.
      list.reserve(n);
      for (std::size_t i = 0; i < n; ++i) DecodeValue(list.emplace_back());
      DecodeEnd();
      out = Value(std::move(list));
      return;
    }
    case 'm': {
      std::size_t n = DecodeMapCount();
      Nest nest(*this);
      Value::Map map;
      map.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto& entry = map.emplace_back();
        // JSON object keys are text, so keys are converted on reading: m1{1t} gets the key "1" and
        // not the integer 1. Entries are appended in wire order, and repeated keys are not merged
        // here.
        if (json_compatible_) {
          std::string key;
          DecodeString(key);
          entry.first = Value(std::move(key));
        } else {
          DecodeValue(entry.first);
        }
        DecodeValue(entry.second);
      }
      DecodeEnd();
      out = Value(std::move(map));
      return;
    }
    case 'o': {
      std::size_t cls = DecodeObjectClass();
      Nest nest(*this);
      // Index the class table afresh each time: nested reads may add classes
      // and move it.
      const std::size_t count = classes_[cls].fields.size();
      ChargeClassNames(cls);  // both forms copy the names
      if (json_compatible_) {
        Value::Map map;
        map.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          // The names come from the class definition, so only the values are present in the
          // object's body.
          auto& entry = map.emplace_back(Value(classes_[cls].fields[i]), Value());
          DecodeValue(entry.second);
        }
        DecodeEnd();
        out = Value(std::move(map));
        return;
      }
      Object o;
      o.class_name.assign(classes_[cls].name);
      o.field_names.assign(classes_[cls].fields.begin(), classes_[cls].fields.end());
      // The values are made first and then filled in order, which keeps each one paired with the
      // name at the same position.
      o.field_values.resize(count);
      for (Value& v : o.field_values) DecodeValue(v);
      DecodeEnd();
      out = Value(std::move(o));
      return;
    }
    case 'r':
      DecodeReference([&] { DecodeValue(out); });
      return;
    default:
      Unexpected(tag, "value");
  }
}

void Reader::DecodeSkip() {
  // Skipping still walks each tag, because definitions and slots inside the skipped value must be
  // recorded for later objects and references to find the right numbers.
  char tag = DecodeTag();
  if (IsDigit(tag)) return;
  switch (tag) {
    case 'n':
    case 'e':
    case 't':
    case 'f':
    case 'N':
      return;
    case 'I':
      In::InfinityBody(*this);
      return;
    case 'i':
    case 'l':
      In::IntegerBody(*this);
      return;
    case 'd':
      In::DoubleBody(*this);
      return;
    case 's':
    case 'u':
      In::TextAfter(*this, tag);
      return;
    case 'b':
      In::BytesBody(*this);
      return;
    case 'g':
      In::GuidBody(*this);
      return;
    case 'D':
    case 'T':
      In::DateTimeBody(*this, tag);
      return;
    case 'a':
    case 'm': {
      // Also used for maps: nothing is reserved here, and each of the 2 * n values is charged when
      // it is reached.
      std::size_t n = DecodeListCount();
      Nest nest(*this);
      std::size_t values = tag == 'm' ? 2 * n : n;
      for (std::size_t i = 0; i < values; ++i) DecodeSkip();
      DecodeEnd();
      return;
    }
    case 'o': {
      std::size_t cls = DecodeObjectClass();
      Nest nest(*this);
      // Taken before the loop, as nested values may add classes and move the table.
      std::size_t n = classes_[cls].fields.size();
      for (std::size_t i = 0; i < n; ++i) DecodeSkip();
      DecodeEnd();
      return;
    }
    case 'r':
      // The slot is checked to exist but not followed, so skipping a reference costs no replay.
      ReadSlotIndex();
      return;
    default:
      Unexpected(tag, "value");
  }
}

// ---- Public, non-throwing API ----

Result<char> Reader::ReadTag() {
  if (pos_ >= data_.size()) {
    return Error("hprose: unexpected end of data at offset " + std::to_string(pos_));
  }
  // Takes one raw byte, with no charge, class or slot handling. It suits the marks around values;
  // a value's own tag has to stay in place for the typed reads.
  return data_[pos_++];
}

std::optional<char> Reader::Peek() const {
  if (pos_ >= data_.size()) return std::nullopt;
  return data_[pos_];
}

Result<Value> Reader::ReadValue() {
  Value v;
  // A failed read returns only the error; whatever v had collected is dropped.
  if (Error err = Guard([&] { DecodeValue(v); })) return err;
  return v;
}

Result<std::string> Reader::ReadString() {
  std::string s;
  if (Error err = Guard([&] { DecodeString(s); })) return err;
  return s;
}

Result<std::string_view> Reader::ReadRaw() {
  std::size_t start = pos_;
  if (Error err = Guard([&] { DecodeSkip(); })) return err;
  // The slice starts where the cursor stood, so definitions ahead of the value are included. It is
  // a view, and any class or slot numbers in it refer to this reader's whole input.
  return data_.substr(start, pos_ - start);
}

Error Reader::Skip() {
  return Guard([&] { DecodeSkip(); });
}

Result<std::size_t> Reader::ReadListHeader() {
  std::size_t n = 0;
  Error err = Guard([&] {
    // The caller then reads exactly n elements and finishes with ReadListEnd, which fails unless
    // the closing brace comes next. Definitions ahead of the list are taken in as usual.
    char tag = DecodeTag();
    if (tag != 'a') Unexpected(tag, "list");
    n = DecodeListCount();
  });
  if (err) return err;
  return n;
}

Error Reader::ReadListEnd() {
  return Guard([&] { DecodeEnd(); });
}

}  // namespace crontab::hprose
