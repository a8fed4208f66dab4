/*
 * Answers where bodies and observatories are from the ephemeris of an engine context, and orders
 * epochs by TDB. Each query takes one snapshot and uses it for all its epochs, so the rows of a
 * result agree on their kernels. Body states come straight from transform_state_origin;
 * observatory states start as barycentric ICRF and pass through reexpress when another origin or
 * frame is asked for. The first error ends a query and is translated into a ContextError.
 */
#include "data/queries.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <type_traits>

#include "coords/coordinate.h"
#include "coords/origin_shift.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::data {

namespace {

using coords::Frame;
using coords::ObserverError;
using coords::Origin;
using coords::State6;

// An SPK failure is reported as unavailable data, the remaining kinds as an invalid argument; both
// keep the original text.
ContextError context_error_from_body_state_error(const coords::BodyStateError& error) {
  if (std::holds_alternative<coords::BodyStateError::Spk>(error.kind)) {
    return ContextError::DataUnavailable{error.to_string()};
  }
  return ContextError::invalid_argument(error.to_string());
}

// The barycentric ICRF state of an observer re-expressed about `origin` in `frame`.
std::expected<coords::ObserverState, ObserverError> reexpress(coords::ObserverState state, Frame frame,
                                                              const Origin& origin,
                                                              const kernels::SPKSet& spk) {
  // An observatory is not a body in the SPK kernels, so it cannot serve as the new origin.
  if (origin.is_observatory()) return std::unexpected(ObserverError{ObserverError::OriginNotSpkBody{origin}});

  State6 s{state.position[0], state.position[1], state.position[2],
           state.velocity[0], state.velocity[1], state.velocity[2]};
  // The state is brought to ICRF first because the origin shift below is added in that frame; the
  // requested frame is applied last.
  switch (state.frame) {
    case Frame::ICRF:
      break;
    case Frame::EclipticJ2000:
      s = coords::icrf_from_ecliptic(s);
      break;
    default:
      return std::unexpected(ObserverError{ObserverError::UnsupportedFrameTransition{state.frame, Frame::ICRF}});
  }

  // The shift adds old origin minus new origin, both looked up at the state's own epoch. Along one
  // axis, an observer 0.5 AU from an origin at 3 AU lies 0.5 + 3 - 1 = 2.5 AU from an origin at 1
  // AU.
  if (state.origin != origin) {
    const double m = state.epoch.mjd_tdb();
    const auto from = coords::spk_state_between(state.origin, spk, m);
    if (!from) return std::unexpected(ObserverError{ObserverError::SpkTranslation{from.error().to_string()}});
    const auto to = coords::spk_state_between(origin, spk, m);
    if (!to) return std::unexpected(ObserverError{ObserverError::SpkTranslation{to.error().to_string()}});
    for (int i = 0; i < 3; ++i) {
      s[i] += ((*from)[i] - (*to)[i]) / coords::kAuKm;
      // Kernel velocities are in km/s and the state's in AU per day, hence the extra factor: 1
      // km/s is about 0.000578 AU per day.
      s[i + 3] += ((*from)[i + 3] - (*to)[i + 3]) / coords::kAuKm * coords::kDaySeconds;
    }
  }

  switch (frame) {
    case Frame::ICRF:
      break;
    case Frame::EclipticJ2000:
      s = coords::ecliptic_from_icrf(s);
      break;
    default:
      return std::unexpected(ObserverError{ObserverError::UnsupportedFrameTransition{Frame::ICRF, frame}});
  }

  // Origin and frame are updated together with the numbers, since the labels must describe them;
  // the epoch stays as it was.
  state.position = {s[0], s[1], s[2]};
  state.velocity = {s[3], s[4], s[5]};
  state.origin = origin;
  state.frame = frame;
  return state;
}

}  // namespace

// Visits the variant by type. A kind not listed here falls into the last branch, so a newly added
// one compiles and is reported as an invalid argument until it is named above.
ContextError context_error_from_observer_error(const ObserverError& error) {
  using O = ObserverError;
  return std::visit(
      [&error](const auto& e) -> ContextError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, O::EarthOrientationCoverage>) {
          return ContextError::EarthOrientationCoverage{e.loaded, time::Epoch::tdb(e.mjd_tdb), e.required_start,
                                                        e.required_end};
        } else if constexpr (std::is_same_v<T, O::BpcDoesNotCover> || std::is_same_v<T, O::SpkTranslation> ||
                             std::is_same_v<T, O::RegistryNotLoaded> || std::is_same_v<T, O::NoBPC> ||
                             std::is_same_v<T, O::SpaceObserverSpk>) {
          return ContextError::DataUnavailable{error.to_string()};
        } else {
          return ContextError::invalid_argument(error.to_string());
        }
      },
      error.kind);
}

