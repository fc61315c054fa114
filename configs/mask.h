// Masking of secrets in the values that a reload prints.
//
// A value is the text a namespace key holds: a whole YAML or JSON document, or
// a single value. Wherever the document holds an entry whose key is one of
// the secret names (password, pwd, pass, key, AccessKeySecret; compared
// without regard to case, because the record decoder matches keys that way
// too), at any depth, that entry's value is replaced by asterisks. When the
// changed key itself is a secret name the whole value is replaced.
//
// A document that holds a secret is printed again from its parsed form (so
// comments and layout may differ from the original); one without a secret,
// and a text that is a single scalar, is returned unchanged. A text that
// does not parse, or that the document budget of agollo/limits.h refuses (an
// alias cycle or fan-out, nesting too deep), is masked as it stands: every
// "<secret name>:" hides the whole value it may own, in block and flow style,
// quoted, block scalars (|, >) and continued lines included; where the
// broken text is ambiguous more is hidden rather than less. Comments are not
// entries and are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace crontab::configs {

inline constexpr std::string_view kMask = "******";

bool IsSecretKey(std::string_view key);

std::string MaskSecrets(std::string_view key, std::string_view value);

}  // namespace crontab::configs
