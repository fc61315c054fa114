/*
 * Turns the values of a log call into text. A message is built by appending each piece's default
 * form in order, and the formatter used by Infof falls back on the same form when a field has no
 * specifier. With a specifier, the piece is handed to the {fmt} formatter of its underlying type,
 * and a mismatch ends in the default form plus a note.
 */
#include "pkg/log/piece.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "utils/conv.h"

namespace crontab::log {

namespace {

template <typename T>
void AppendInteger(T v, std::string& out) {
  // Enough for any 64-bit integer: the longest, -9223372036854775808, has 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void Piece::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      return;
    case Kind::kInt:
      AppendInteger(i_, out);
      return;
    case Kind::kUint:
      AppendInteger(u_, out);
      return;
    case Kind::kDouble:
      utils::AppendDouble(d_, out);
      return;
    case Kind::kBool:
      out += b_ ? "true" : "false";
      return;
    case Kind::kOther:
      other_.fn(other_.value, out);
      return;
  }
}

void AppendMessage(const Piece* pieces, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    // The values "a", 1, 2, "b", 3 become a1 2b3: only 1 and 2 have no text beside them at the
    // join.
    if (i > 0 && !pieces[i - 1].is_text() && !pieces[i].is_text()) out += ' ';
    pieces[i].AppendTo(out);
  }
}

}  // namespace crontab::log

namespace {

using crontab::log::Piece;

// Applies a non-empty format specifier with the formatter of the value's own type.
template <typename T>
fmt::format_context::iterator FormatWithSpec(const T& v, fmt::string_view specifier,
                                             fmt::format_context& ctx) {
  fmt::formatter<T> f;
  fmt::format_parse_context pctx(specifier);
  // The context holds the specifier alone, without a closing brace, so parsing must reach its end;
  // anything left over is an error.
  auto it = f.parse(pctx);
  if (it != pctx.end()) throw fmt::format_error("invalid format specifier");
  return f.format(v, ctx);
}

}  // namespace

fmt::format_context::iterator fmt::formatter<Piece>::format(const Piece& p,
                                                            format_context& ctx) const {
  // Both {} and {:} arrive here with size 0.
  if (specifier_size_ == 0) {
    std::string text;
    p.AppendTo(text);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
  const fmt::string_view specifier(specifier_begin_, specifier_size_);
  try {
    switch (p.kind()) {
      case Piece::Kind::kText:
        return FormatWithSpec(fmt::string_view(p.text().data(), p.text().size()), specifier, ctx);
      case Piece::Kind::kInt:
        return FormatWithSpec(static_cast<long long>(p.int_value()), specifier, ctx);
      case Piece::Kind::kUint:
        return FormatWithSpec(static_cast<unsigned long long>(p.uint_value()), specifier, ctx);
      case Piece::Kind::kDouble:
        return FormatWithSpec(p.double_value(), specifier, ctx);
      case Piece::Kind::kBool:
        return FormatWithSpec(p.bool_value(), specifier, ctx);
      case Piece::Kind::kOther: {
        // The text is made first, so a width or alignment applies to the whole of it.
        std::string text;
        p.AppendTo(text);
        return FormatWithSpec(fmt::string_view(text), specifier, ctx);
      }
    }
  } catch (const fmt::format_error&) {
    // Falls through to the default form with a note, as a log call must not fail.
  }
  std::string text;
  p.AppendTo(text);
  text += "%!(BADFORMAT ";
  text.append(specifier.data(), specifier.size());
  text += ')';
  return std::copy(text.begin(), text.end(), ctx.out());
}
