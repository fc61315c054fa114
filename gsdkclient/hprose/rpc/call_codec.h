// The call message and the reply decoding of the RPC client.
//
// Call:  'C' name [arguments as one list, after clearing the reference
//        table] ['t' when by reference] 'z'. The list is written only when
//        there are arguments or the call is by reference.
// Reply: 'R' result ['A' arguments sent back] 'z', 'E' error text 'z', or
//        'z' alone; how the result is returned depends on the context's Mode
//        and result types (see DecodeReply).
#pragma once

#include <string>
#include <string_view>

#include "gsdkclient/hprose/rpc/context.h"
#include "gsdkclient/hprose/rpc/handler.h"
#include "gsdkclient/hprose/rpc/value.h"

namespace crontab::rpc {

// Writes the call message, in simple mode when settings.Simple is set.
std::string EncodeCall(const std::string& name, const Args& args, const InvokeSettings& settings);

// Decodes a reply. Errors: "unexpected EOF" for an empty reply, the server's
// own text for an 'E' reply, "Wrong Response: \r\n<reply>" for a reply that
// does not end in 'z' or has an unexpected tag, the serializer's error for a
// malformed value. A one-way call gives nothing, whatever the bytes. A reply
// longer than 64 bytes is quoted as its first 64 bytes, "..." and its length
// ("Wrong Response: \r\nRs2\"ok\"X...yyy... (10008 bytes)"), so no error of an
// undecodable reply grows with it. The 'E' reply's error is kPeer (the peer
// answered it, whatever it says); every other is kMaybeSent (a reply came,
// so the call reached the peer).
CallResult DecodeReply(std::string_view reply, const Args& args, const InvokeSettings& settings);

}  // namespace crontab::rpc
