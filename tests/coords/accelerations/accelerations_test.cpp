// Point-mass accelerations of the major bodies and of ground stations on the
// DE405 sample data, against central differences of the kernel's and the
// observers' own velocities; the jerks against differences of the
// accelerations; and every refusal with its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "coords/accelerations.h"
#include "coords/observer.h"
#include "coords/origin_shift.h"
#include "data/context.h"
#include "kernels/tpc.h"

namespace korvanis::coords {
namespace {

namespace fs = std::filesystem;
const fs::path kSample = KORVANIS_SAMPLE_DATA_DIR;

using Vec3 = std::array<double, 3>;

class Accelerations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto context = data::context_from_data_dir(kSample / "datadir", false, 2);
    ASSERT_TRUE(context) << context.error().to_string();
    context_ = context->release();
  }
  static void TearDownTestSuite() { delete context_; }

  static const kernels::EphemerisData& data() { return *context_->ephemeris(); }
  static const kernels::SPKSet& spk() { return data().spk(); }
  static const kernels::GmTable& gm() { return data().gm(); }

  static kernels::SPKSet load_de405() {
    auto file = kernels::SPKSet::load_file(kSample / "de405.bsp");
    EXPECT_TRUE(file) << file.error().to_string();
    return kernels::spk_set_absorb_file(std::move(*file));
  }
  // The sample GM table without some ids.
  static kernels::GmTable gm_without(std::initializer_list<std::int32_t> ids) {
    kernels::GmEntries entries = gm().entries();
    for (std::int32_t id : ids) entries.erase(id);
    return kernels::GmTable(std::move(entries), gm().scale());
  }

  static Vec3 head(const AccelerationJerk& a) { return {a[0], a[1], a[2]}; }
  static Vec3 tail(const AccelerationJerk& a) { return {a[3], a[4], a[5]}; }
  static double norm(const Vec3& v) { return std::hypot(v[0], v[1], v[2]); }
  static void expect_relative(const Vec3& got, const Vec3& want, double tolerance, const std::string& what) {
    const Vec3 d{got[0] - want[0], got[1] - want[1], got[2] - want[2]};
    EXPECT_LE(norm(d), tolerance * norm(want)) << what << ": relative " << norm(d) / norm(want);
  }

  static data::EngineContext* context_;
};
data::EngineContext* Accelerations::context_ = nullptr;

// Epochs (MJD TDB) inside the Earth-orientation files of the sample directory.
constexpr double kEpochs[] = {58849.75, 60000.3, 60676.0};

// Newtonian point masses against the kernel's integrated motion: DE405 also
// carries relativity, asteroids and figure effects, all below these bounds.
struct BodyCase {
  std::int32_t body;
  double tolerance;
};
// The Sun's small barycentric acceleration differs by about 2e-6 of itself,
// the Moon's (Earth's figure) by 3e-7, the planets' by 1e-7 at most.
constexpr BodyCase kBodies[] = {{10, 5e-6},  {199, 2e-7}, {1, 2e-7}, {299, 2e-7}, {2, 2e-7},
                                {399, 2e-7}, {301, 1e-6}, {4, 2e-7}, {5, 2e-7},   {6, 2e-7},
                                {7, 2e-7},   {8, 2e-7},   {9, 2e-7}};

TEST_F(Accelerations, MajorBodiesAgreeWithDifferencedKernelVelocities) {
  // Epochs near MJD 60000 are resolved to 0.6 microseconds, which limits the
  // differences to a few parts in 1e9 of a 172-second interval.
  const double h = 1e-3;  // day
  for (const BodyCase& c : kBodies) {
    for (double m : kEpochs) {
      const std::string what = "body " + std::to_string(c.body) + " at " + std::to_string(m);
      for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
        auto a = barycentric_body_acceleration(spk(), gm(), c.body, frame, m);
        ASSERT_TRUE(a) << what << ": " << a.error().to_string();
        State6 plus = km_to_au(*spk().state(c.body, 0, m + h));
        State6 minus = km_to_au(*spk().state(c.body, 0, m - h));
        if (frame == Frame::EclipticJ2000) {
          plus = ecliptic_from_icrf(plus);
          minus = ecliptic_from_icrf(minus);
        }
        Vec3 differenced;
        for (int i = 0; i < 3; ++i) differenced[i] = (plus[i + 3] - minus[i + 3]) / (2 * h);
        expect_relative(head(*a), differenced, c.tolerance, what);

        // The jerk is the exact derivative of the same point-mass sum.
        auto ap = barycentric_body_acceleration(spk(), gm(), c.body, frame, m + h);
        auto am = barycentric_body_acceleration(spk(), gm(), c.body, frame, m - h);
        ASSERT_TRUE(ap && am);
        Vec3 jerk;
        for (int i = 0; i < 3; ++i) jerk[i] = ((*ap)[i] - (*am)[i]) / (2 * h);
        expect_relative(tail(*a), jerk, 1e-7, what + " jerk");
      }
    }
  }
}

