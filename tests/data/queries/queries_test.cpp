// State and observer queries on the sample data directory: body states of every
// chained origin against python3-jplephem, observer states re-expressed about
// bodies and in the ecliptic, the error mapping, and the B-plane epoch order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "coords/origin_shift/kernels_fixture.h"
#include "coords/observer.h"
#include "coords/origin_shift.h"
#include "data/queries.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using coords::Frame;
using coords::ObserverError;
using coords::Origin;
using coords::State6;
using time::Epoch;

// Runs the data module's state and observer queries on sample kernels and compares the results
// with an independent reference table, with direct calls to the lower-level coordinate functions,
// or with fixed error texts. The fixture loads a full context, a minimal context and the reference
// table once, and its tests share them through static members. Expected relative states are built
// by subtracting two barycentric reference states, then judged against a tolerance that grows with
// the distances involved. The later tests need no kernels: they check how errors map to context
// errors and how epochs are ordered by TDB.
const fs::path kSample = KORVANIS_SAMPLE_DATA_DIR;

using Reference = coords::testing::ReferenceTable;
using coords::testing::jplephem_reference;

// Everything here is static because loading kernels is done once for the suite, not per test. A
// test that changed a shared context would affect those after it, so tests that need different
// data build their own context.
class Queries : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function at once and leaves the later pointers null. The
  // contexts are released from their smart pointers, so the raw static pointers own them until
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    auto context = context_from_data_dir(kSample / "datadir", false, 2);
    ASSERT_TRUE(context) << context.error().to_string();
    context_ = context->release();
    auto minimal = context_new_minimal(kSample / "de405.bsp", kSample / "gm_de405.tpc");
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    minimal_ = minimal->release();
    reference_ = new Reference(jplephem_reference());
    // The table key is (body, frame, MJD). Collecting the third part into a set removes the
    // repeats over bodies and frames and leaves the dates in ascending order.
    for (const auto& [key, state] : *reference_) epochs_.insert(std::get<2>(key));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a setup that stopped halfway.
    delete context_;
    delete minimal_;
    delete reference_;
  }

  // Barycentric reference state (the barycentre itself is zero).
  static State6 ref(std::int32_t body, Frame frame, double mjd) {
    if (body == 0) return State6{};
    // The MJD is part of the key and is matched as an exact double, so callers must pass a date
    // taken from the table or written with the same value.
    const auto it = reference_->find({body, static_cast<int>(frame), mjd});
    // A fatal ASSERT cannot be used in a function that returns a value. A missing row is therefore
    // recorded as a failure and a zero state is returned, so the end iterator is never
    // dereferenced.
    EXPECT_NE(it, reference_->end()) << body << " " << static_cast<int>(frame) << " " << mjd;
    return it == reference_->end() ? State6{} : it->second;
  }

  // 1 mm and 1 micrometre per second, or a few units in the last place of the
  // distances involved where that is coarser (beyond about 20 AU).
  static void expect_close(const State6& got, const State6& want, double largest_au, const std::string& what) {
    // The gap from largest_au to the next double. At 1 AU four such gaps are about 9e-16 AU, well
    // under the millimetre limit of about 6.7e-15 AU; at 30 AU they are about 1.4e-14 AU and
    // become the limit.
    const double ulp = std::nextafter(largest_au, INFINITY) - largest_au;
    const double position_tol = std::max(1e-6 / coords::kAuKm, 4 * ulp);
    // Converts 1e-9 km/s to AU per day, about 5.8e-13. Unlike the position limit, it does not grow
    // with distance.
    const double velocity_tol = 1e-9 / coords::kAuKm * coords::kDaySeconds;
    // The length of the error vector is tested, not each component, so the limit means the same in
    // every frame whatever the direction of the error.
    EXPECT_LE(std::hypot(got[0] - want[0], got[1] - want[1], got[2] - want[2]), position_tol) << what;
    EXPECT_LE(std::hypot(got[3] - want[3], got[4] - want[4], got[5] - want[5]), velocity_tol) << what;
  }

  // Hands out the shared context as const, which keeps tests from modifying it by accident. Valid
  // only after SetUpTestSuite has succeeded.
  static const EngineContext& context() { return *context_; }

  static EngineContext* context_;
  static EngineContext* minimal_;
  static Reference* reference_;
  // Distinct reference dates as TDB MJDs, in ascending order.
  static std::set<double> epochs_;
};
// Static data members that are not inline need one definition outside the class. Starting the
// pointers at null is what makes the teardown harmless when setup fails early.
EngineContext* Queries::context_ = nullptr;
EngineContext* Queries::minimal_ = nullptr;
Reference* Queries::reference_ = nullptr;
std::set<double> Queries::epochs_;