std::expected<orbits::Orbits, ContextError> context_get_states(const EngineContext& context, const Origin& target,
                                                               const Origin& center,
                                                               std::span<const time::Epoch> epochs, Frame frame) {
  // Checked before the loop, so bad ids are refused even when no epochs are given.
  if (auto checked = coords::check_origin_naif_ids(target, center, frame); !checked) {
    return std::unexpected(context_error_from_body_state_error(checked.error()));
  }
  const std::string label = coords::fmt_origin_debug(target);
  // Keep this local alive as long as spk is used, because that reference points into the snapshot.
  const auto snapshot = context.ephemeris();
  const kernels::SPKSet& spk = snapshot->spk();

  std::vector<coords::Coordinate> rows;
  rows.reserve(epochs.size());
  for (const time::Epoch& t : epochs) {
    auto state = coords::transform_state_origin(spk, target, center, t, frame);
    if (!state) return std::unexpected(context_error_from_body_state_error(state.error()));
    coords::Coordinate row;
    row.representation = coords::Representation::Cartesian;
    // The caller's epoch is stored as given, not converted to another time scale.
    row.t = t;
    row.origin = center;
    row.elements = state->state;
    row.frame = frame;
    rows.push_back(row);
  }
  std::vector<std::string> labels(rows.size(), label);
  auto table = orbits::Orbits::new_(std::move(labels), std::move(rows));
  // Labels and rows are built here with equal lengths, so a refusal is a program fault and not an
  // error for the caller.
  if (!table) fault("context_get_states: a table of Cartesian rows was refused: " + table.error().to_string());
  return std::move(*table);
}

std::expected<std::vector<coords::ObserverState>, ContextError> context_get_observers(
    const EngineContext& context, std::span<const std::string> codes, std::span<const time::Epoch> epochs,
    Frame frame, const Origin& origin) {
  std::vector<coords::ObserverState> out;
  // With no pairs to compute the result is empty, and neither frame nor origin is examined.
  if (codes.empty() || epochs.empty()) return out;
  const auto snapshot = context.ephemeris();
  const kernels::EphemerisData& data = *snapshot;
  const bool as_produced = frame == Frame::ICRF && origin == Origin::SolarSystemBarycenter;

  out.reserve(codes.size() * epochs.size());
  // The order is fixed: with 3 epochs, the state of code 1 at epoch 2 (both counted from 0) is at
  // index 1 * 3 + 2 = 5.
  for (const std::string& code : codes) {
    for (const time::Epoch& t : epochs) {
      auto state = coords::observatory_state_at(code, t, data);
      // A failed lookup skips the conversion, and the check below reports the error of either
      // step.
      if (state && !as_produced) state = reexpress(std::move(*state), frame, origin, data.spk());
      if (!state) return std::unexpected(context_error_from_observer_error(state.error()));
      out.push_back(std::move(*state));
    }
  }
  return out;
}

// All keys are computed before the vector is touched, so an error leaves the caller's order
// intact.
std::expected<void, ContextError> sort_epochs_by_tdb(std::vector<time::Epoch>& epochs) {
  std::vector<double> keys(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const time::Epoch& e = epochs[i];
    auto tdb = e.to_tdb();
    // A NaN key would break the strict ordering std::sort requires, so a non-finite value becomes
    // an error like a failed conversion.
    if (tdb && !std::isfinite(tdb->mjd)) {
      tdb = std::unexpected(time::TimeError{time::TimeErrorKind::NonFinite, text::plain(e.mjd)});
    }
    if (!tdb) {
      return std::unexpected(ContextError::invalid_argument(
          text::fill("epoch {} ({}) has no TDB value to order by: {}", text::integer(i), time::debug(e),
                     time::fmt_time_error(tdb.error()))));
    }
    keys[i] = tdb->mjd;
  }
  // Indices are sorted in place of the epochs, which keep their own time scale. Keys 5, 3, 5 give
  // the order 1, 0, 2: the equal keys stay in input order.
  std::vector<std::size_t> order(epochs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties broken by position: the order of a stable sort, without the
  // temporary buffer of std::stable_sort.
  std::sort(order.begin(), order.end(),
            [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); });
  std::vector<time::Epoch> sorted;
  sorted.reserve(epochs.size());
  for (const std::size_t i : order) sorted.push_back(epochs[i]);
  epochs = std::move(sorted);
  return {};
}

}  // namespace korvanis::data