TEST_F(Accelerations, EclipticTermsAreTheRotatedIcrfTerms) {
  for (std::int32_t body : {10, 399, 301, 5}) {
    const auto icrf = barycentric_body_acceleration(spk(), gm(), body, Frame::ICRF, 60000.3);
    const auto ecl = barycentric_body_acceleration(spk(), gm(), body, Frame::EclipticJ2000, 60000.3);
    ASSERT_TRUE(icrf && ecl);
    const State6 rotated = ecliptic_from_icrf(*icrf);
    expect_relative(head(*ecl), head(rotated), 1e-14, "acceleration of " + std::to_string(body));
    expect_relative(tail(*ecl), tail(rotated), 1e-14, "jerk of " + std::to_string(body));
  }
}

TEST_F(Accelerations, SelfExclusionFollowsCanonicalIds) {
  EXPECT_EQ(canonical_body_id(199), 1);
  EXPECT_EQ(canonical_body_id(299), 2);
  EXPECT_EQ(canonical_body_id(399), 399);
  EXPECT_EQ(canonical_body_id(3), 3);
  // A body never needs its own GM; every other listed perturber's is required.
  struct Case {
    std::int32_t body;
    std::int32_t absent_gm;
    std::optional<std::int32_t> missing;  // none: the call succeeds
  };
  const Case cases[] = {
      {399, 399, std::nullopt}, {399, 301, 301}, {399, 10, 10}, {199, 1, std::nullopt}, {1, 1, std::nullopt},
      {199, 2, 2},              {299, 2, std::nullopt},         {10, 10, std::nullopt}, {301, 399, 399},
      {5, 5, std::nullopt},     {5, 9, 9},
  };
  for (const Case& c : cases) {
    const kernels::GmTable table = gm_without({c.absent_gm});
    auto a = barycentric_body_acceleration(spk(), table, c.body, Frame::ICRF, 60000.3);
    if (!c.missing) {
      EXPECT_TRUE(a) << c.body << " without " << c.absent_gm << ": " << a.error().to_string();
      continue;
    }
    ASSERT_FALSE(a) << c.body << " without " << c.absent_gm;
    const auto* e = std::get_if<BodyAccelerationError::MissingPerturberGm>(&a.error().kind);
    ASSERT_NE(e, nullptr) << a.error().to_string();
    EXPECT_EQ(e->body, c.body);
    EXPECT_EQ(e->perturber, *c.missing);
  }
  // Mercury's centre and barycentre are one point in the kernel: the same sum.
  EXPECT_EQ(*barycentric_body_acceleration(spk(), gm(), 199, Frame::ICRF, 60000.3),
            *barycentric_body_acceleration(spk(), gm(), 1, Frame::ICRF, 60000.3));
}

