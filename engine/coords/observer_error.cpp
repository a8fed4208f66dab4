/*
 * Turns each alternative of the observer error into one readable message and holds the small code
 * lookups those messages rely on. `to_string` visits the held alternative, picks its branch by
 * type and fills the text with codes, epochs, frames and origins that are formatted first.
 * Observatory codes are raw bytes, so they pass a UTF-8 check before they enter a message. The
 * table of space observatories is searched through one function, which also supplies the name
 * shown when a mission kernel cannot serve an epoch. Nothing here keeps mutable state.
 */
#include "coords/observer_error.h"

#include <type_traits>

#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::coords {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(ObserverError);

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a reason is added. The return after it is reached only by a value outside the enumerators,
// and the message then shows an empty cause.
std::string_view reason_text(SpaceObserverReason reason) {
  switch (reason) {
    case SpaceObserverReason::NoSegment:
      return "no loaded SPK has any segment for this NAIF body — either the mission kernel was never loaded, or a "
             "body on the chain to the barycenter is absent";
    case SpaceObserverReason::NotCovered:
      return "a segment for this NAIF body exists but none covers the observation epoch (check the mission "
             "kernel's span, then the planetary ephemeris legs the barycentric chain walks through)";
    case SpaceObserverReason::ChebyshevNormalization:
      return "a segment covering the epoch was found but could not be evaluated: its Chebyshev record "
             "normalization fell outside [-1, 1]. The cause is not diagnosed here — it is either a malformed "
             "segment or a pelmondrie tolerance too tight for this kernel's layout. Report the kernel and this "
             "epoch rather than assuming either";
  }
  return "";
}

std::string code_text(std::string_view code) {
  return text::is_utf8(code) ? std::string(code) : std::string("???");
}

}  // namespace

// Copying stops at the shorter of the two lengths. "C51" fills all three bytes, "25" gives '2',
// '5', 0, and "C51x" loses its last character, so longer texts that share their first three bytes
// end up as the same code.
ObsCode obs_code_from_text(std::string_view code) {
  ObsCode out{};
  for (std::size_t i = 0; i < out.size() && i < code.size(); ++i) out[i] = static_cast<std::uint8_t>(code[i]);
  return out;
}