// Used both as targets and as centres. Each body here except the barycentre needs rows in the
// reference table for the dates and frames queried; otherwise ref() reports a failure.
const Origin kBodies[] = {Origin::SolarSystemBarycenter, Origin::Sun, Origin::Mercury, Origin::Venus,
                          Origin::Earth, Origin::Moon, Origin::MarsBarycenter, Origin::JupiterBarycenter,
                          Origin::SaturnBarycenter, Origin::UranusBarycenter, Origin::NeptuneBarycenter,
                          Origin::PlutoBarycenter};

// The display of a context error of these two kinds: a prefix, then the payload.
std::string shown(ContextError::Code code, const std::string& payload) {
  // Any code other than InvalidArgument gets the "Data unavailable: " prefix, so this must not be
  // used for other kinds such as Propagation.
  return (code == ContextError::Code::InvalidArgument ? "Invalid argument: " : "Data unavailable: ") + payload;
}

// Takes b from a component by component: the first three are position, the last three velocity.
// With both states barycentric and in one frame, the result is a as seen from b.
State6 minus(const State6& a, const State6& b) {
  State6 d;
  for (int i = 0; i < 6; ++i) d[i] = a[i] - b[i];
  return d;
}
// Length of the position part only, in AU; it feeds the rounding allowance in expect_close.
double reach(const State6& s) { return std::hypot(s[0], s[1], s[2]); }

// Twelve bodies give 132 ordered pairs; with three frames and 13 epochs that is 5148 rows. Both
// directions of a pair are queried, so a sign error in the subtraction cannot hide.
TEST_F(Queries, BodyStatesOfEveryOriginAndFrameAgreeWithJplephem) {
  // Pins the size of the reference data, so a shortened table fails here and does not quietly
  // reduce what is covered.
  ASSERT_EQ(epochs_.size(), 13u);
  std::vector<Epoch> epochs;
  for (double m : epochs_) epochs.push_back(Epoch::tdb(m));
  for (const Origin& target : kBodies) {
    for (const Origin& center : kBodies) {
      if (target == center) continue;
      for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000, Frame::Galactic}) {
        auto table = context_get_states(context(), target, center, epochs, frame);
        // Fatal on purpose of order: the lines below read the table, and the row loop indexes it
        // by the number of epochs.
        ASSERT_TRUE(table) << table.error().to_string();
        ASSERT_EQ(table->size(), epochs.size());
        for (std::size_t i = 0; i < epochs.size(); ++i) {
          const coords::Coordinate& row = table->coordinates()[i];
          // The same double that came out of the table key goes back in as the lookup key, which
          // is why the exact match in ref() works.
          const double m = epochs[i].mjd;
          // For the Moon from the Earth, t is the Moon and c the Earth, both measured from the
          // solar system barycentre in the queried frame, so no rotation is needed here.
          const State6 t = ref(target.naif_id(), frame, m), c = ref(center.naif_id(), frame, m);
          const std::string what = coords::fmt_origin_debug(target) + " from " + coords::fmt_origin_debug(center) +
                                   " in " + coords::fmt_frame_debug(frame) + " at " + std::to_string(m);
          // Both bodies' rounding adds up in the difference.
          expect_close(row.elements, minus(t, c), reach(t) + reach(c), what);
          EXPECT_EQ(table->ids()[i], coords::fmt_origin_debug(target));
          EXPECT_EQ(row.t, epochs[i]);
          EXPECT_EQ(row.origin, center);
          EXPECT_EQ(row.frame, frame);
          EXPECT_EQ(row.representation, coords::Representation::Cartesian);
          // State queries carry no uncertainty, so neither kind of covariance may be present.
          EXPECT_FALSE(row.covariance || row.extended_covariance);
        }
      }
    }
  }
}

