/*
 * Checks the parser and the lookup on a small inline table, then the table of the host.
 */
#include "tools/media_type.h"

#include <gtest/gtest.h>

namespace crontab::tools {
namespace {

TEST(MediaTypesTest, ParsesTableAndLooksUpByExtension) {
  // The table mixes tabs, blanks, a CRLF line end, a trailing comment, a second entry for csv, a
  // line whose first field has no slash, and a last line without a newline.
  const MediaTypes types = MediaTypes::Parse(
      "# comment line\n"
      "text/csv\t\t\tcsv\n"
      "application/vnd.ms-excel xls xlb # trailing comment\r\n"
      "\n"
      "text/x-duplicate csv\n"
      "notatype foo\n"
      "image/png");
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"20240125-fishranking.csv", "text/csv"},
      {"REPORT.CSV", "text/csv"},
      {"a.b.xlb", "application/vnd.ms-excel"},
      {"book.xls", "application/vnd.ms-excel"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.foo", "application/octet-stream"},
      {"x.png", "application/octet-stream"},  // a type without extensions
      {"x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(types.ForFileName(c.file), c.want) << c.file;
}

// Needs a host whose /etc/mime.types lists csv and pdf; with an empty table both would get the
// default type.
TEST(MediaTypesTest, SystemTableKnowsCommonTypes) {
  EXPECT_EQ(SystemMediaTypes().ForFileName("20240125-fishranking.csv"), "text/csv");
  EXPECT_EQ(SystemMediaTypes().ForFileName("report.pdf"), "application/pdf");
  EXPECT_EQ(SystemMediaTypes().ForFileName("x.no-such-extension"), "application/octet-stream");
}

}  // namespace
}  // namespace crontab::tools