// The array has no terminator, so the view needs its explicit length. A zero byte left by a short
// text is part of that view.
std::string fmt_obs_code(const ObsCode& code) {
  return code_text(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
}

// All three bytes must match, so a zero-filled short code equals no entry of the table. The
// pointer refers to the constant table itself; it stays valid for the whole run and the caller
// must not free it.
const SpaceObservatory* space_observatory(const ObsCode& code) {
  const std::string_view c(reinterpret_cast<const char*>(code.data()), code.size());
  for (const SpaceObservatory& s : kSpaceObservatories) {
    if (c == s.code) return &s;
  }
  return nullptr;
}

// The fallback phrase keeps the sentence of a message readable when an error carries a code
// outside the table.
std::string_view space_observer_name(const ObsCode& code) {
  const SpaceObservatory* s = space_observatory(code);
  return s != nullptr ? s->name : "space-based observatory";
}

// The lambda names std::string as its return type because some branches yield literals and others
// strings, while std::visit needs one type for all alternatives. With `if constexpr` the untaken
// branches are discarded per type, which lets each branch use members that only its own
// alternative has.
std::string ObserverError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnknownObservatoryCode>) {
          return "unknown observatory code: " + code_text(e.code);
        } else if constexpr (std::is_same_v<T, NoFixedSite>) {
          return text::fill(
              "obs code {} ({}) has no fixed site: MPC publishes no planetodetic constants for it because the "
              "observer's position travels with each observation. Build it with Observer::from_geodetic from the "
              "longitude/latitude/altitude in the observation record (ADES carries them per observation) — there "
              "is no registry entry to look up and no defensible default",
              fmt_obs_code(e.code), e.name);
        } else if constexpr (std::is_same_v<T, BpcDoesNotCover>) {
          return "BPC does not cover epoch MJD TDB = " + text::plain(e.mjd_tdb);
        } else if constexpr (std::is_same_v<T, EarthOrientationCoverage>) {
          // `loaded` can be empty, so both kernel formatters receive the optional itself together
          // with the required span, and neither text relies on a window being there.
          return text::fill(
              "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = {}: {}. One of the three "
              "required Earth kernels is missing/truncated ({}); assemble the handle via "
              "EphemerisData::load_with_earth_kernels (or KernelPaths::load_ephemeris_for_tier), not a single-BPC "
              "load",
              text::plain(e.mjd_tdb),
              kernels::fmt_earth_orientation_coverage(e.loaded, e.required_start, e.required_end),
              kernels::fmt_missing_earth_kernel_roles(e.loaded, e.required_start, e.required_end));
        } else if constexpr (std::is_same_v<T, SpkTranslation>) {
          return "SPK translation error: " + e.message;
        } else if constexpr (std::is_same_v<T, RegistryNotLoaded>) {
          return "observatory code registry not loaded in EphemerisData";
        } else if constexpr (std::is_same_v<T, NoBPC>) {
          return "BPC (Earth orientation) data not loaded in EphemerisData — a site with a real geocentric offset "
                 "cannot be placed or accelerated without it (the diurnal term is ~85% of a ground station's "
                 "barycentric acceleration). Build the handle with `EphemerisData::load`, which loads "
                 "`earth_latest_high_prec.bpc` alongside the SPK, rather than `load_minimal`";
        } else if constexpr (std::is_same_v<T, SpaceObserverSpk>) {
          // The NAIF id is taken from the error, but the name is looked up again from the code, so
          // a change to the table also changes this message.
          return text::fill(
              "no usable SPK ephemeris for obs code {} ({}, NAIF id {}) at this epoch: {}. pelmondrie resolves a "
              "space-based observer only from a kernel the caller has already loaded and never fetches or "
              "substitutes one — load the mission's SPK (EphemerisData::load_spk, or SPKSet::load_file_filtered "
              "for a kernel that also bundles planetary segments) before constructing observers for this code",
              fmt_obs_code(e.code), space_observer_name(e.code), text::integer(e.naif_id), reason_text(e.reason));
        } else if constexpr (std::is_same_v<T, AmbiguousHorizon>) {
          // The closing words test only the outer radius, which relies on the error being raised
          // for distances outside the shell. With an outer radius of 6500 km, a distance of 7000
          // km reads "above the Kármán line" and one of 6000 km "below Earth's surface".
          return text::fill(
              "cannot decide whether obs code {} has a local horizon: it sits {} km from Earth's center, outside "
              "both the geocenter and the {}–{} km shell a site on Earth occupies, and the code is not a "
              "registered spacecraft. This is what a space-based observer under an unregistered code looks like "
              "({} km ≈ {} ); register the code in SPACECRAFT_OBSERVERS if it is a spacecraft, rather than having "
              "pelmondrie guess between a satellite and a ground station",
              fmt_obs_code(e.code), text::fixed(e.distance, 1), text::fixed(e.inner_radius, 1),
              text::fixed(e.outer_radius, 1), text::plain(e.distance),
              e.distance > e.outer_radius ? "above the Kármán line" : "below Earth's surface");
        } else if constexpr (std::is_same_v<T, FrameMismatch>) {
          return text::fill(
              "observer frame mismatch: this operation requires {} and the observer is in {}; transform it back "
              "before calling",
              fmt_frame_debug(e.required), fmt_frame_debug(e.actual));
        } else if constexpr (std::is_same_v<T, OriginMismatch>) {
          return text::fill(
              "observer origin mismatch: this operation requires a state relative to {} and the observer is "
              "relative to {}; transform it back before calling",
              fmt_origin_debug(e.required), fmt_origin_debug(e.actual));
        } else if constexpr (std::is_same_v<T, SpaceTelescopeAcceleration>) {
          return text::fill(
              "obs code {} names a space-based telescope, which has no ground-station acceleration: it is in free "
              "fall at its own position, not carried by Earth's rotation",
              fmt_obs_code(e.code));
        } else if constexpr (std::is_same_v<T, UnsupportedFrameTransition>) {
          return text::fill("unsupported observer frame transition: {} -> {} (only ICRF <-> EclipticJ2000 is "
                            "implemented)",
                            fmt_frame_debug(e.from), fmt_frame_debug(e.to));
        } else {
          // The last branch serves the one remaining alternative. A new alternative in `Kind`
          // without its own branch stops the build here instead of printing this text for it.
          static_assert(std::is_same_v<T, OriginNotSpkBody>);
          // The two figures belong together: 6378 km times the Earth's rate of 7.292e-5 rad/s
          // gives 0.465 km/s, the speed of a site on the equator.
          return text::fill(
              "cannot translate an observer state to origin {}: it is not an SPK body, and its SSB chain currently "
              "resolves to Earth's — translating would silently return a geocentric state, wrong by the site "
              "offset (~6378 km) and its diurnal velocity (~0.46 km/s)",
              fmt_origin_debug(e.origin));
        }
      },
      kind);
}

std::string fmt_observer_error(const ObserverError& error) { return error.to_string(); }

}  // namespace korvanis::coords