TEST_F(Queries, StateTableRowsAndLabels) {
  // The list is not in time order, and its first two entries share the number 60000.5 in different
  // time scales. In 2023 TDB runs about 69 seconds ahead of UTC, so they are different instants.
  const std::vector<Epoch> epochs = {Epoch::tdb(60000.5), Epoch{60000.5, time::TimeScale::UTC}, Epoch::tdb(59000.0)};
  auto moon = context_get_states(context(), Origin::Moon, Origin::Earth, epochs, Frame::ICRF);
  ASSERT_TRUE(moon) << moon.error().to_string();
  ASSERT_EQ(moon->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(moon->ids()[i], "Moon");
    EXPECT_EQ(moon->object_ids()[i], std::nullopt);
    EXPECT_FALSE(moon->non_grav()[i] || moon->photometry()[i] || moon->thrust()[i] || moon->srp()[i]);
    EXPECT_EQ(moon->wide_cross_covariance(i), nullptr);
    // The Moon stays within 0.0027 AU of the Earth.
    EXPECT_LT(reach(moon->coordinates()[i].elements), 0.0028);
    // Together the two bounds allow roughly 344,000 to 419,000 km, which a wrong centre or a wrong
    // unit would miss by far.
    EXPECT_GT(reach(moon->coordinates()[i].elements), 0.0023);
  }
  // A UTC epoch is kept as given and evaluated at its TDB instant.
  EXPECT_EQ(moon->coordinates()[1].t, epochs[1]);
  // In those 69 seconds the Moon moves some 70 km along its orbit, so equal states would mean that
  // the time scale had been ignored.
  EXPECT_NE(moon->coordinates()[1].elements, moon->coordinates()[0].elements);

  // A numbered asteroid is served like a planet, and its row is labelled with the debug form of
  // its origin. Ceres stays beyond 2.5 AU from the Sun.
  auto ceres = context_get_states(context(), Origin::asteroid(1), Origin::Sun, epochs, Frame::ICRF);
  ASSERT_TRUE(ceres) << ceres.error().to_string();
  EXPECT_EQ(ceres->ids()[0], "Asteroid(1)");
  EXPECT_GT(reach(ceres->coordinates()[0].elements), 2.5);

  // No epochs is a valid query that gives an empty table, not an error.
  auto none = context_get_states(context(), Origin::Earth, Origin::Sun, {}, Frame::ICRF);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A minimal context serves every body its kernel holds.
  auto minimal = context_get_states(*minimal_, Origin::Earth, Origin::Sun, epochs, Frame::EclipticJ2000);
  ASSERT_TRUE(minimal);
  auto full = context_get_states(context(), Origin::Earth, Origin::Sun, epochs, Frame::EclipticJ2000);
  // Compared exactly, with no tolerance: the additional data in the full context must not change
  // this state by even one bit.
  EXPECT_EQ(minimal->coordinates()[0].elements, full->coordinates()[0].elements);
}

