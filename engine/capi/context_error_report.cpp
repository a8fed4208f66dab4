#include "capi/context_error_report.h"

#include <array>
#include <variant>

#include "capi/error_state.h"
#include "korvanis.h"

namespace korvanis::capi {

namespace {

// Indexed by the variant's position in `ContextError::Kind`.
constexpr std::array<std::int32_t, 15> kStatusByVariant{
    KORVANIS_COMPUTATION_FAILED,  // Transform
    KORVANIS_ALLOCATION_FAILED,   // Io: shares -5 with failed allocations
    KORVANIS_OPERATION_FAILED,    // Daf
    KORVANIS_OPERATION_FAILED,    // Tpc
    KORVANIS_OPERATION_FAILED,    // MalformedData
    KORVANIS_OPERATION_FAILED,    // MissingDataFiles
    KORVANIS_OPERATION_FAILED,    // DownloadFailed
    KORVANIS_OPERATION_FAILED,    // DataUnavailable
    KORVANIS_INVALID_ARGUMENT,    // EphemerisOverlap
    KORVANIS_INVALID_ARGUMENT,    // InvalidArgument
    KORVANIS_PROPAGATION_FAILED,  // Propagation
    KORVANIS_OPERATION_FAILED,    // SystemBuild
    KORVANIS_INVALID_ARGUMENT,    // AutoSigmaFallback
    KORVANIS_OPERATION_FAILED,    // EarthOrientationCoverage
    KORVANIS_OPERATION_FAILED,    // EarthKernelMandate
};
static_assert(kStatusByVariant.size() == std::variant_size_v<data::ContextError::Kind>);

}  // namespace

std::int32_t context_error_status(data::ContextError::Code code) {
  return kStatusByVariant[static_cast<std::size_t>(code)];
}

std::int32_t report_context_error(const data::ContextError& error) {
  set_last_error(data::fmt_context_error(error));
  if (const auto& names = error.missing_names(); !names.empty()) set_missing_files(names);
  return context_error_status(error.code());
}

}  // namespace korvanis::capi
