// The decoding tables of the configuration record: for every field of
// EntityServer and its sections, the key it has under the tag "yaml". Under
// any other tag name a field answers to its own name, compared without
// regard to letter case.
#pragma once

#include "agollo/record.h"
#include "configs/entity.h"

namespace crontab::agollo {

#define CRONTAB_CONFIGS_RECORD(T)               \
  template <>                                   \
  struct RecordFields<configs::T> {             \
    static const FieldTable<configs::T>& Get(); \
  }

CRONTAB_CONFIGS_RECORD(EntityMysql);
CRONTAB_CONFIGS_RECORD(EntityBrand);
CRONTAB_CONFIGS_RECORD(EntityLog);
CRONTAB_CONFIGS_RECORD(Redis);
CRONTAB_CONFIGS_RECORD(EntityVAdi);
CRONTAB_CONFIGS_RECORD(EntityPropServer);
CRONTAB_CONFIGS_RECORD(Alioss);
CRONTAB_CONFIGS_RECORD(EntityMail);
CRONTAB_CONFIGS_RECORD(EntityMetrics);
CRONTAB_CONFIGS_RECORD(EntityServer);

#undef CRONTAB_CONFIGS_RECORD

}  // namespace crontab::agollo