TEST_F(Queries, StateQueryRefusals) {
  const std::vector<Epoch> covered = {Epoch::tdb(60000.0)};
  // The first epoch is covered and the second is not, so a query that returned the rows it could
  // compute would be caught.
  const std::vector<Epoch> partly = {Epoch::tdb(60000.0), Epoch::tdb(120000.0)};
  const Origin site = Origin::observatory("568");
  // Kernel failures carry their own texts.
  const auto beyond = coords::transform_state_origin(context().ephemeris()->spk(), Origin::Moon, Origin::Earth,
                                                     Epoch::tdb(120000.0), Frame::ICRF);
  const auto no_body = coords::transform_state_origin(context().ephemeris()->spk(), Origin::asteroid(433),
                                                      Origin::Sun, Epoch::tdb(60000.0), Frame::ICRF);
  // Both must have failed before their error() is read in the table below.
  ASSERT_FALSE(beyond);
  ASSERT_FALSE(no_body);
  struct Case {
    Origin target, center;
    Frame frame;
    // Points at one of the two vectors above, which outlive the table.
    const std::vector<Epoch>* epochs;
    ContextError::Code code;
    std::string text;
  };
  const Case cases[] = {
      // The pair and the frame are judged before any epoch, even an uncovered one.
      {Origin::Moon, Origin::Earth, Frame::ITRF93, &partly, ContextError::Code::InvalidArgument,
       coords::check_origin_naif_ids(Origin::Moon, Origin::Earth, Frame::ITRF93).error().to_string()},
      {site, Origin::Earth, Frame::ICRF, &partly, ContextError::Code::InvalidArgument,
       coords::check_origin_naif_ids(site, Origin::Earth, Frame::ICRF).error().to_string()},
      {Origin::Earth, site, Frame::ICRF, &partly, ContextError::Code::InvalidArgument,
       coords::check_origin_naif_ids(Origin::Earth, site, Frame::ICRF).error().to_string()},
      // One uncovered epoch fails the whole query.
      {Origin::Moon, Origin::Earth, Frame::ICRF, &partly, ContextError::Code::DataUnavailable,
       beyond.error().to_string()},
      {Origin::asteroid(433), Origin::Sun, Frame::ICRF, &covered, ContextError::Code::DataUnavailable,
       no_body.error().to_string()},
  };
  for (const Case& c : cases) {
    auto table = context_get_states(context(), c.target, c.center, *c.epochs, c.frame);
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error().code(), c.code) << c.text;
    EXPECT_EQ(table.error().to_string(), shown(c.code, c.text));
  }
  // The expected texts come from the library itself, so the loop alone would accept any wording.
  // This line requires that the refused frame is named.
  EXPECT_NE(cases[0].text.find("ITRF93"), std::string::npos);
}

// This frame and origin need no rotation and no shift, so the query must reproduce the direct
// calls bit for bit and the comparisons are exact.
TEST_F(Queries, ObserversInTheBarycentricIcrfAreTheObserverStates) {
  const std::vector<std::string> codes = {"568", "807", "500"};
  const std::vector<Epoch> epochs = {Epoch::tdb(60000.3), Epoch{60400.7, time::TimeScale::UTC}};
  auto states = context_get_observers(context(), codes, epochs, Frame::ICRF, Origin::SolarSystemBarycenter);
  ASSERT_TRUE(states) << states.error().to_string();
  ASSERT_EQ(states->size(), 6u);
  for (std::size_t c = 0; c < codes.size(); ++c) {
    for (std::size_t e = 0; e < epochs.size(); ++e) {
      // Rows are grouped by code, with the epochs inside each group. With two epochs, code 1 at
      // epoch 0 is row 2.
      const coords::ObserverState& got = (*states)[c * epochs.size() + e];
      const auto want = coords::observatory_state_at(codes[c], epochs[e], *context().ephemeris());
      ASSERT_TRUE(want);
      EXPECT_EQ(got.code, coords::obs_code_from_text(codes[c]));
      EXPECT_EQ(got.epoch, epochs[e]);
      EXPECT_EQ(got.position, want->position);
      EXPECT_EQ(got.velocity, want->velocity);
      EXPECT_EQ(got.night_date, want->night_date);
      EXPECT_EQ(got.frame, Frame::ICRF);
      EXPECT_EQ(got.origin, Origin::SolarSystemBarycenter);
    }
  }
}

