// Body and observatory positions for C hosts: the state and observer queries of
// an engine context, copied into library-allocated arrays.
#include <cmath>
#include <cstdint>
#include <expected>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capi/context_error_report.h"
#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "coords/frame.h"
#include "coords/origin.h"
#include "data/context.h"
#include "data/queries.h"
#include "korvanis.h"
#include "text/format.h"
#include "text/utf8.h"
#include "time/epoch.h"

namespace korvanis::capi {

namespace {

// The epochs as TDB instants; a non-finite one is refused, since no kernel can
// answer for it.
std::expected<std::vector<time::Epoch>, std::string> tdb_epochs(const double* mjd, std::size_t n) {
  // An epoch is checked just before its conversion, so the first non-finite value ends the loop
  // and its index goes into the message: for {60000.0, NaN} the error names epoch 1. With n == 0
  // the pointer is never read and the result is an empty vector.
  std::vector<time::Epoch> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(mjd[i])) {
      return std::unexpected(text::fill("epoch {} is not finite: {}", text::integer(i), text::plain(mjd[i])));
    }
    out.push_back(time::Epoch::tdb(mjd[i]));
  }
  return out;
}

// The frames a C record may name; the queries decide which they can produce.
std::optional<coords::Frame> c_frame(std::uint32_t code) {
  // The range test comes first so that only codes 0 to 3 reach the conversion; 4 and above give
  // nullopt, which both queries turn into the text of unknown_frame.
  if (code >= 4) return std::nullopt;
  return coords::frame_from_code(code);
}

std::string unknown_frame(std::uint32_t code) {
  return "Invalid argument: " + text::fill("unknown frame code: {}", text::integer(code));
}

// Room for `n` records from the C allocator; nullptr (and nothing to free) when n is 0.
template <class T>
T* allocate_records(std::size_t n, bool& failed) {
  // A null return has two meanings, and `failed` tells them apart: it stays false for n == 0 and
  // becomes true only when calloc could not deliver. Callers must test the flag, not the pointer.
  // The block has to come from malloc or calloc because the free exports below hand it to
  // std::free.
  failed = false;
  if (n == 0) return nullptr;
  T* p = static_cast<T*>(std::calloc(n, sizeof(T)));
  failed = p == nullptr;
  return p;
}

// What the library holds per code, per epoch and per observer state it returns.
constexpr std::size_t kCodeBytes = sizeof(std::string);
constexpr std::size_t kEpochBytes = sizeof(time::Epoch);
// Both the engine's state and the C record are counted, because the vector returned by the query
// is still alive while the records are filled from it.
constexpr std::size_t kObserverBytes = sizeof(coords::ObserverState) + sizeof(CObserverState);
constexpr std::size_t kStateBytes =
    sizeof(time::Epoch) + sizeof(coords::Coordinate) + sizeof(std::string) + sizeof(CState);

// Counts whose arrays cannot exist, refused before anything is allocated.
std::optional<std::string> oversized_observer_counts(std::size_t n_codes, std::size_t n_epochs) {
  // The division detects the overflow without performing the multiplication, and the test for zero
  // epochs keeps it from dividing by zero. With no epochs the product is 0 and cannot overflow.
  const bool product_overflows = n_epochs != 0 && n_codes > SIZE_MAX / n_epochs;
  // The order matters here: the product is computed in the last operand, which is reached only
  // after product_overflows was found false, so fits_in_memory never sees a wrapped value. The two
  // single counts are tested as well, since a huge n_codes with n_epochs == 0 has a product of 0
  // but would still need its vector of strings.
  if (fits_in_memory(n_codes, kCodeBytes) && fits_in_memory(n_epochs, kEpochBytes) && !product_overflows &&
      fits_in_memory(n_codes * n_epochs, kObserverBytes)) {
    return std::nullopt;
  }
  return text::fill("n_codes × n_epochs = {} × {} is too large: the observer states cannot be allocated",
                    text::integer(n_codes), text::integer(n_epochs));
}

