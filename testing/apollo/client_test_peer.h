// Test access to a Client's private parts: a configs reply applied as a fetch
// applies it, with no configuration service (cache tests, benchmarks).
#pragma once

#include <optional>

#include "agollo/client.h"

namespace crontab::agollo {

class ClientTestPeer {
 public:
  static std::optional<ChangeEvent> HandleResult(Client& client, const result& reply) {
    return client.HandleResult(reply);
  }
};

}  // namespace crontab::agollo