// The observer's barycentric state less the body's jplephem state, rotated
// into the ecliptic where asked.
TEST_F(Queries, ObserversAboutBodiesAndInTheEclipticAgreeWithJplephem) {
  // These dates must be keys of the reference table, because ref() looks the bodies up by them
  // below.
  const std::vector<Epoch> epochs = {Epoch::tdb(58849.75), Epoch::tdb(60676.0), Epoch::tdb(62502.5)};
  const std::vector<std::string> codes = {"568", "F51"};
  // The two barycentric results serve as baselines for the loops below, one for each frame.
  auto icrf = context_get_observers(context(), codes, epochs, Frame::ICRF, Origin::SolarSystemBarycenter);
  auto ecl = context_get_observers(context(), codes, epochs, Frame::EclipticJ2000, Origin::SolarSystemBarycenter);
  ASSERT_TRUE(icrf && ecl);
  for (std::size_t i = 0; i < icrf->size(); ++i) {
    const auto& s = (*icrf)[i];
    const auto& r = (*ecl)[i];
    EXPECT_EQ(r.frame, Frame::EclipticJ2000);
    EXPECT_EQ(r.origin, Origin::SolarSystemBarycenter);
    EXPECT_EQ(r.night_date, s.night_date);
    // y' = cos e y + sin e z, z' = -sin e y + cos e z; x unchanged.
    EXPECT_EQ(r.position[0], s.position[0]);
    // The two frames share their x axis, so x is compared exactly while y and z may differ by
    // 1e-16 AU, about 15 micrometres.
    EXPECT_NEAR(r.position[1], 0.9174820620691818 * s.position[1] + 0.39777715593191365 * s.position[2], 1e-16);
    EXPECT_NEAR(r.position[2], -0.39777715593191365 * s.position[1] + 0.9174820620691818 * s.position[2], 1e-16);
    EXPECT_NEAR(r.velocity[2], -0.39777715593191365 * s.velocity[1] + 0.9174820620691818 * s.velocity[2], 1e-18);
  }
  for (const Origin& origin : kBodies) {
    for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
      auto about = context_get_observers(context(), codes, epochs, frame, origin);
      ASSERT_TRUE(about) << about.error().to_string();
      ASSERT_EQ(about->size(), icrf->size());
      for (std::size_t i = 0; i < about->size(); ++i) {
        const auto& got = (*about)[i];
        const auto& barycentric = frame == Frame::ICRF ? (*icrf)[i] : (*ecl)[i];
        // Turns a row number back into its epoch: with three epochs, row 4 is the second code at
        // epoch 1, MJD 60676.0.
        const double m = epochs[i % epochs.size()].mjd;
        const State6 observer{barycentric.position[0], barycentric.position[1], barycentric.position[2],
                              barycentric.velocity[0], barycentric.velocity[1], barycentric.velocity[2]};
        const State6 body = ref(origin.naif_id(), frame, m);
        const State6 mine{got.position[0], got.position[1], got.position[2],
                          got.velocity[0], got.velocity[1], got.velocity[2]};
        // The expected value is observer minus body. For the barycentre the body state is zero, so
        // the query has to return the baseline itself.
        expect_close(mine, minus(observer, body), std::max(reach(observer), reach(body)),
                     coords::fmt_origin_debug(origin) + " " + coords::fmt_frame_debug(frame));
        EXPECT_EQ(got.origin, origin);
        EXPECT_EQ(got.frame, frame);
        EXPECT_EQ(got.code, barycentric.code);
        EXPECT_EQ(got.epoch, barycentric.epoch);
        EXPECT_EQ(got.night_date, barycentric.night_date);
      }
    }
  }
  // About the Earth a site lies on the Earth's surface.
  auto geocentric = context_get_observers(context(), codes, epochs, Frame::ICRF, Origin::Earth);
  ASSERT_TRUE(geocentric);
  for (const auto& s : *geocentric) {
    const double km = std::hypot(s.position[0], s.position[1], s.position[2]) * coords::kAuKm;
    // The Earth's radius runs from about 6357 km at the poles to 6378 km at the equator; the upper
    // bound leaves room for the height of a site.
    EXPECT_GT(km, 6356.0);
    EXPECT_LT(km, 6384.0);
  }
}