// Validates the request, converts codes, epochs, frame and origin, runs the query and copies the
// states into one C array. Checks run in a fixed order and the first failure decides the error, so
// a bad epoch is reported before an unknown frame. `out` is written only at the end, and every
// refusal leaves it as the caller passed it.
std::int32_t get_observers(const KorvanisContext* ctx, const char* const* obs_codes, std::size_t n_codes,
                           const double* epochs_mjd_tdb, std::size_t n_epochs, std::uint32_t frame,
                           std::int32_t origin_naif_id, CObserverResult* out) {
  if (ctx == nullptr) return refuse("null context pointer");
  // A null array is accepted when its count is 0; the loops that read it then run zero times.
  if (obs_codes == nullptr && n_codes != 0) return refuse("null obs_codes pointer");
  if (epochs_mjd_tdb == nullptr && n_epochs != 0) return refuse("null epochs pointer");
  if (out == nullptr) return refuse("null result_out pointer");
  if (auto refused =
          ArrayCheck().array("obs_codes", obs_codes, n_codes).array("epochs_mjd_tdb", epochs_mjd_tdb, n_epochs).refusal()) {
    return refuse(*refused);
  }
  // This has to stand before the reserve calls below, which would otherwise be asked for the
  // unchecked counts.
  if (auto oversized = oversized_observer_counts(n_codes, n_epochs)) {
    return refuse(*oversized, KORVANIS_ALLOCATION_FAILED);
  }

  std::vector<std::string> codes;
  codes.reserve(n_codes);
  // Each pointer is tested before the string_view is built, because that constructor reads up to
  // the terminating zero. The text is then copied into an owned string, as the query takes a
  // vector of std::string.
  for (std::size_t i = 0; i < n_codes; ++i) {
    if (obs_codes[i] == nullptr) return refuse("null observatory code string");
    const std::string_view code(obs_codes[i]);
    if (auto valid = text::validate_utf8(code); !valid) {
      return refuse("invalid UTF-8 in observatory code: " + valid.error().to_string());
    }
    codes.emplace_back(code);
  }
  const auto epochs = tdb_epochs(epochs_mjd_tdb, n_epochs);
  if (!epochs) return refuse(epochs.error());
  const std::optional<coords::Frame> f = c_frame(frame);
  if (!f) return refuse(unknown_frame(frame));
  const std::optional<coords::Origin> origin = coords::origin_from_naif(origin_naif_id);
  if (!origin) {
    return refuse(text::fill("unknown NAIF id for observer origin: {}", text::integer(origin_naif_id)));
  }

  auto states = data::context_get_observers(engine_context(ctx), codes, *epochs, *f, *origin);
  if (!states) return report_context_error(states.error());

  // A C record names its origin by a NAIF id, which an observatory origin does not have. The whole
  // list is examined before the array is allocated, so this refusal has nothing to free and no
  // partly filled result can arise.
  for (const coords::ObserverState& s : *states) {
    if (s.origin.is_observatory()) {
      return refuse(text::fill(
          "observer {} came back on an origin with no NAIF id (an MPC site code), which cannot be marshaled",
          coords::fmt_obs_code(s.code)));
    }
  }
  bool failed = false;
  // No states is a success: records is then nullptr with `failed` false, and the caller receives a
  // null array with count 0.
  CObserverState* records = allocate_records<CObserverState>(states->size(), failed);
  if (failed) return refuse("allocation failed for observers array", KORVANIS_ALLOCATION_FAILED);
  for (std::size_t i = 0; i < states->size(); ++i) {
    const coords::ObserverState& s = (*states)[i];
    CObserverState& r = records[i];
    // The code is copied as exactly three bytes without a terminator, so the fourth byte is set by
    // hand to make the field a C string.
    std::memcpy(r.obs_code, s.code.data(), 3);
    r.obs_code[3] = '\0';
    r.epoch_mjd_tdb = s.epoch.mjd_tdb();
    // One loop fills both halves of the state: k = 1 writes position[1] to state[1] and
    // velocity[1] to state[4].
    for (int k = 0; k < 3; ++k) {
      r.state[k] = s.position[k];
      r.state[k + 3] = s.velocity[k];
    }
    // -1 stands for a state without a night date.
    r.observing_night = s.night_date ? static_cast<std::int32_t>(*s.night_date) : -1;
    r.frame = coords::frame_code(s.frame);
    r.origin_naif_id = s.origin.naif_id();
  }
  out->observers = records;
  out->count = states->size();
  return KORVANIS_OK;
}

