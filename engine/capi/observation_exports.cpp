// Observation text and observation arrays for C hosts: the text reader's
// records as library-owned arrays, deep copies of caller arrays, and their release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/c_text.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/observation_records.h"
#include "korvanis.h"
#include "observations/ades.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

constexpr std::string_view kOpticalAllocation = "allocation failed for observations array";
constexpr std::string_view kRadarAllocation = "allocation failed for radar observations array";
constexpr std::string_view kWarningsAllocation = "allocation failed for observation warnings";

// `out_warnings` may be NULL: the plain export does not ask for them.
int32_t read_ades(const char* text, COpticalObservation** out_obs, std::size_t* out_num_obs,
                  CRadarObservation** out_radar, std::size_t* out_num_radar, char** out_warnings) {
  if (text == nullptr || out_obs == nullptr || out_num_obs == nullptr || out_radar == nullptr ||
      out_num_radar == nullptr) {
    return refuse("null pointer argument");
  }
  const std::string_view bytes(text);
  if (auto valid = text::validate_utf8(bytes); !valid) return refuse("invalid UTF-8: " + valid.error().to_string());
  // The reader's lists grow with the records: a text too large for memory is
  // an allocation failure, reported as one.
  std::optional<std::expected<observations::ObservationSet, observations::ObservationTextError>> set;
  // The result is placed in `set` from inside the lambda because the lambda's own return value is
  // the status. `set` is still empty if the read throws, so it may be dereferenced only once the
  // status is known to be OK.
  const auto read = on_allocation_failure(KORVANIS_ALLOCATION_FAILED, kOpticalAllocation, [&] {
    set.emplace(observations::read_observations_text(bytes));
    return int32_t{KORVANIS_OK};
  });
  if (read != KORVANIS_OK) return read;
  // `*set` is the reader's result and `**set` the observations in it, so a parse error is handled
  // before the value is touched. It carries KORVANIS_OPERATION_FAILED, unlike the argument
  // refusals above, which pass no status.
  if (!*set) return refuse("ADES parse error: " + set->error().to_string(), KORVANIS_OPERATION_FAILED);
  observations::ObservationSet& observations = **set;

  // Both arrays are built before either is stored: on any failure the outputs
  // stay as the caller passed them and nothing stays allocated.
  char* warnings = nullptr;
  // Warnings come first, so the later failure paths have to free them; std::free on the NULL left
  // when none were asked for does nothing.
  if (out_warnings != nullptr) {
    const auto said = on_allocation_failure(KORVANIS_ALLOCATION_FAILED, kWarningsAllocation, [&] {
      warnings = warning_lines(observations.warnings);
      return int32_t{KORVANIS_OK};
    });
    if (said != KORVANIS_OK) return said;
  }
  COpticalObservation* optical_records = nullptr;
  const auto optical = on_allocation_failure(KORVANIS_ALLOCATION_FAILED, kOpticalAllocation, [&] {
    auto records = optical_to_c(observations.optical);
    if (!records) return refuse(records.error(), KORVANIS_OPERATION_FAILED);
    optical_records = *records;
    return int32_t{KORVANIS_OK};
  });
  if (optical != KORVANIS_OK) {
    std::free(warnings);
    return optical;
  }
  CRadarObservation* radar_records = nullptr;
  const auto radar = on_allocation_failure(KORVANIS_ALLOCATION_FAILED, kRadarAllocation, [&] {
    auto records = radar_to_c(observations.radar);
    if (!records) return refuse(records.error(), KORVANIS_OPERATION_FAILED);
    radar_records = *records;
    return int32_t{KORVANIS_OK};
  });
  if (radar != KORVANIS_OK) {
    // The optical array is already complete here and must go back with the count it was built
    // with, or texts would be missed. With no optical records the pointer is NULL and the call
    // does nothing.
    free_optical_records(optical_records, observations.optical.size());
    std::free(warnings);
    return radar;
  }
  *out_obs = optical_records;
  *out_num_obs = observations.optical.size();
  *out_radar = radar_records;
  *out_num_radar = observations.radar.size();
  if (out_warnings != nullptr) *out_warnings = warnings;
  return KORVANIS_OK;
}