TEST_F(Queries, ObserverQueryFailuresMapToContextErrors) {
  const std::vector<Epoch> one = {Epoch::tdb(60000.3)};
  const std::vector<std::string> site = {"568"};
  const Origin observatory = Origin::observatory("703");
  struct Case {
    // Each case names its context because the registry failure can only be produced with the
    // minimal one.
    const EngineContext* context;
    std::vector<std::string> codes;
    Frame frame;
    Origin origin;
    ContextError::Code code;
    std::string text;
  };
  const std::string transition = " (only ICRF <-> EclipticJ2000 is implemented)";
  // In the first case "568" is valid and "XYZ" is not: one bad code fails the whole query. The
  // order of the rows matters, since two of them are read by index after the loop.
  const Case cases[] = {
      {&context(), {"568", "XYZ"}, Frame::ICRF, Origin::SolarSystemBarycenter, ContextError::Code::InvalidArgument,
       "unknown observatory code: XYZ"},
      {&context(), site, Frame::ICRF, observatory, ContextError::Code::InvalidArgument,
       ObserverError{ObserverError::OriginNotSpkBody{observatory}}.to_string()},
      {&context(), site, Frame::Galactic, Origin::SolarSystemBarycenter, ContextError::Code::InvalidArgument,
       "unsupported observer frame transition: ICRF -> Galactic" + transition},
      {&context(), site, Frame::ITRF93, Origin::Earth, ContextError::Code::InvalidArgument,
       "unsupported observer frame transition: ICRF -> ITRF93" + transition},
      {minimal_, site, Frame::ICRF, Origin::SolarSystemBarycenter, ContextError::Code::DataUnavailable,
       "observatory code registry not loaded in EphemerisData"},
      {&context(), {"250"}, Frame::ICRF, Origin::SolarSystemBarycenter, ContextError::Code::DataUnavailable,
       coords::observatory_state_at("250", one[0], *context().ephemeris()).error().to_string()},
      // An origin outside the kernels fails the translation.
      {&context(), site, Frame::ICRF, Origin::asteroid(433), ContextError::Code::DataUnavailable,
       "SPK translation error: " +
           coords::spk_state_between(Origin::asteroid(433), context().ephemeris()->spk(), 60000.3)
               .error()
               .to_string()},
  };
  for (const Case& c : cases) {
    auto states = context_get_observers(*c.context, c.codes, one, c.frame, c.origin);
    ASSERT_FALSE(states) << c.text;
    EXPECT_EQ(states.error().code(), c.code) << c.text;
    EXPECT_EQ(states.error().to_string(), shown(c.code, c.text));
  }
  // These two expected texts were produced by the library, so their openings are pinned here
  // literally. A row inserted before them would shift the indices.
  EXPECT_TRUE(cases[1].text.starts_with("cannot translate an observer state to origin "));
  EXPECT_TRUE(cases[5].text.starts_with("no usable SPK ephemeris for obs code 250"));

  // Nothing to look up: an empty list succeeds even where every lookup would fail.
  const std::vector<std::string> no_codes;
  const std::vector<Epoch> no_epochs;
  EXPECT_TRUE(context_get_observers(*minimal_, no_codes, one, Frame::ICRF, Origin::SolarSystemBarycenter)->empty());
  // The missing registry, the Galactic frame and the observatory origin are each refused in the
  // table above, yet with no epochs none of them is reported.
  EXPECT_TRUE(context_get_observers(*minimal_, site, no_epochs, Frame::Galactic, observatory)->empty());
}

TEST_F(Queries, EarthOrientationGapsNameTheServingEpoch) {
  // Only the high-precision Earth file: the 1970s are not covered.
  auto spk = kernels::SPKSet::load_file(kSample / "de405.bsp");
  ASSERT_TRUE(spk);
  // Gravity parameters and the observatory registry come from the shared context, so that the
  // Earth orientation coverage is what makes this query fail.
  kernels::EphemerisData data(kernels::spk_set_absorb_file(std::move(*spk)), context().ephemeris()->gm(),
                              std::nullopt, *context().ephemeris()->observatory_registry());
  // Loaded before the data is moved into the context on the next line.
  ASSERT_TRUE(data.load_bpc(kSample / "datadir/earth_latest_high_prec.bpc"));
  const EngineContext partial({}, std::move(data));
  // The covered epoch stands first, so the error has to name the epoch that failed, 41000.0, and
  // not simply the first of the list.
  const std::vector<Epoch> epochs = {Epoch::tdb(60000.0), Epoch::tdb(41000.0)};
  const std::vector<std::string> codes = {"568"};
  auto states = context_get_observers(partial, codes, epochs, Frame::ICRF, Origin::SolarSystemBarycenter);
  ASSERT_FALSE(states);
  // get() yields null when the error holds another kind, so the pointer is checked before its
  // fields are read.
  const auto* gap = states.error().get<ContextError::EarthOrientationCoverage>();
  ASSERT_NE(gap, nullptr) << states.error().to_string();
  ASSERT_TRUE(gap->serving_epoch);
  EXPECT_EQ(gap->serving_epoch->mjd_tdb(), 41000.0);
  EXPECT_TRUE(gap->loaded);
  EXPECT_EQ(gap->required_start, kernels::kEarthMandateStart);
  EXPECT_EQ(gap->required_end, kernels::kEarthMandateEnd);
}

