#include "utils/strip_tags.h"

#include <algorithm>
#include <cstddef>

#include "utils/text.h"

namespace crontab::utils {
namespace {

enum class State {
  kText,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kComment,
  kSpecialContent,  // the body of a textarea or title: its text is kept
  kScript,
  kStyle,
  kAttrValue,
  kError,
};

enum class Delim { kNone, kDoubleQuote, kSingleQuote, kUnquoted };

enum class Element { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  Element element = Element::kNone;
};

// The outcome of one step: the context after it and the bytes it consumed.
struct Step {
  Context next;
  std::size_t consumed;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// The length of the tag name at s[i:], 0 when none starts there. A name
// starts with a letter and goes on with letters and digits; "-" and ":" belong
// to it only when a letter or digit follows.
std::size_t TagNameLength(std::string_view s, std::size_t i) {
  if (i >= s.size() || !IsLetter(s[i])) return 0;
  std::size_t j = i + 1;
  while (j < s.size()) {
    const char c = s[j];
    if (IsAlnum(c)) {
      ++j;
    } else if ((c == '-' || c == ':') && j + 1 < s.size() && IsAlnum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  return j - i;
}

Element ElementOf(std::string_view name) {
  if (EqualFold(name, "script")) return Element::kScript;
  if (EqualFold(name, "style")) return Element::kStyle;
  if (EqualFold(name, "textarea")) return Element::kTextarea;
  if (EqualFold(name, "title")) return Element::kTitle;
  return Element::kNone;
}

std::string_view EndMarker(Element e) {
  switch (e) {
    case Element::kScript:
      return "</script";
    case Element::kStyle:
      return "</style";
    case Element::kTextarea:
      return "</textarea";
    case Element::kTitle:
      return "</title";
    case Element::kNone:
      break;
  }
  return {};
}

// The content state a start tag of element `e` opens when it ends.
State ContentState(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kScript;
    case Element::kStyle:
      return State::kStyle;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kSpecialContent;
    case Element::kNone:
      break;
  }
  return State::kText;
}

// Position of the first case-insensitive match of `needle` in `s`, or npos.
std::size_t FindFold(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

Step InText(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    const std::size_t lt = s.find('<', k);
    if (lt == std::string_view::npos || lt + 1 == s.size()) return {c, s.size()};
    if (s.substr(lt).starts_with("<!--")) {
      return {{State::kComment, Delim::kNone, Element::kNone}, lt + 4};
    }
    const bool end_tag = s[lt + 1] == '/';
    const std::size_t name_at = lt + (end_tag ? 2 : 1);
    const std::size_t n = TagNameLength(s, name_at);
    if (n > 0) {
      const Element e = end_tag ? Element::kNone : ElementOf(s.substr(name_at, n));
      return {{State::kTag, Delim::kNone, e}, name_at + n};
    }
    k = lt + 1;  // a "<" that opens no tag is text
  }
}

// Reads an attribute name at s[i:] up to a blank, "=" or ">", and moves on.
Step ReadAttrName(Context c, std::string_view s, std::size_t i, bool must_be_non_empty) {
  std::size_t j = i;
  while (j < s.size() && !IsBlank(s[j]) && s[j] != '=' && s[j] != '>') {
    if (s[j] == '"' || s[j] == '\'' || s[j] == '<') return {{State::kError}, s.size()};
    ++j;
  }
  if (must_be_non_empty && j == i) return {{State::kError}, s.size()};
  c.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {c, j};
}

Step InTag(Context c, std::string_view s) {
  const std::size_t i = SkipBlanks(s, 0);
  if (i == s.size()) return {c, i};
  if (s[i] == '>') return {{ContentState(c.element), Delim::kNone, c.element}, i + 1};
  return ReadAttrName(c, s, i, /*must_be_non_empty=*/true);
}

Step AfterName(Context c, std::string_view s) {
  const std::size_t i = SkipBlanks(s, 0);
  if (i == s.size()) return {c, i};
  if (s[i] == '=') {
    c.state = State::kBeforeValue;
    return {c, i + 1};
  }
  c.state = State::kTag;
  return {c, i};
}

Step BeforeValue(Context c, std::string_view s) {
  const std::size_t i = SkipBlanks(s, 0);
  if (i == s.size()) return {c, i};
  c.state = State::kAttrValue;
  if (s[i] == '"' || s[i] == '\'') {
    c.delim = s[i] == '"' ? Delim::kDoubleQuote : Delim::kSingleQuote;
    return {c, i + 1};
  }
  c.delim = Delim::kUnquoted;
  return {c, i};
}

Step InComment(std::string_view s) {
  const std::size_t end = s.find("-->");
  if (end == std::string_view::npos) return {{State::kComment}, s.size()};
  return {{State::kText}, end + 3};
}

Step InElement(Context c, std::string_view s) {
  const std::size_t end = FindFold(s, EndMarker(c.element));
  if (end == std::string_view::npos) return {c, s.size()};
  return {{State::kText}, end};
}

Step Transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return InText(c, s);
    case State::kTag:
      return InTag(c, s);
    case State::kAttrName:
      return ReadAttrName(c, s, 0, /*must_be_non_empty=*/false);
    case State::kAfterName:
      return AfterName(c, s);
    case State::kBeforeValue:
      return BeforeValue(c, s);
    case State::kComment:
      return InComment(s);
    case State::kSpecialContent:
    case State::kScript:
    case State::kStyle:
      return InElement(c, s);
    case State::kAttrValue:  // read by the caller (delim is set)
    case State::kError:
      break;
  }
  return {c, s.size()};
}

bool KeepsText(State s) { return s == State::kText || s == State::kSpecialContent; }

// The first byte that ends a value of delimiter `d` in s, or npos.
std::size_t ValueEnd(Delim d, std::string_view s) {
  switch (d) {
    case Delim::kDoubleQuote:
      return s.find('"');
    case Delim::kSingleQuote:
      return s.find('\'');
    case Delim::kUnquoted:
      return s.find_first_of(" \t\n\f\r>");
    case Delim::kNone:
      break;
  }
  return std::string_view::npos;
}

}  // namespace

std::string StripTags(std::string_view html) {
  std::string out;
  Context c;
  std::size_t i = 0;
  bool all_text = true;
  while (i < html.size()) {
    const std::string_view rest = html.substr(i);
    if (c.delim != Delim::kNone) {
      // Inside an attribute value: skip to its end; an unclosed value stops
      // the run, and the tag's text (none) is not kept.
      std::size_t end = ValueEnd(c.delim, rest);
      if (end == std::string_view::npos) break;
      if (c.delim != Delim::kUnquoted) ++end;
      c = {State::kTag, Delim::kNone, c.element};
      i += end;
      continue;
    }
    const Step step = Transition(c, rest);
    if (KeepsText(c.state)) {
      std::string_view kept = rest.substr(0, step.consumed);
      if (step.next.state != c.state) {
        // Leave out the opener of what comes next (a tag or a comment).
        const std::size_t lt = kept.rfind('<');
        if (lt != std::string_view::npos) kept = kept.substr(0, lt);
      }
      out.append(kept);
    } else {
      all_text = false;
    }
    c = step.next;
    i += step.consumed;
  }
  if (all_text) return std::string(html);
  if (KeepsText(c.state) && i < html.size()) out.append(html.substr(i));
  return out;
}

}  // namespace crontab::utils