// The shared contract of the two array copies.
template <class Record, class Copy>
int32_t copy_array(const Record* obs, std::size_t num, Record** out, std::size_t* out_num,
                   std::string_view allocation_text, Copy copy) {
  // The order matters: once both pointers are known not to be NULL the outputs are cleared, so a
  // later refusal leaves NULL and 0. read_ades instead leaves its outputs as they were.
  if (out == nullptr || out_num == nullptr) return refuse("null output pointer");
  *out = nullptr;
  *out_num = 0;
  // An empty copy succeeds with NULL and 0 even if `obs` is NULL, which is why this test stands
  // before the one on the input pointer.
  if (num == 0) return KORVANIS_OK;
  if (obs == nullptr) return refuse("null input pointer with num > 0");
  if (auto refused = ArrayCheck().array("obs", obs, num).refusal()) return refuse(*refused);
  // `*out` is assigned only after `copy` has returned, so a std::bad_alloc from it leaves NULL and
  // 0 in place.
  return on_allocation_failure(KORVANIS_ALLOCATION_FAILED, allocation_text, [&] {
    *out = copy(obs, num);
    *out_num = num;
    return int32_t{KORVANIS_OK};
  });
}

}  // namespace

}  // namespace korvanis::capi

// Passes NULL for the warnings, so read_ades builds no warning text and the host of this call does
// not learn of any.
extern "C" int32_t korvanis_read_ades(const char* text, COpticalObservation** out_obs, size_t* out_num_obs,
                                      CRadarObservation** out_radar, size_t* out_num_radar) {
  return korvanis::capi::guard("korvanis_read_ades", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::read_ades(text, out_obs, out_num_obs, out_radar, out_num_radar, nullptr);
  });
}

extern "C" int32_t korvanis_read_ades_with_warnings(const char* text, COpticalObservation** out_obs,
                                                    size_t* out_num_obs, CRadarObservation** out_radar,
                                                    size_t* out_num_radar, char** out_warnings) {
  return korvanis::capi::guard("korvanis_read_ades_with_warnings", int32_t{KORVANIS_PANIC}, [&] {
    // read_ades takes a NULL `out_warnings` as not asked for, so a host that calls this export and
    // passes NULL has to be stopped here.
    if (out_warnings == nullptr) return korvanis::capi::refuse("null pointer argument");
    return korvanis::capi::read_ades(text, out_obs, out_num_obs, out_radar, out_num_radar, out_warnings);
  });
}

// The records are duplicated, not converted: an out-of-range angle or an unusable time is copied
// as it stands, since the checks of optical_from_c do not run here.
extern "C" int32_t korvanis_observations_from_array(const COpticalObservation* obs, size_t num,
                                                    COpticalObservation** out, size_t* out_num) {
  return korvanis::capi::guard("korvanis_observations_from_array", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::copy_array(obs, num, out, out_num, korvanis::capi::kOpticalAllocation,
                                      korvanis::capi::copy_optical_records);
  });
}

extern "C" int32_t korvanis_radar_observations_from_array(const CRadarObservation* obs, size_t num,
                                                          CRadarObservation** out, size_t* out_num) {
  return korvanis::capi::guard("korvanis_radar_observations_from_array", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::copy_array(obs, num, out, out_num, korvanis::capi::kRadarAllocation,
                                      korvanis::capi::copy_radar_records);
  });
}

// `num` must be the count handed out with the array, because that many records have their texts
// freed before the array itself. With 0 and a non-NULL pointer nothing is released.
extern "C" void korvanis_observations_free(COpticalObservation* obs, size_t num) {
  korvanis::capi::free_optical_records(obs, num);
}

extern "C" void korvanis_radar_observations_free(CRadarObservation* obs, size_t num) {
  korvanis::capi::free_radar_records(obs, num);
}