// Follows the same pattern as get_observers, but resolves target, center and frame before it
// converts the epochs, so an unknown id is reported ahead of a non-finite epoch. `out` is written
// only after all rows are copied.
std::int32_t get_states(const KorvanisContext* ctx, std::int32_t target_naif_id, std::int32_t center_naif_id,
                        const double* epochs_mjd_tdb, std::size_t n_epochs, std::uint32_t frame, CStateResult* out) {
  if (ctx == nullptr) return refuse("null context pointer");
  if (epochs_mjd_tdb == nullptr && n_epochs != 0) return refuse("null epochs pointer");
  if (out == nullptr) return refuse("null result_out pointer");
  if (auto refused = array_refusal("epochs_mjd_tdb", epochs_mjd_tdb, n_epochs)) return refuse(*refused);
  // Tested before tdb_epochs reserves its vector. The size per epoch covers the engine's row and
  // the C record together, since both exist during the copy.
  if (!fits_in_memory(n_epochs, kStateBytes)) {
    return refuse(text::fill("n_epochs = {} is too large: the states cannot be allocated", text::integer(n_epochs)),
                  KORVANIS_ALLOCATION_FAILED);
  }

  const std::optional<coords::Origin> target = coords::origin_from_naif(target_naif_id);
  if (!target) return refuse(text::fill("unknown target NAIF id: {}", text::integer(target_naif_id)));
  const std::optional<coords::Origin> center = coords::origin_from_naif(center_naif_id);
  if (!center) return refuse(text::fill("unknown center NAIF id: {}", text::integer(center_naif_id)));
  const std::optional<coords::Frame> f = c_frame(frame);
  if (!f) return refuse(unknown_frame(frame));

  const auto epochs = tdb_epochs(epochs_mjd_tdb, n_epochs);
  if (!epochs) return refuse(epochs.error());
  auto table = data::context_get_states(engine_context(ctx), *target, *center, *epochs, *f);
  if (!table) return refuse(data::fmt_context_error(table.error()), KORVANIS_OPERATION_FAILED);

  const auto rows = table->coordinates();
  bool failed = false;
  CState* records = allocate_records<CState>(rows.size(), failed);
  if (failed) return refuse("allocation failed for states array", KORVANIS_ALLOCATION_FAILED);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    CState& r = records[i];
    r.epoch_mjd_tdb = rows[i].t.mjd_tdb();
    for (int k = 0; k < 6; ++k) r.state[k] = rows[i].elements[k];
    // Frame and center are the caller's own codes, already validated above, whereas get_observers
    // reads both back from each returned state.
    r.frame = frame;
    r.center_naif_id = center_naif_id;
  }
  out->states = records;
  out->count = rows.size();
  return KORVANIS_OK;
}

}  // namespace

}  // namespace korvanis::capi

// An exception must not cross into a C caller, so the body runs inside two wrappers: the inner one
// carries the status and text for a failed allocation, the outer one KORVANIS_PANIC.
extern "C" int32_t korvanis_get_observers(const KorvanisContext* ctx, const char* const* obs_codes, size_t n_codes,
                                          const double* epochs_mjd_tdb, size_t n_epochs, uint32_t frame,
                                          int32_t origin_naif_id, CObserverResult* out) {
  return korvanis::capi::guard("korvanis_get_observers", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::on_allocation_failure(
        KORVANIS_ALLOCATION_FAILED, "allocation failed for observers array", [&] {
          return korvanis::capi::get_observers(ctx, obs_codes, n_codes, epochs_mjd_tdb, n_epochs, frame,
                                               origin_naif_id, out);
        });
  });
}

extern "C" int32_t korvanis_get_states(const KorvanisContext* ctx, int32_t target_naif_id, int32_t center_naif_id,
                                       const double* epochs_mjd_tdb, size_t n_epochs, uint32_t frame,
                                       CStateResult* out) {
  return korvanis::capi::guard("korvanis_get_states", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::on_allocation_failure(KORVANIS_ALLOCATION_FAILED, "allocation failed for states array", [&] {
      return korvanis::capi::get_states(ctx, target_naif_id, center_naif_id, epochs_mjd_tdb, n_epochs, frame, out);
    });
  });
}

// Frees the array but not the record, which belongs to the caller. The array is released only when
// count is not 0, so the caller must hand back the count it was given. Clearing both fields makes
// a second call on the same record harmless.
extern "C" void korvanis_observer_result_free(CObserverResult* result) {
  if (result == nullptr) return;
  if (result->observers != nullptr && result->count != 0) std::free(result->observers);
  result->observers = nullptr;
  result->count = 0;
}

// Works under the same rules as korvanis_observer_result_free: null is accepted, count must be
// unchanged, and the cleared fields turn a repeated call into a no-op.
extern "C" void korvanis_state_result_free(CStateResult* result) {
  if (result == nullptr) return;
  if (result->states != nullptr && result->count != 0) std::free(result->states);
  result->states = nullptr;
  result->count = 0;
}
