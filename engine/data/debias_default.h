// The star-catalogue debiasing table of the default data directory, for
// callers without an engine context (a context reads its own directory's
// table through observations::load_debias_table).
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "observations/debias.h"

namespace korvanis::data {

// `file_name` ("bias.dat" or "bias_hires.dat") of the default data directory.
// A directory that cannot be named (no usable KORVANIS_DATA_DIR, no
// XDG_DATA_HOME and no home directory) is an I/O error like a missing file:
// whoever asks for the table wants a table. A failed read is reported to each
// caller; the next call tries again.
std::expected<std::shared_ptr<const observations::DebiasTable>, observations::DebiasError>
load_default_debias_table(std::string_view file_name = "bias.dat");

}  // namespace korvanis::data
