// The binding table of VadiAPIs: the only file that instantiates the RPC
// client's stub templates for the 63 methods.
#include "gsdkclient/vadi_apis.h"

#include <tuple>

namespace crontab::gsdk {

// Found by rpc::UseService through argument-dependent lookup.
inline auto RemoteMethods(const VadiAPIs*) {
#define CRONTAB_VADI_ENTRY(name, ...) std::make_tuple(rpc::Method(#name, &VadiAPIs::name)),
  return std::tuple_cat(CRONTAB_VADI_METHODS(CRONTAB_VADI_ENTRY) std::tuple<>());
#undef CRONTAB_VADI_ENTRY
}

static_assert(std::tuple_size_v<decltype(RemoteMethods(nullptr))> == kVadiMethodCount);

void BindVadiAPIs(rpc::BaseClient& client, VadiAPIs& api) { rpc::UseService(client, &api); }

}  // namespace crontab::gsdk