TEST_F(Accelerations, Refusals) {
  const kernels::GmTable empty;
  struct Case {
    std::int32_t body;
    Frame frame;
    double mjd;
    const kernels::GmTable* gm;
    std::string text;
  };
  const std::string no_gm =
      " — the loaded gravitational-parameter set does not cover the DE major bodies (expected a "
      "gm_de440.tpc-equivalent carrying BODY";
  const std::string not_supported =
      " is not supported for body re-centering — only ICRF and EclipticJ2000 have an implemented rotation; "
      "ITRF93/Galactic would need a non-constant transform";
  const auto missing_body = spk().state(2000433, 0, 60000.3);
  const auto uncovered = spk().state(399, 0, 120000.0);
  ASSERT_FALSE(missing_body);
  ASSERT_FALSE(uncovered);
  const Case cases[] = {
      {399, Frame::ICRF, 60000.3, &empty,
       "no GM for perturber 10 while computing the barycentric acceleration of body 399" + no_gm + "10_GM)"},
      {10, Frame::ICRF, 60000.3, &empty,
       "no GM for perturber 1 while computing the barycentric acceleration of body 10" + no_gm + "1_GM)"},
      {399, Frame::ITRF93, 60000.3, &gm(), "frame ITRF93" + not_supported},
      {399, Frame::Galactic, 60000.3, &gm(), "frame Galactic" + not_supported},
      // The body's own kernel lookup comes before the frame and the GMs.
      {2000433, Frame::ITRF93, 60000.3, &empty, missing_body.error().to_string()},
      {399, Frame::ICRF, 120000.0, &gm(), uncovered.error().to_string()},
  };
  for (const Case& c : cases) {
    auto a = barycentric_body_acceleration(spk(), *c.gm, c.body, c.frame, c.mjd);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().to_string(), c.text);
    EXPECT_EQ(fmt_body_acceleration_error(a.error()), c.text);
  }

  // The Earth-Moon barycentre is not excluded from itself: the Earth sits next to it.
  auto emb = barycentric_body_acceleration(spk(), gm(), 3, Frame::ICRF, 60000.3);
  ASSERT_FALSE(emb);
  const auto* close = std::get_if<BodyAccelerationError::PerturberTooClose>(&emb.error().kind);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->body, 3);
  EXPECT_EQ(close->perturber, 399);
  const State6 earth = km_to_au(*spk().state(399, 3, 60000.3));
  EXPECT_NEAR(close->separation, std::hypot(earth[0], earth[1], earth[2]), 1e-12 * close->separation);
  const BodyAccelerationError too_close{BodyAccelerationError::PerturberTooClose{3.04567e-5, 3, 399}};
  EXPECT_EQ(too_close.to_string(),
            "perturber 399 sits 3.046e-5 AU from body 3, below the 1e-4 AU floor — the two ids name the same "
            "point, so the body would perturb itself. Add the pair to `canonical_body_id` so the self-exclusion "
            "recognizes them as one body");
  EXPECT_EQ(fmt_recenter_error(RecenterError{RecenterError::UnsupportedFrame{Frame::ITRF93}}),
            "frame ITRF93" + not_supported);
}

// Ground stations: the Earth's terms plus rigid rotation, against differences
// of the observers' own states (whose velocity is the Earth's plus w x r).
TEST_F(Accelerations, GroundStationsAgreeWithDifferencedObserverStates) {
  // Short steps for the diurnal motion; the epoch resolution (0.6 us in 17 s)
  // and the neglected turning of the Earth's axis stay below 2e-7.
  const double h = 1e-4;  // day
  for (const char* code : {"568", "807", "000"}) {
    for (double m : kEpochs) {
      const std::string what = std::string(code) + " at " + std::to_string(m);
      auto at = [&](double t) {
        auto s = observatory_state_at(code, time::Epoch::tdb(t), data());
        EXPECT_TRUE(s) << what << ": " << s.error().to_string();
        return *s;
      };
      auto a = ground_station_acceleration(at(m), data());
      ASSERT_TRUE(a) << what << ": " << a.error().to_string();
      const ObserverState plus = at(m + h), minus = at(m - h);
      Vec3 differenced;
      for (int i = 0; i < 3; ++i) differenced[i] = (plus.velocity[i] - minus.velocity[i]) / (2 * h);
      expect_relative(head(*a), differenced, 5e-7, what);
      // The diurnal term dominates: about 85% of the whole.
      auto earth = barycentric_body_acceleration(spk(), gm(), 399, Frame::ICRF, m);
      const Vec3 diurnal{(*a)[0] - (*earth)[0], (*a)[1] - (*earth)[1], (*a)[2] - (*earth)[2]};
      EXPECT_GT(norm(diurnal), 3 * norm(head(*earth))) << what;

      auto ap = ground_station_acceleration(plus, data());
      auto am = ground_station_acceleration(minus, data());
      ASSERT_TRUE(ap && am);
      Vec3 jerk;
      for (int i = 0; i < 3; ++i) jerk[i] = ((*ap)[i] - (*am)[i]) / (2 * h);
      expect_relative(tail(*a), jerk, 5e-7, what + " jerk");
    }
  }
}

