// How an engine-context failure reaches a C host: its display text as the last
// error, its file names as the missing-files list, and a status by variant.
#pragma once

#include <cstdint>

#include "data/context_error.h"

namespace korvanis::capi {

// The status a context error of this variant is reported with.
std::int32_t context_error_status(data::ContextError::Code code);

// Stores the error's text (clearing the missing-files list), puts the names of
// a missing-data-files error, or those a failed refresh left missing, into the
// list, and returns the variant's status.
std::int32_t report_context_error(const data::ContextError& error);

}  // namespace korvanis::capi