// Calls the conversion directly, without kernels. Bad requests become InvalidArgument and lacking
// data becomes DataUnavailable, with the observer error's text kept after the prefix. A new kind
// of observer error needs its own row, as the loop cannot notice a missing one.
TEST(ObserverErrorMapping, EveryVariant) {
  using O = ObserverError;
  const auto code = coords::obs_code_from_text("568");
  struct Case {
    ObserverError::Kind error;
    ContextError::Code code;
  };
  const Case cases[] = {
      {O::UnknownObservatoryCode{"ZZZ"}, ContextError::Code::InvalidArgument},
      {O::NoFixedSite{"Roving Observer", coords::obs_code_from_text("247")}, ContextError::Code::InvalidArgument},
      {O::BpcDoesNotCover{60000.5}, ContextError::Code::DataUnavailable},
      {O::SpkTranslation{"SPK missing segment for target=5, center=0"}, ContextError::Code::DataUnavailable},
      {O::RegistryNotLoaded{}, ContextError::Code::DataUnavailable},
      {O::NoBPC{}, ContextError::Code::DataUnavailable},
      {O::SpaceObserverSpk{-48, coords::obs_code_from_text("250"), coords::SpaceObserverReason::NotCovered},
       ContextError::Code::DataUnavailable},
      {O::AmbiguousHorizon{code, 6300.0, 6400.0, 5000.0}, ContextError::Code::InvalidArgument},
      {O::FrameMismatch{Frame::ICRF, Frame::EclipticJ2000}, ContextError::Code::InvalidArgument},
      {O::OriginMismatch{Origin::SolarSystemBarycenter, Origin::Earth}, ContextError::Code::InvalidArgument},
      {O::SpaceTelescopeAcceleration{coords::obs_code_from_text("C51")}, ContextError::Code::InvalidArgument},
      {O::UnsupportedFrameTransition{Frame::ICRF, Frame::Galactic}, ContextError::Code::InvalidArgument},
      {O::OriginNotSpkBody{Origin::observatory("703")}, ContextError::Code::InvalidArgument},
  };
  for (const Case& c : cases) {
    const ObserverError error(c.error);
    const ContextError e = context_error_from_observer_error(error);
    EXPECT_EQ(e.code(), c.code) << error.to_string();
    EXPECT_EQ(e.to_string(), shown(c.code, error.to_string()));
  }
  // Kept out of the table because this kind maps to a structured error, not to prefixed text. Its
  // plain MJD comes back as a TDB epoch and the window and limits are carried over unchanged.
  const ContextError gap = context_error_from_observer_error(
      O{O::EarthOrientationCoverage{60000.25, kernels::MjdWindow{50000.0, 61000.0}, 37696.0, 97200.0}});
  const auto* g = gap.get<ContextError::EarthOrientationCoverage>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->serving_epoch, Epoch::tdb(60000.25));
  EXPECT_EQ(g->loaded, (kernels::MjdWindow{50000.0, 61000.0}));
  EXPECT_EQ(g->required_start, 37696.0);
  EXPECT_EQ(g->required_end, 97200.0);
}

TEST(SortEpochsByTdb, AscendingAndStable) {
  using time::TimeScale;
  const Epoch utc{60000.0, TimeScale::UTC};
  // The same instant as utc, labelled in TDB. The two tie on the sort key, which is what exposes
  // an unstable sort.
  const Epoch same_tdb = Epoch::tdb(utc.mjd_tdb());
  std::vector<Epoch> epochs = {Epoch::tdb(60001.0), same_tdb, Epoch::tdb(59000.0), utc, Epoch::tdb(-1e9)};
  ASSERT_TRUE(sort_epochs_by_tdb(epochs));
  // Equal instants keep their order: the TDB label came first.
  const std::vector<Epoch> want = {Epoch::tdb(-1e9), Epoch::tdb(59000.0), same_tdb, utc, Epoch::tdb(60001.0)};
  EXPECT_EQ(epochs, want);
  std::vector<Epoch> none;
  EXPECT_TRUE(sort_epochs_by_tdb(none));
}

