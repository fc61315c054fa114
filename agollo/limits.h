// Limits on what the configuration service, its documents and the backup
// file can make the client hold or do. Everything that reaches the client
// from outside is treated as hostile: these bounds turn an oversized or
// malicious input into an error of that input, never into a crash, an
// allocation without end or a loop.
//
// The service's real document is a few kilobytes with a few hundred nodes;
// every bound below leaves it room by orders of magnitude.
#pragma once

#include <chrono>
#include <cstddef>

namespace crontab::agollo {

// The body of one reply of the configuration service (configs or
// notifications). A longer body ends the request with an error.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;

// A release key as the service sends it (real ones are a few dozen bytes).
// It goes into the next request's URL, so a longer one is an error of the
// reply that carries it.
inline constexpr std::size_t kMaxReleaseKeyBytes = 1024;

// The backup file; a longer file is not read.
inline constexpr std::size_t kMaxBackupBytes = 64u << 20;

// A decoded document, aliases expanded: at most this many nodes (scalars,
// lists, mappings and mapping keys)...
inline constexpr std::size_t kMaxDocumentNodes = 100'000;
// ...holding at most this many bytes of text (scalars and keys),
inline constexpr std::size_t kMaxDocumentBytes = 16u << 20;
// ...nested at most this deep. An alias that refers to a node around itself
// (a cycle) is refused whatever the budget.
inline constexpr int kMaxDocumentDepth = 100;

// Every configured namespace is fetched again at this interval besides long
// polling, so that a lost notification heals by itself. Conf.RefreshInterval
// overrides it.
inline constexpr std::chrono::minutes kDefaultRefreshInterval{5};

}  // namespace crontab::agollo
