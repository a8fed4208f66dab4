// The star-catalogue debiasing table of the default data directory, for
// callers without an engine context (a context reads its own directory's
// table through observations::load_debias_table).
#pragma once

#include <expected>
#include <memory>

#include "observations/debias.h"

namespace korvanis::data {

// The table of the default data directory. A null table when no directory can
// be named at all (no KORVANIS_DATA_DIR, no usable one, no XDG_DATA_HOME and
// no home directory): there is then no table, which is no fault. A failed read
// is reported to each caller; the next call tries again.
std::expected<std::shared_ptr<const observations::DebiasTable>, observations::DebiasError>
load_default_debias_table();

}  // namespace korvanis::data
