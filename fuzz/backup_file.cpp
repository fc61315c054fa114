// libFuzzer target for the backup file reader: a file's bytes as the client
// reads them at a start while the configuration service cannot be reached,
// then decoded into the service's record as that start does.
//
// Crashes, sanitizer reports and hangs are the findings; besides, a file
// that was read must encode to bytes that read back to the same snapshot.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agollo/backup.h"
#include "agollo/cache.h"
#include "agollo/record.h"
#include "configs/entity_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto snapshot = crontab::agollo::ParseBackup(data);
  if (!snapshot.ok()) return 0;

  auto again = crontab::agollo::ParseBackup(crontab::agollo::EncodeBackup(*snapshot));
  if (!again.ok() || *again != *snapshot) __builtin_trap();

  for (bool one_namespace : {true, false}) {
    auto input = crontab::agollo::DecodeSnapshot(*snapshot, one_namespace);
    if (!input.ok()) continue;
    crontab::configs::EntityServer record;
    (void)crontab::agollo::DecodeRecord(*input, record, "yaml");
  }
  return 0;
}
