// Masking of secrets in the values that a reload prints.
//
// A value is the text a namespace key holds: a whole YAML or JSON document
// (or several YAML documents separated by `---`), or a single value.
// Wherever the text holds an entry whose key is one of the secret names
// (password, pwd, pass, key, AccessKeySecret; compared without regard to
// case, because the record decoder matches keys that way too), at any depth,
// in any of its documents, that entry's value is replaced by asterisks. An
// explicit key that is itself a list or a mapping has its value hidden too.
// When the changed key itself is a secret name the whole value is replaced.
//
// A text that holds a secret entry is printed again from its parsed form (so
// comments and layout may differ from the original). One without, and a text
// that does not parse or that the document budget of agollo/limits.h refuses
// (an alias cycle or fan-out, nesting too deep), is printed as it stands with
// its secrets masked in place: every "<secret name>:" hides the whole value
// it may own, in block and flow style, quoted, block scalars (|, >),
// continued lines and explicit keys (`? password` / `: value`) included; in
// a comment, whatever follows "<secret name>:" or "<secret name>=" is hidden.
// Where the broken text is ambiguous more is hidden rather than less.
//
// A text that cannot be masked with confidence is never printed: a broken
// text whose quoted key has escapes (which could spell a secret name), or
// any printout in which a secret name followed by ':' or '=' (in a value, a
// comment, anywhere) is not followed by the mask. Its place takes
// "<unreadable text: N bytes, sha256 HEX>", N the text's size in bytes and
// HEX the SHA-256 of its bytes, so an operator can still tell which
// published text it was.
#pragma once

#include <string>
#include <string_view>

namespace crontab::configs {

inline constexpr std::string_view kMask = "******";

bool IsSecretKey(std::string_view key);

std::string MaskSecrets(std::string_view key, std::string_view value);

}  // namespace crontab::configs
