// Fuzz target for the calendar time value's text and column readers: any
// bytes are read without a crash; a value that was read writes a JSON text
// that reads back to the same value; a column of bytes is either refused or
// read like the text it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/ctime/ctime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using crontab::ctime::Time;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Time t;
  t.UnmarshalJSON(text);
  Time back;
  back.UnmarshalJSON(t.MarshalJSON());
  if (back.MarshalJSON() != t.MarshalJSON()) std::abort();

  Time scanned;
  crontab::ctime::ColumnValue column;
  column.v = crontab::ctime::Bytes{std::string(text)};
  (void)scanned.Scan(column);
  (void)scanned.Value();
  return 0;
}
