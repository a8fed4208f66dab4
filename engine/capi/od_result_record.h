// One fitted object as the C record COdResult: the conversion shared by
// refine, the session refits and history reads, and the batch determination.
//
// The delivered orbit keeps the representation the fit delivered it in (the
// configuration's output representation): the orbit row, `covariance`, the
// 9x9 block and the solved covariance are all in that representation, with
// angles and their covariance rows and columns in degrees, as every C record.
// `covariance_representation` names it.
//
// Everything the record points to is allocated with the C allocator and
// released by `drop_od_result` (korvanis_od_result_free). A conversion that
// fails leaves nothing allocated and the caller's record untouched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "coords/od_transform.h"
#include "korvanis.h"
#include "od/result.h"
#include "orbits/orbits.h"

namespace korvanis::capi {

// Why a record could not be written: -5 when an array or text could not be
// allocated, -3 when a value cannot cross (a residual row the row format
// refuses, an origin without a NAIF id).
struct OdRecordFailure {
  std::int32_t status = KORVANIS_COMPUTATION_FAILED;
  std::string message;
};

// The leading orbit row of a COdResult from the first row of `table` and its
// 6x6 covariance (both in the row's representation, radians): epoch as MJD
// TDB, the six elements and the covariance (angles in degrees), origin as its
// NAIF id, frame code, has_covariance 1; every other member zero. No frame or
// origin change.
std::expected<::CPropagationRow, std::string> fitted_orbit_to_c_row(const orbits::Orbits& table,
                                                                     const coords::StateCovariance& covariance);

// The record of a delivered object: the orbit row, the residual rows (with
// `object_id` in each row when given), statistics, covariances, force
// parameters and their corrections, verdicts, photometry and solver numbers.
// Nothing is written to `out` unless the whole record was built.
std::expected<void, OdRecordFailure> od_result_to_c(const od::ODResult& result,
                                                    std::optional<std::string_view> object_id, COdResult& out);

// The 144-byte statistics block, value for value.
void fit_statistics_to_c(const od::FitStatistics& statistics, CFitStatistics& out);

// The record of an object that delivered no orbit: every value absent.
COdResult empty_od_result();

}  // namespace korvanis::capi