TEST_F(Accelerations, GeocentreRidesOnTheEarthWithoutOrientation) {
  const kernels::EphemerisData no_bpc(load_de405(), gm(), std::nullopt);
  ObserverState centre;
  centre.epoch = time::Epoch::tdb(60000.3);
  centre.code = obs_code_from_text("500");
  const auto earth = *earth_ssb_state(no_bpc.spk(), 60000.3);
  for (int i = 0; i < 3; ++i) centre.position[i] = earth[i] / kAuKm;
  auto a = ground_station_acceleration(centre, no_bpc);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, *barycentric_body_acceleration(no_bpc.spk(), gm(), 399, Frame::ICRF, 60000.3));

  // The registry's geocentre lands on the same point.
  auto registry_centre = observatory_state_at("500", time::Epoch::tdb(60000.3), data());
  ASSERT_TRUE(registry_centre);
  EXPECT_EQ(*ground_station_acceleration(*registry_centre, data()), *a);

  // Anywhere else the orientation is needed.
  centre.position[0] += 1e-5;
  auto off = ground_station_acceleration(centre, no_bpc);
  ASSERT_FALSE(off);
  EXPECT_TRUE(std::holds_alternative<ObserverError::NoBPC>(off.error().kind));
}

TEST_F(Accelerations, GroundStationRefusals) {
  const auto site = *observatory_state_at("568", time::Epoch::tdb(60000.3), data());
  const kernels::EphemerisData nothing(kernels::SPKSet(), kernels::GmTable(), std::nullopt);
  const kernels::EphemerisData no_gm(load_de405(), kernels::GmTable(), std::nullopt);
  auto with = [&site](auto change) {
    ObserverState s = site;
    change(s);
    return s;
  };
  struct Case {
    ObserverState observer;
    const kernels::EphemerisData* data;
    std::string text;
  };
  const std::string telescope =
      " names a space-based telescope, which has no ground-station acceleration: it is in free fall at its own "
      "position, not carried by Earth's rotation";
  const Case cases[] = {
      // The code is judged first, whatever the frame; then frame and origin, before any kernel.
      {with([](ObserverState& s) {
         s.code = obs_code_from_text("C51");
         s.frame = Frame::EclipticJ2000;
       }),
       &nothing, "obs code C51" + telescope},
      {with([](ObserverState& s) { s.code = obs_code_from_text("250"); }), &data(), "obs code 250" + telescope},
      {with([](ObserverState& s) { s.code = obs_code_from_text("258"); }), &data(), "obs code 258" + telescope},
      {with([](ObserverState& s) { s.code = obs_code_from_text("274"); }), &data(), "obs code 274" + telescope},
      {with([](ObserverState& s) { s.frame = Frame::EclipticJ2000; }), &nothing,
       "SPK translation error: ground_station_acceleration requires an ICRF/SSB observer, got "
       "EclipticJ2000/SolarSystemBarycenter"},
      {with([](ObserverState& s) { s.origin = Origin::Earth; }), &nothing,
       "SPK translation error: ground_station_acceleration requires an ICRF/SSB observer, got ICRF/Earth"},
      {site, &no_gm,
       "SPK translation error: no GM for perturber 10 while computing the barycentric acceleration of body 399 — "
       "the loaded gravitational-parameter set does not cover the DE major bodies (expected a "
       "gm_de440.tpc-equivalent carrying BODY10_GM)"},
  };
  for (const Case& c : cases) {
    auto a = ground_station_acceleration(c.observer, *c.data);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().to_string(), c.text);
  }
  // Earth-state and orientation failures come back as they are.
  auto far = ground_station_acceleration(with([](ObserverState& s) { s.epoch = time::Epoch::tdb(120000.0); }), data());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().to_string(), earth_ssb_state(spk(), 120000.0).error().to_string());
}

}  // namespace
}  // namespace korvanis::coords
