// Coordinate transforms for C hosts. States cross in degrees; the engine
// converts at its edges.
#include <algorithm>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "data/coordinate_record.h"
#include "coords/transform.h"
#include "data/context.h"
#include "korvanis.h"
#include "text/format.h"

namespace korvanis::capi {

namespace {

// `read_state` and `write_state` copy whole records between these two types as raw bytes. The
// assertion compares sizes only, so a change to the order or type of a member in one struct must
// be made in the other as well.
static_assert(sizeof(::CoordinateState) == sizeof(data::CoordinateState));

// The decoded form of the three codes a host passes. `target_or_report` builds it only when all
// three are known, so its users need no further check.
struct Target {
  coords::Representation representation;
  coords::Frame frame;
  coords::Origin origin;
};

// The three target codes in order; the first refusal is stored.
std::optional<Target> target_or_report(std::int32_t representation, std::int32_t frame, std::int32_t origin) {
  const auto r = coords::representation_from_code(representation);
  if (!r) {
    set_last_error(text::fill("Invalid argument: unknown representation code: {}", text::integer(representation)));
    return std::nullopt;
  }
  const auto f = coords::frame_from_code(frame);
  if (!f) {
    set_last_error(text::fill("Invalid argument: unknown frame code: {}", text::integer(frame)));
    return std::nullopt;
  }
  // The origin is given as a NAIF id, unlike the representation and frame, which use codes of
  // their own; the message differs accordingly.
  const auto o = coords::origin_from_naif(origin);
  if (!o) {
    set_last_error(text::fill("unknown NAIF id: {}", text::integer(origin)));
    return std::nullopt;
  }
  return Target{*r, *f, *o};
}

// The record's state in degrees, with its covariance and A1-A3 cross block
// when flagged.
std::expected<coords::Coordinate, std::string> read_state(const ::CoordinateState& record) {
  data::CoordinateState bytes;
  // The public and the engine record are unrelated types, so the bytes are copied into a real
  // object of the second type instead of being read through a cast pointer.
  std::memcpy(&bytes, &record, sizeof bytes);
  auto c = data::frame_origin_from_c_orbit(bytes);
  if (!c) return std::unexpected(data::fmt_context_error(c.error()));
  // The cross block is read only when its flag is set; with a zero flag the array's content is
  // ignored. Its 18 values are six state elements times the three parameters A1-A3, and they are
  // copied in the order the record holds them.
  if (bytes.has_non_grav_cross != 0) {
    coords::ExtendedCovariance extended;
    std::copy_n(bytes.non_grav_cross, 18, extended.cross.begin());
    c->extended_covariance = extended;
  }
  // `c` has another error type than the return value, so the coordinate is unwrapped, and moved to
  // spare a copy.
  return std::move(*c);
}

// The way back from `read_state`: the engine builds its own record first, and the bytes then go
// into the public type. An error comes back as text, so that each caller can add its own context,
// such as the batch index.
std::expected<::CoordinateState, std::string> write_state(const coords::Coordinate& c) {
  auto r = data::marshal_coordinate_record(c);
  if (!r) return std::unexpected(data::fmt_context_error(r.error()));
  ::CoordinateState out;
  std::memcpy(&out, &*r, sizeof out);
  return out;
}

// Wraps the error as a context error, so transform failures go through the same formatter as
// record failures.
std::string transform_failure(coords::TransformError error) {
  return data::fmt_context_error(data::ContextError::Transform{std::move(error)});
}

// The index is zero-based and refers to the caller's `states` array, so a host can find the
// offending record directly.
std::string element_failure(std::size_t index, const std::string& text) {
  return text::fill("batch element {} failed to transform: {}", text::integer(index), text);
}

// The batch succeeds or fails as a whole: one bad element ends the call, and `out` stays
// untouched. The work runs in three passes, reading all records, transforming them together and
// writing all records, with the k-th entry belonging to the same input throughout.
int32_t transform_batch(const KorvanisContext* context, const ::CoordinateState* states, std::size_t n,
                        int32_t representation, int32_t frame, int32_t origin, ::CoordinateState* out) {
  if (context == nullptr) {
    set_last_error("null context pointer");
    return KORVANIS_INVALID_ARGUMENT;
  }
  // Comes before the array and code checks, so an empty batch succeeds even with null arrays or
  // unknown codes. The context must still be non-null.
  if (n == 0) return KORVANIS_OK;
  if (states == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return KORVANIS_INVALID_ARGUMENT;
  }
  // The call holds every state twice in the engine's form and once as a record.
  if (!fits_in_memory(n, 2 * sizeof(coords::Coordinate) + sizeof(::CoordinateState))) {
    set_last_error(text::fill("n = {} states cannot be held in memory", text::integer(n)));
    return KORVANIS_INVALID_ARGUMENT;
  }
  // Decoded once ahead of the loop, so a bad code is reported before any record is read.
  const auto target = target_or_report(representation, frame, origin);
  if (!target) return KORVANIS_INVALID_ARGUMENT;

  std::vector<coords::Coordinate> inputs;
  inputs.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // A record that cannot be read gives the operation-failed status here, whereas
    // `transform_single` answers the same case with invalid argument. Hosts can see the
    // difference, so keep it when sharing code between the two.
    auto c = read_state(states[k]);
    if (!c) {
      set_last_error(element_failure(k, c.error()));
      return KORVANIS_OPERATION_FAILED;
    }
    inputs.push_back(std::move(*c));
  }

