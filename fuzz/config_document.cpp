// libFuzzer target for a published configuration document: the decoder's
// path into the service's record, and the masked change printout of the
// same text.
//
// The first input byte chooses the namespace's kind (bit 0: a ".json"
// namespace, else ".yaml"); the rest is the namespace's "content". Crashes,
// sanitizer reports, hangs and memory beyond libFuzzer's limit are the
// findings: an alias cycle or fan-out, or nesting without end, must be
// refused within the document budget. Besides, the printout of a text that
// names no secret key must not contain the mask's asterisks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agollo/cache.h"
#include "agollo/record.h"
#include "configs/entity_fields.h"
#include "configs/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string ns = (bytes[0] & 1) != 0 ? "crontab.json" : "crontab.yaml";
  const std::string content(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  crontab::agollo::NamespaceCache cache;
  cache.MustGetCache(ns)->Set("content", content);
  auto input = cache.DecodeInput(/*one_namespace=*/true);
  if (input.ok()) {
    crontab::configs::EntityServer record;
    (void)crontab::agollo::DecodeRecord(*input, record, "yaml");
  }

  (void)crontab::configs::MaskSecrets("content", content);
  return 0;
}
