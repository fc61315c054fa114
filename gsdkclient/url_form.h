// URL form text of a text map, as an HTML form or a URL query carries it.
//
// Pure; callable from any thread.
#pragma once

#include <map>
#include <string>

namespace crontab::gsdk {

// key "=" value pairs joined by "&", keys in ascending byte order, both
// escaped by utils::QueryEscape: A-Z a-z 0-9 - . _ ~ stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
//
// Example: EncodeForm({{"b", "2"}, {"a", "x y"}}) == "a=x+y&b=2"
//
// Throws std::runtime_error when a text cannot be escaped (out of memory,
// or longer than libcurl takes).
std::string EncodeForm(const std::map<std::string, std::string>& values);

}  // namespace crontab::gsdk
