// The photometric pass on the sample data (DE405): which magnitudes it takes,
// that the geometry reaches the fit in the fit's units, and that its two
// outputs change only on success. Magnitudes are made from the closed HG form
// on the geometry of an ephemeris of the same orbit.
#include "od/photometric_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ephemerides/ephemeris_fixtures.h"
#include "observations/photometry_settings.h"

namespace korvanis::od {
namespace {

using ephemerides::ObserverRequest;
using observations::PhotometryModelChoice;
using observations::PhotometrySettings;

// The magnitudes carry no noise, so a correct fit has to give this value back to within rounding,
// which is why the tests can ask for 1e-8.
constexpr double kTrueH = 15.2;
// The H-only fit is not told this slope. The pass reports exactly 0.15 for it, so the magnitudes
// have to be made with the same number or H would come out shifted.
constexpr double kTrueG = 0.15;
constexpr int kObservations = 10;

// Distances are in au and the phase angle is in radians, as std::tan takes it. At zero phase t is
// 0 and phi is 1, so with r * delta = 1 the result is H itself, 15.2. A larger angle lowers phi
// below 1, and the subtracted logarithm then makes the object fainter.
double hg_magnitude(double r, double delta, double alpha) {
  const double t = std::tan(alpha / 2.0);
  const double phi =
      (1.0 - kTrueG) * std::exp(-3.332 * std::pow(t, 0.631)) + kTrueG * std::exp(-1.862 * std::pow(t, 1.218));
  return kTrueH + 5.0 * std::log10(r * delta) - 2.5 * std::log10(phi);
}

// A main-belt object seen from "568" every third day, every observation with
// an exact V magnitude, all kept by the astrometric fit.
struct Determination {
  orbits::Orbits orbit = propagation::testing::table({"A"}, {propagation::testing::main_belt()});
  std::vector<observations::WorkingObservation> observations;
  std::vector<ObserverRequest> observers;
  // Parallel to observations and observers: index k means the same observation in all three. Tests
  // break this on purpose by popping one of them.
  std::vector<FitObservation> rows;
  std::optional<fit::PhotometryFit> slot;

  Determination() {
    for (int k = 0; k < kObservations; ++k) {
      observers.push_back(ephemerides::testing::request("568", time::Epoch::tdb(propagation::testing::kT0 + 3.0 * k)));
    }
    ephemerides::EphemerisConfig geometry;
    // The distances and phase angles dereferenced below are optional columns, and this setting
    // asks for them.
    geometry.compute_diagnostics = true;
    const ephemerides::EphemerisResult e = ephemerides::testing::run(orbit, observers, geometry);
    for (int k = 0; k < kObservations; ++k) {
      observations::WorkingObservation o;
      o.stn = "568";
      o.epoch = observers[k].epoch();
      o.obs_id = "obs" + std::to_string(k);
      o.photometry = observations::ObservationPhotometry{
          hg_magnitude(*e.rows.heliocentric_distances[k], *e.rows.observer_distances[k], *e.rows.phase_angles[k]),
          "V", 0.1, std::nullopt};
      observations.push_back(o);
      FitObservation row;
      row.obs_id = o.obs_id;
      row.selected = true;
      rows.push_back(row);
    }
  }

