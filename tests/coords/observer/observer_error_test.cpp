// Every observer error text.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "coords/observer_error.h"

namespace korvanis::coords {
namespace {

using E = ObserverError;

// The byte 0xff cannot occur in valid UTF-8, so this code has no readable form although its other
// two bytes are the digits 5 and 0.
const ObsCode kBadCode{0x35, 0xff, 0x30};

// Pairs one or more instances of an error kind with the complete message expected for it and
// compares whole strings, so a changed word, space or digit fails. Kinds whose wording depends on
// their data appear several times, once for each branch exercised.
TEST(ObserverError, Texts) {
  // Shared ending of the four SpaceObserverSpk rows. It opens with the full stop that closes the
  // reason clause, so the reason texts in the table end without one.
  const std::string space_tail =
      ". pelmondrie resolves a space-based observer only from a kernel the caller has already loaded and never "
      "fetches or substitutes one — load the mission's SPK (EphemerisData::load_spk, or SPKSet::load_file_filtered "
      "for a kernel that also bundles planetary segments) before constructing observers for this code";
  // Shared ending of the two AmbiguousHorizon rows. It closes the parenthesis opened before the
  // distance, and the blank in front of that parenthesis is part of the expected text.
  const std::string horizon_tail =
      " ); register the code in SPACECRAFT_OBSERVERS if it is a spacecraft, rather than having pelmondrie guess "
      "between a satellite and a ground station";
  // Number formats differ within a message. A single epoch prints in shortest form (30000.5),
  // window bounds with three decimals (37000.000). The distance 7000.25 appears first with one
  // decimal as 7000.2, the tie going to the even digit, and then in full; 6390.0 appears as 6390.0
  // and as 6390. In the coverage row the loaded window starts early enough, 37000 against 37696,
  // but ends at 60000 instead of 97200, which is why the long-term predict kernel is named. Code
  // 500 with id -48 yields the generic "space-based observatory" where the other rows show a
  // mission name.
  const std::pair<ObserverError::Kind, std::string> cases[] = {
      {E::UnknownObservatoryCode{"X1"}, "unknown observatory code: X1"},
      {E::UnknownObservatoryCode{"\xff"}, "unknown observatory code: ???"},
      {E::NoFixedSite{"Non-geocentric Occultation Observation", obs_code_from_text("275")},
       "obs code 275 (Non-geocentric Occultation Observation) has no fixed site: MPC publishes no planetodetic "
       "constants for it because the observer's position travels with each observation. Build it with "
       "Observer::from_geodetic from the longitude/latitude/altitude in the observation record (ADES carries them "
       "per observation) — there is no registry entry to look up and no defensible default"},
      {E::BpcDoesNotCover{60000.125}, "BPC does not cover epoch MJD TDB = 60000.125"},
      {E::EarthOrientationCoverage{30000.5, kernels::MjdWindow{37000.0, 60000.0}, 37696.0, 97200.0},
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 30000.5: loaded MJD TDB "
       "[37000.000, 60000.000], required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels "
       "is missing/truncated (likely missing: long-term predict (earth_*_predict.bpc)); assemble the handle via "
       "EphemerisData::load_with_earth_kernels (or KernelPaths::load_ephemeris_for_tier), not a single-BPC load"},
      {E::SpkTranslation{"inner text"}, "SPK translation error: inner text"},
      {E::RegistryNotLoaded{}, "observatory code registry not loaded in EphemerisData"},
      {E::NoBPC{},
       "BPC (Earth orientation) data not loaded in EphemerisData — a site with a real geocentric offset cannot be "
       "placed or accelerated without it (the diurnal term is ~85% of a ground station's barycentric "
       "acceleration). Build the handle with `EphemerisData::load`, which loads `earth_latest_high_prec.bpc` "
       "alongside the SPK, rather than `load_minimal`"},
      {E::SpaceObserverSpk{-163, obs_code_from_text("C51"), SpaceObserverReason::NotCovered},
       "no usable SPK ephemeris for obs code C51 (WISE, NAIF id -163) at this epoch: a segment for this NAIF body "
       "exists but none covers the observation epoch (check the mission kernel's span, then the planetary "
       "ephemeris legs the barycentric chain walks through)" + space_tail},
      {E::SpaceObserverSpk{-170, obs_code_from_text("274"), SpaceObserverReason::NoSegment},
       "no usable SPK ephemeris for obs code 274 (JWST, NAIF id -170) at this epoch: no loaded SPK has any segment "
       "for this NAIF body — either the mission kernel was never loaded, or a body on the chain to the barycenter "
       "is absent" + space_tail},
      {E::SpaceObserverSpk{-123, obs_code_from_text("258"), SpaceObserverReason::ChebyshevNormalization},
       "no usable SPK ephemeris for obs code 258 (Gaia, NAIF id -123) at this epoch: a segment covering the epoch "
       "was found but could not be evaluated: its Chebyshev record normalization fell outside [-1, 1]. The cause "
       "is not diagnosed here — it is either a malformed segment or a pelmondrie tolerance too tight for this "
       "kernel's layout. Report the kernel and this epoch rather than assuming either" + space_tail},
      {E::SpaceObserverSpk{-48, obs_code_from_text("500"), SpaceObserverReason::NoSegment},
       "no usable SPK ephemeris for obs code 500 (space-based observatory, NAIF id -48) at this epoch: no loaded "
       "SPK has any segment for this NAIF body — either the mission kernel was never loaded, or a body on the "
       "chain to the barycenter is absent" + space_tail},
      {E::AmbiguousHorizon{obs_code_from_text("Z99"), 6356.0, 6390.0, 7000.25},
       "cannot decide whether obs code Z99 has a local horizon: it sits 7000.2 km from Earth's center, outside both "
       "the geocenter and the 6356.0–6390.0 km shell a site on Earth occupies, and the code is not a registered "
       "spacecraft. This is what a space-based observer under an unregistered code looks like (7000.25 km ≈ above "
       "the Kármán line" + horizon_tail},
      {E::AmbiguousHorizon{obs_code_from_text("Z99"), 6356.0, 6390.0, 6390.0},
       "cannot decide whether obs code Z99 has a local horizon: it sits 6390.0 km from Earth's center, outside both "
       "the geocenter and the 6356.0–6390.0 km shell a site on Earth occupies, and the code is not a registered "
       "spacecraft. This is what a space-based observer under an unregistered code looks like (6390 km ≈ below "
       "Earth's surface" + horizon_tail},
      {E::FrameMismatch{Frame::ICRF, Frame::EclipticJ2000},
       "observer frame mismatch: this operation requires ICRF and the observer is in EclipticJ2000; transform it "
       "back before calling"},
      {E::OriginMismatch{Origin::SolarSystemBarycenter, Origin::observatory("703")},
       "observer origin mismatch: this operation requires a state relative to SolarSystemBarycenter and the "
       "observer is relative to Observatory([55, 48, 51]); transform it back before calling"},
      {E::SpaceTelescopeAcceleration{obs_code_from_text("250")},
       "obs code 250 names a space-based telescope, which has no ground-station acceleration: it is in free fall "
       "at its own position, not carried by Earth's rotation"},
      {E::SpaceTelescopeAcceleration{kBadCode},
       "obs code ??? names a space-based telescope, which has no ground-station acceleration: it is in free fall "
       "at its own position, not carried by Earth's rotation"},
      {E::UnsupportedFrameTransition{Frame::ITRF93, Frame::Galactic},
       "unsupported observer frame transition: ITRF93 -> Galactic (only ICRF <-> EclipticJ2000 is implemented)"},
      {E::OriginNotSpkBody{Origin::observatory("F51")},
       "cannot translate an observer state to origin Observatory([70, 53, 49]): it is not an SPK body, and its SSB "
       "chain currently resolves to Earth's — translating would silently return a geocentric state, wrong by the "
       "site offset (~6378 km) and its diurnal velocity (~0.46 km/s)"},
  };
  for (const auto& [kind, text] : cases) {
    // Wraps the bare kind, because both ways of getting the text take an ObserverError.
    const ObserverError error(kind);
    EXPECT_EQ(error.to_string(), text);
    // The free function and the member must agree, so callers may use either one.
    EXPECT_EQ(fmt_observer_error(error), text);
  }
}

// An unreadable code must not break a message or put raw bytes into it. The check is made on the
// formatter alone and then on three kinds of error that embed a code.
TEST(ObserverError, InvalidCodesShowAsQuestionMarks) {
  EXPECT_EQ(fmt_obs_code(kBadCode), "???");
  EXPECT_EQ(fmt_obs_code(obs_code_from_text("703")), "703");
  // Searching backwards from position 0 can match only at the very start, so the result 0 means
  // the message begins with this text.
  EXPECT_EQ(ObserverError(E::NoFixedSite{"Roving Observer", kBadCode}).to_string().rfind("obs code ??? (Roving", 0),
            0u);
  // Neither this id nor this code leads to a mission name, so the generic description appears next
  // to the question marks. Only this fragment is searched for, as the table above already covers
  // the full wording.
  EXPECT_NE(ObserverError(E::SpaceObserverSpk{-1, kBadCode, SpaceObserverReason::NoSegment})
                .to_string()
                .find("obs code ??? (space-based observatory, NAIF id -1)"),
            std::string::npos);
  // The numbers are the shell's lower bound, its upper bound and the distance, in that order. A
  // distance of 3 lies outside the shell from 1 to 2, which keeps the case consistent with its
  // message.
  EXPECT_NE(ObserverError(E::AmbiguousHorizon{kBadCode, 1, 2, 3}).to_string().find("obs code ??? has"),
            std::string::npos);
}

}  // namespace
}  // namespace korvanis::coords