// Many epochs in any order, half of them ties (the same instant written in UTC
// and in TDB): the order of a stable sort by TDB, whatever the sorting
// algorithm does past a few elements.
TEST(SortEpochsByTdb, ManyEpochsInTheOrderOfAStableSort) {
  using time::TimeScale;
  // The fixed seed repeats the same generator output on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261217);
  // Only 41 half-day steps for 300 epochs, so many instants must repeat.
  std::uniform_int_distribution<int> day(0, 40);
  std::vector<Epoch> epochs;
  for (int i = 0; i < 300; ++i) {
    const Epoch utc{60000.0 + day(rng) * 0.5, TimeScale::UTC};
    epochs.push_back(rng() % 2 ? utc : Epoch::tdb(utc.mjd_tdb()));
  }
  // Builds the expected order independently: the key is the TDB value, and the index remembers
  // where each epoch stood so that the list can be rebuilt after sorting. The projection compares
  // keys only, leaving ties in input order.
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t i = 0; i < epochs.size(); ++i) keyed.emplace_back(epochs[i].mjd_tdb(), i);
  std::ranges::stable_sort(keyed, {}, &std::pair<double, std::size_t>::first);
  std::vector<Epoch> want;
  for (const auto& [key, i] : keyed) want.push_back(epochs[i]);
  ASSERT_TRUE(sort_epochs_by_tdb(epochs));
  EXPECT_EQ(epochs, want);
}

TEST(SortEpochsByTdb, RefusesEpochsWithoutATdbValue) {
  using time::TimeScale;
  const double nan = std::nan("");
  struct Case {
    Epoch bad;
    std::string text;
  };
  // The rows without a literal text have theirs assembled in the loop. MJD 30000 falls in 1941,
  // before UTC existed.
  const Case cases[] = {
      {Epoch::tdb(nan), "Invalid argument: epoch 1 (Epoch { mjd: NaN, scale: TDB }) has no TDB value to order by: non-finite time "
                        "value: NaN"},
      {Epoch::tdb(INFINITY), "Invalid argument: epoch 1 (Epoch { mjd: inf, scale: TDB }) has no TDB value to order by: non-finite "
                             "time value: inf"},
      {Epoch{nan, TimeScale::UTC}, ""},
      {Epoch{30000.0, TimeScale::UTC}, ""},
  };
  for (const Case& c : cases) {
    // The bad epoch sits at index 1, the number quoted in the message. Its neighbours are in
    // descending order, so a sort that began before checking would show.
    std::vector<Epoch> epochs = {Epoch::tdb(60001.0), c.bad, Epoch::tdb(59000.0)};
    const std::vector<Epoch> before = epochs;
    auto sorted = sort_epochs_by_tdb(epochs);
    ASSERT_FALSE(sorted) << debug(c.bad);
    EXPECT_EQ(sorted.error().code(), ContextError::Code::InvalidArgument);
    const std::string text = sorted.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    } else {
      // The tail must be the time library's own explanation of why this epoch has no TDB value.
      EXPECT_EQ(text, "Invalid argument: epoch 1 (" + debug(c.bad) + ") has no TDB value to order by: " +
                          time::fmt_time_error(c.bad.to_tdb().error()));
    }
    // Refused before anything moved.
    ASSERT_EQ(epochs.size(), before.size());
    // Compared through debug text because NaN is not equal to itself, so comparing the epochs
    // directly would fail even when nothing moved.
    for (std::size_t i = 0; i < epochs.size(); ++i) EXPECT_EQ(debug(epochs[i]), debug(before[i]));
  }
}

TEST(EphemerisGenerationError, BecomesAPropagationErrorWithItsText) {
  // A local type with nothing but to_string() shows that this is all the conversion asks of an
  // error type.
  struct GenerationError {
    std::string to_string() const { return "SPK evaluation error: no coverage"; }
  };
  const ContextError e = fmt_ephemeris_generation_error(GenerationError{});
  EXPECT_EQ(e.code(), ContextError::Code::Propagation);
  EXPECT_EQ(e.to_string(), "Propagation error: SPK evaluation error: no coverage");
}

}  // namespace
}  // namespace korvanis::data
