// StripTags: the text content of an HTML snippet.
//
// The snippet is followed with a small HTML context machine (text, tag,
// attribute name and value, comment, the contents of script, style, textarea
// and title), so that a ">" inside a quoted attribute value, or a "<" that
// opens no tag, does not mislead it. What remains is the text between tags:
// no tags, comments or attribute values, and no bodies of script or style
// elements; the contents of textarea and title elements stay. Character
// references (such as &amp;) are not decoded and white space passes through.
//
// Malformed input only shortens the result: a tag whose quoted attribute
// value never closes ends the text before that tag. Input without a tag comes
// back unchanged. Pure; callable from any thread; linear in the input.
//
// Example:
//   StripTags("<b>Hello</b> <script>x()</script>") == "Hello "
#pragma once

#include <string>
#include <string_view>

namespace crontab::utils {

std::string StripTags(std::string_view html);

}  // namespace crontab::utils
