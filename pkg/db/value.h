// Values that travel between the service and MySQL: bound parameters of a
// statement and the columns of the rows it returns.
//
// A Value is NULL (std::monostate), a signed or unsigned 64-bit integer, a
// double, a text (also used for bytes, DECIMAL columns and anything without a
// closer type) or a DateTime. Rows carry their column names, shared by all
// rows of one result, and are read by column name.
//
// Plain values: safe to copy and to share between threads once made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace crontab::db {

// A date-time column read in the zone named by the data source's "loc"
// parameter, or a date-time to bind.
struct DateTime {
  std::chrono::sys_time<std::chrono::microseconds> instant{};
  std::string zone = "UTC";  // IANA zone name the value was read in

  // The value of a zero date column ("0000-00-00 00:00:00"): 0001-01-01
  // 00:00:00 UTC, the zero of a calendar time value.
  static DateTime Zero();
  bool IsZero() const;

  // YYYY-MM-DD hh:mm:ss in the value's own zone, with .ffffff appended when
  // the instant has a fraction of a second.
  std::string String() const;

  bool operator==(const DateTime&) const = default;
};

using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, DateTime>;

// The statement log's form of a value: NULL, a number in decimal, a text in
// double quotes with quotes, backslashes and control characters escaped, a
// date-time as "YYYY-MM-DD hh:mm:ss".
std::string Describe(const Value& v);

// One result row. Column lookups by name compare exactly (MySQL returns the
// names as written in the select list or as the columns' names).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  const std::vector<std::string>& Columns() const { return *columns_; }
  const std::vector<Value>& Values() const { return values_; }
  size_t size() const { return values_.size(); }

  // The value of the column, or null when the row has no such column.
  const Value* Find(std::string_view column) const;

  // The column as a 64-bit integer: integers as they are (an unsigned value
  // above the signed range is an error), doubles and decimal texts such as
  // "1234.5000" truncated toward zero, NULL as 0. Any other text, a date-time
  // or a missing column is an error.
  Result<int64_t> Int(std::string_view column) const;

  // The column as text: texts as they are, numbers in decimal, a date-time as
  // DateTime::String(), NULL as an empty text. A missing column is an error.
  Result<std::string> Text(std::string_view column) const;

  // The column as a date-time: a date-time as it is, NULL as DateTime::Zero().
  // Any other value or a missing column is an error.
  Result<DateTime> Time(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

}  // namespace crontab::db
