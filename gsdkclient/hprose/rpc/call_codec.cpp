#include "gsdkclient/hprose/rpc/call_codec.h"

#include <algorithm>
#include <string>

#include "gsdkclient/hprose/rpc/errors.h"

namespace crontab::rpc {

namespace {

// Quotes only the start of the reply: the peer chooses its length, and the
// error ends up in logs.
constexpr size_t kQuotedPrefix = 64;

Error WrongResponse(std::string_view reply) {
  std::string text = "Wrong Response: \r\n";
  if (reply.size() <= kQuotedPrefix) {
    text += reply;
  } else {
    text += reply.substr(0, kQuotedPrefix);
    text += "... (" + std::to_string(reply.size()) + " bytes)";
  }
  // The peer answered, but not with a reply: the call reached it.
  return Error(ErrorCode::kMaybeSent, std::move(text));
}

// Reads a list whose first elements go to `first` targets (by `read_one`)
// and the surplus into untyped values (by `extra`).
template <typename ReadOne, typename Extra>
void ReadList(hprose::Reader& r, size_t first, ReadOne read_one, Extra extra) {
  char tag = r.DecodeTag();
  if (tag != 'a') r.Unexpected(tag, "list");
  size_t count = r.DecodeListCount();
  hprose::Reader::Nest nest(r);
  for (size_t i = 0; i < count; ++i) {
    if (i < first) {
      read_one(i);
    } else {
      extra();
    }
  }
  r.DecodeEnd();
}

void ReadResults(hprose::Reader& r, const InvokeSettings& s, Results& out) {
  const auto& types = s.ResultTypes;
  if (types.empty()) {
    r.DecodeSkip();
    return;
  }
  if (types.size() == 1) {
    out.emplace_back();
    types[0]->read(r, out[0]);
    return;
  }
  out.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) out[i] = types[i]->zero();
  ReadList(
      r, types.size(), [&](size_t i) { types[i]->read(r, out[i]); },
      [&] {
        hprose::Value v;
        r.DecodeValue(v);
        out.emplace_back(std::move(v));
      });
}

void ReadArgsBack(hprose::Reader& r, const Args& args) {
  r.ResetReferences();
  ReadList(
      r, args.size(), [&](size_t i) { args[i].ReadBack(r); }, [&] { r.DecodeSkip(); });
}

// The next message tag, or '\0' at the end of the reply.
char MessageTag(hprose::Reader& r) {
  Result<char> tag = r.ReadTag();
  return tag.ok() ? *tag : '\0';
}

// Readers are reused per thread: each keeps its tables' capacity.
hprose::Reader& PooledReader(std::string_view data, bool json_compatible) {
  thread_local hprose::Reader reader;
  reader.Reset(data);
  reader.set_simple(false);
  reader.set_json_compatible(json_compatible);
  return reader;
}

}  // namespace

std::string EncodeCall(const std::string& name, const Args& args, const InvokeSettings& settings) {
  hprose::Writer w(settings.Simple);
  w.WriteTag('C');
  w.WriteString(name);
  if (!args.empty() || settings.ByRef) {
    w.Reset();
    w.WriteListHeader(args.size());
    for (const Arg& a : args) a.Encode(w);
    w.WriteListEnd();
    if (settings.ByRef) w.WriteBool(true);
  }
  w.WriteTag('z');
  return w.Take();
}

CallResult DecodeReply(std::string_view reply, const Args& args, const InvokeSettings& settings) {
  CallResult out;
  if (settings.Oneway) return out;
  if (reply.empty()) {
    out.err = ErrUnexpectedEOF;
    return out;
  }
  if (reply.back() != 'z') {
    out.err = WrongResponse(reply);
    return out;
  }
  if (settings.Mode == ResultMode::RawWithEndTag) {
    out.results.emplace_back(std::string(reply));
    return out;
  }
  if (settings.Mode == ResultMode::Raw) {
    out.results.emplace_back(std::string(reply.substr(0, reply.size() - 1)));
    return out;
  }
  hprose::Reader& r = PooledReader(reply, settings.JSONCompatible);
  try {
    char tag = MessageTag(r);
    if (tag == 'R') {
      if (settings.Mode == ResultMode::Serialized) {
        Result<std::string_view> raw = r.ReadRaw();
        if (!raw.ok()) throw hprose::DecodeError(raw.error().text());
        out.results.emplace_back(std::string(*raw));
      } else {
        ReadResults(r, settings, out.results);
      }
      tag = MessageTag(r);
      if (tag == 'A') {
        ReadArgsBack(r, args);
        tag = MessageTag(r);
      }
    } else if (tag == 'E') {
      std::string text;
      r.DecodeString(text);
      // The peer's own error: the call reached it, whatever the text says.
      out.err = Error(ErrorCode::kPeer, std::move(text));
      return out;
    } else if (tag == 'z') {
      return out;
    }
    if (tag != 'z') {
      out.results.clear();
      out.err = WrongResponse(reply);
    }
  } catch (const hprose::DecodeError& e) {
    out.results.clear();
    out.err = Error(ErrorCode::kMaybeSent, e.what());
  }
  return out;
}

}  // namespace crontab::rpc
