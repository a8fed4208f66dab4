// The frozen force model that every propagation, ephemeris and orbit fit
// integrates under: the perturbing bodies of a tier with their GMs, sphere radii
// and harmonics models, shared references to the kernels that place them, the
// integration frame, and the per-orbit workspace template.
//
// Units: GM AU^3/day^2, distances AU, epochs MJD TDB. Integration frames are
// ICRF and EclipticJ2000 only; the builder refuses the others, and every other
// problem with the loaded data (a missing GM, gravity field or SPK pair, a
// perturber segment the state cache cannot hold), so that nothing the caller
// loaded can fault an evaluation later. A built system is immutable and read by
// many threads without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "coords/frame.h"
#include "coords/origin.h"
#include "forces/build_error.h"
#include "forces/perturber.h"
#include "forces/workspace.h"
#include "kernels/ephemeris_data.h"

namespace korvanis::forces {

// Which bodies perturb and which carry harmonics. Every tier has the Sun, the
// planets (the Earth with the Moon as its satellite) and the barycentres of
// Mars to Pluto; Standard and Full add the sixteen asteroids. Harmonics:
// Basic the Sun to degree 2; Standard the Sun 2, the Earth 4, Jupiter 2; Full
// the Sun 4, Mercury, Venus, the Earth, the Moon and Mars 10, Jupiter and
// Saturn 8, Uranus 4, Neptune 6. The C interface refuses Full.
enum class ForceModelTier : std::uint8_t { Approximate = 0, Basic = 1, Standard = 2, Full = 3 };

// "Approximate", "Basic", "Standard", "Full".
std::string_view force_model_tier_name(ForceModelTier tier);

struct GmListEntry {
  std::uint64_t state_slot = 0;
  double gm = 0.0;  // the node's tree GM
};

struct DynamicalSystem {
  PerturberNode root;                     // the Solar-System barycentre; never a source of force
  std::vector<PerturberNode> perturbers;  // top-level nodes in the order added
  std::shared_ptr<const kernels::SPKSet> spk;
  std::shared_ptr<const kernels::GmTable> gm_table;
  std::shared_ptr<const kernels::BpcSet> orientation;  // may be null
  double encounter_timescale_divisor = 1000.0;
  double sun_gm = 0.0;
  ForceEvalWorkspace workspace;  // initial state; each orbit works on a copy
  std::uint64_t slot_count = 0;
  std::array<GmListEntry, kMaxStateSlots> gm_list{};  // point-mass perturbers, the Sun first
  std::uint64_t gm_list_len = 0;
  bool relativistic = true;
  coords::Frame frame = coords::Frame::ICRF;
};

// A built system with what it was built from, for callers that cache systems.
struct BuiltSystemCore {
  DynamicalSystem system;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation;
  double encounter_timescale_divisor = 1000.0;
  std::uint64_t built_generation = 0;
  ForceModelTier tier = ForceModelTier::Standard;
  coords::Frame frame = coords::Frame::ICRF;
};

// Assembles the system of `tier` in `frame`. `gravity_fields` is the loaded
// fields by body code (the `Origin` tag); fields a model uses are kept, the
// others dropped. `orientation` (may be null) orients the Earth and the Moon.
std::expected<DynamicalSystem, BuildError> build_dynamical_system(
    std::shared_ptr<const kernels::SPKSet> spk, std::shared_ptr<const kernels::GmTable> gm, ForceModelTier tier,
    coords::Frame frame, kernels::EphemerisData::GravityMap gravity_fields,
    std::shared_ptr<const kernels::BpcSet> orientation);

// The system of `tier` in `frame` from everything `data` holds, with the
// divisor 1000.0 and the generation of `data`'s own parts (its snapshot
// generation, not the shared counter's value, which a load of a newer copy
// may already have raised).
std::expected<BuiltSystemCore, BuildError> build_dynamical_system_shared(const kernels::EphemerisData& data,
                                                                         ForceModelTier tier, coords::Frame frame);

// The zonal field used for a body whose harmonics are requested without a
// loaded field (Sun, Mars, Jupiter, Saturn, Uranus and Neptune barycentres), to
// `degree`; none for other bodies. Refused when the GM table lacks the body
// ("{Name} GM not found in TPC").
std::optional<std::expected<kernels::GravityField, BuildError>> builtin_zonal_field(const coords::Origin& body,
                                                                                    std::uint64_t degree,
                                                                                    const kernels::GmTable& gm);

// Spin axis (unit vector) of a fixed-pole body in ICRF or EclipticJ2000: the
// Sun, the Earth without orientation data, and the barycentres of Mars to
// Neptune; none for other bodies or frames.
std::optional<std::array<double, 3>> fixed_pole(const coords::Origin& body, coords::Frame frame);

}  // namespace korvanis::forces