  // Runs the pass on this object's own orbit and slot, so a test reads both outputs from the
  // members afterwards.
  std::expected<void, fit::DetermineError> pass(const ODConfig& config,
                                                const std::optional<orbits::PhotometricParams>& prior = {}) {
    return photometric_fit(PhotometricPassState{rows, orbit, slot}, prior, observations, observers,
                           ephemerides::testing::data(), config);
  }
};

// Sets the photometry block that a default ODConfig lacks; its presence is what turns the pass on.
ODConfig with_photometry(PhotometryModelChoice model, bool include_rejected = false) {
  ODConfig c;
  auto s = std::make_shared<PhotometrySettings>();
  s->model = model;
  s->include_rejected = include_rejected;
  c.photometry = s;
  return c;
}

// H 9.0 and slope 0.3 are far from the true 15.2 and 0.15, so an overwritten value cannot pass for
// an untouched one.
const orbits::PhotometricParams kEarlier{std::nullopt, 9.0, 0.3, 0.0, orbits::PhotometricModel::HG};

TEST(PhotometricPass, WithoutAPhotometryBlockNothingChanges) {
  Determination d;
  d.orbit.photometry()[0] = kEarlier;
  d.observations.pop_back();  // not even the alignment is looked at
  ASSERT_TRUE(d.pass(ODConfig{}).has_value());
  EXPECT_EQ(d.orbit.photometry()[0], kEarlier);
  EXPECT_FALSE(d.slot.has_value());
}

TEST(PhotometricPass, RecoversHAndReplacesTheOrbitPhotometry) {
  Determination d;
  d.orbit.photometry()[0] = kEarlier;
  d.observations[4].photometry.reset();  // kept, without a magnitude
  d.rows[7].selected = false;            // rejected, with a wild magnitude
  // Were this magnitude taken, it would either pull H away or show up as a clipped one. The zero
  // count of photometric rejections below proves it never entered the fit.
  d.observations[7].photometry->mag += 8.0;
  auto done = d.pass(with_photometry(PhotometryModelChoice::HOnly));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  ASSERT_TRUE(d.slot.has_value());
  const fit::PhotometryFit& f = *d.slot;
  EXPECT_NEAR(f.h, kTrueH, 1e-8);
  // Ten observations less the one without a magnitude and the one rejected by astrometry.
  EXPECT_EQ(f.n_mags_used, 8u);
  EXPECT_EQ(f.n_obs_without_mags, 1u);
  EXPECT_EQ(f.n_mags_from_astrometric_rejected, 0u);
  EXPECT_EQ(f.n_mags_rejected_photometric, 0u);
  // In radians, a value above 1 would mean a phase over 57 degrees, out of reach for a main-belt
  // object seen from the Earth.
  EXPECT_GT(f.alpha_min_deg, 1.0);  // degrees, not radians
  const orbits::PhotometricParams& p = *d.orbit.photometry()[0];
  // Exact equality, since the orbit and the slot must report the same solution.
  EXPECT_EQ(p.h, f.h);
  EXPECT_EQ(p.slope1, kTrueG);
  EXPECT_EQ(p.model, orbits::PhotometricModel::HG);
  ASSERT_TRUE(p.covariance.has_value());
  EXPECT_EQ(*p.covariance, f.covariance);

  // With the rejected observations included, the wild magnitude enters and
  // is clipped.
  Determination all;
  all.observations[4].photometry.reset();
  all.rows[4].selected = false;
  all.rows[7].selected = false;
  all.observations[7].photometry->mag += 8.0;
  ASSERT_TRUE(all.pass(with_photometry(PhotometryModelChoice::HOnly, true)).has_value());
  EXPECT_EQ(all.slot->n_obs_without_mags, 1u);
  // Rows 4 and 7 are both rejected, but row 4 has no magnitude to count. Row 7 counts here even
  // though it is clipped afterwards.
  EXPECT_EQ(all.slot->n_mags_from_astrometric_rejected, 1u);
  EXPECT_EQ(all.slot->n_mags_rejected_photometric, 1u);
  EXPECT_EQ(all.slot->n_mags_used, 8u);
  EXPECT_NEAR(all.slot->h, kTrueH, 1e-8);
}

TEST(PhotometricPass, FailuresLeaveBothOutputsAlone) {
  Determination d;
  d.orbit.photometry()[0] = kEarlier;
  d.observations.pop_back();
  auto misaligned = d.pass(with_photometry(PhotometryModelChoice::Ladder));
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().to_string(),
            "solver contract violation (internal bug): photometric fit alignment: 10 observation results vs 9 "
            "observations vs 10 observers — the per-observation arrays must be parallel");

  Determination none;
  for (auto& o : none.observations) o.photometry.reset();
  // Leaves nine of the ten rows considered, the number the message must give.
  none.rows[0].selected = false;  // not considered
  auto empty = none.pass(with_photometry(PhotometryModelChoice::Ladder));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(),
            "photometric fit failed: photometric fit requested but none of the 9 considered observation(s) carries a "
            "magnitude");

  Determination bad;
  bad.orbit.photometry()[0] = kEarlier;
  bad.observations[1].photometry.reset();  // so the refused row is the second taken, the fourth observation
  // Observations 0, 2 and 3 are the first with magnitudes, so the NaN sits at position 2 among
  // those taken, counting from zero, but at index 3 among the observations. The message must name
  // the latter.
  bad.observations[3].photometry->mag = std::nan("");
  auto refused = bad.pass(with_photometry(PhotometryModelChoice::Ladder));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "photometric fit failed: photometric fit: observation obs3 has an invalid input: magnitude NaN is not "
            "finite (observation index 3)");
  EXPECT_EQ(bad.orbit.photometry()[0], kEarlier);
  EXPECT_FALSE(bad.slot.has_value());
}

}  // namespace
}  // namespace korvanis::od