  // Both `gm()` and `spk()` are taken from this one ephemeris object, so the constants and the
  // position data used in a call belong together.
  const auto ephemeris = engine_context(context).ephemeris();
  auto results = coords::transform_coordinates_batch(ephemeris->gm(), ephemeris->spk(), inputs, target->representation,
                                                     target->frame, target->origin);
  if (!results) {
    set_last_error(transform_failure(std::move(results.error())));
    return KORVANIS_OPERATION_FAILED;
  }
  // The loop below indexes `*results` up to `n`, so a shorter answer would be read past its end,
  // and a longer one would no longer match the inputs row by row.
  if (results->size() != n) {
    set_last_error(text::fill(
        "batch transform returned {} state(s) for {} input(s) — the row correspondence the caller's array depends "
        "on is broken",
        text::integer(results->size()), text::integer(n)));
    return KORVANIS_OPERATION_FAILED;
  }
  // Nothing reaches `out` until every record is written.
  std::vector<::CoordinateState> records(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Writing can fail for a single element too, and the message then carries that element's
    // index.
    auto r = write_state((*results)[k]);
    if (!r) {
      set_last_error(element_failure(k, r.error()));
      return KORVANIS_OPERATION_FAILED;
    }
    records[k] = *r;
  }
  // By now every input has been read and every output record is complete. `states` is no longer
  // needed, so `out` may be the same array for a transform in place.
  std::copy(records.begin(), records.end(), out);
  return KORVANIS_OK;
}

// The counterpart of `transform_batch` for one state, with finer statuses: an unreadable record or
// a state the transform refuses is an invalid argument, and other failures after the checks are
// failed operations. `*out` is assigned last, so it keeps its old value on failure.
int32_t transform_single(const KorvanisContext* context, const ::CoordinateState* state, int32_t representation,
                         int32_t frame, int32_t origin, ::CoordinateState* out) {
  if (context == nullptr || state == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return KORVANIS_INVALID_ARGUMENT;
  }
  const auto target = target_or_report(representation, frame, origin);
  if (!target) return KORVANIS_INVALID_ARGUMENT;
  auto input = read_state(*state);
  if (!input) {
    set_last_error(input.error());
    return KORVANIS_INVALID_ARGUMENT;
  }
  const auto ephemeris = engine_context(context).ephemeris();
  auto result = coords::transform_coordinate_single(ephemeris->gm(), ephemeris->spk(), *input, target->representation,
                                                    target->frame, target->origin);
  if (!result) {
    // A state the transform cannot take or give is refused like a bad record.
    const bool refused = std::holds_alternative<coords::TransformError::InvalidState>(result.error().kind);
    // Moves the error away, which is why `refused` is worked out beforehand; reading the variant
    // after this line would look at a moved-from object.
    set_last_error(transform_failure(std::move(result.error())));
    return refused ? KORVANIS_INVALID_ARGUMENT : KORVANIS_OPERATION_FAILED;
  }
  auto record = write_state(*result);
  if (!record) {
    set_last_error(record.error());
    return KORVANIS_OPERATION_FAILED;
  }
  *out = *record;
  return KORVANIS_OK;
}

}  // namespace

}  // namespace korvanis::capi

extern "C" {

int32_t korvanis_transform_coordinates(const KorvanisContext* context, const CoordinateState* states, size_t n,
                                       int32_t representation, int32_t frame, int32_t origin, CoordinateState* out) {
  // Two layers wrap the batch: the inner one gives running out of memory its own status, and the
  // outer one also covers the building of the inner message. That text is built before the batch
  // starts, on successful calls as well.
  return korvanis::capi::guard("korvanis_transform_coordinates", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::on_allocation_failure(
        KORVANIS_ALLOCATION_FAILED, korvanis::text::fill("out of memory for n = {} states", korvanis::text::integer(n)),
        [&] { return korvanis::capi::transform_batch(context, states, n, representation, frame, origin, out); });
  });
}

int32_t korvanis_transform_coordinates_single(const KorvanisContext* context, const CoordinateState* state,
                                              int32_t representation, int32_t frame, int32_t origin,
                                              CoordinateState* out) {
  // One state needs no array sized by the caller, so there is no separate allocation status here
  // as in the batch export.
  return korvanis::capi::guard("korvanis_transform_coordinates_single", int32_t{KORVANIS_PANIC}, [&] {
    return korvanis::capi::transform_single(context, state, representation, frame, origin, out);
  });
}

}  // extern "C"
