// Origin shifts and body states on the DE405 sample kernel against
// python3-jplephem (body_state_reference.py), and the translation memo against
// direct chain evaluations with its hits and misses counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "coords/body_state.h"
#include "coords/origin_shift.h"
#include "kernels_fixture.h"
#include "text/format.h"

namespace korvanis::coords {
namespace {

using testing::CountedSet;
using testing::ReferenceTable;

// The kernel file and the reference table are loaded once and shared by the tests of the suite.
// The evaluation counter and worst_mm_ therefore carry over from test to test: counts must be
// taken as differences, and a recorded worst_position_mm also includes earlier tests of the same
// run.
class De405Shifts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kernels_ = new CountedSet(testing::counted_file(testing::sample_kernel()));
    reference_ = new ReferenceTable(testing::jplephem_reference());
    // The epochs come from the table's own keys, so the exact lookup of a double in ref() finds
    // them again; the set drops the repeats over bodies and frames.
    for (const auto& [key, state] : *reference_) epochs_.insert(std::get<2>(key));
  }
  static void TearDownTestSuite() {
    delete kernels_;
    delete reference_;
  }

  static const kernels::SPKSet& spk() { return kernels_->set; }
  // Barycentric reference state; the barycentre itself is zero.
  static State6 ref(std::int32_t body, Frame frame, double mjd) {
    if (body == 0) return State6{};
    const auto it = reference_->find({body, static_cast<int>(frame), mjd});
    // ASSERT_ macros cannot be used in a function that returns a value, so a missing key is
    // recorded as a failure here and a zero state is returned instead of dereferencing end().
    EXPECT_NE(it, reference_->end()) << body << " " << static_cast<int>(frame) << " " << mjd;
    return it == reference_->end() ? State6{} : it->second;
  }
  static State6 ref(std::int32_t target, std::int32_t center, Frame frame, double mjd) {
    const State6 t = ref(target, frame, mjd), c = ref(center, frame, mjd);
    State6 d;
    for (int i = 0; i < 6; ++i) d[i] = t[i] - c[i];
    return d;
  }

  // 1 mm and 1 micrometre per second. Beyond about 20 AU one unit in the last
  // place of a coordinate is itself near 1 mm, and jplephem sums its Chebyshev
  // series in another order, so a few units of the largest distance involved
  // are allowed there.
  static void expect_close(const State6& got, const State6& want, double largest_au, const std::string& what) {
    // At 1 AU four units in the last place are about 0.13 mm and the 1 mm floor decides. At 30 AU
    // one unit is 3.6e-15 AU, about 0.53 mm, and the limit becomes 2.1 mm.
    const double ulp = std::nextafter(largest_au, INFINITY) - largest_au;
    const double position_tol = std::max(1e-6 / kAuKm, 4 * ulp);
    // 1e-9 km/s is multiplied by the seconds of a day to match states in AU per day, giving about
    // 5.8e-13.
    const double velocity_tol = 1e-9 / kAuKm * kDaySeconds;
    const double dp = std::hypot(got[0] - want[0], got[1] - want[1], got[2] - want[2]);
    const double dv = std::hypot(got[3] - want[3], got[4] - want[4], got[5] - want[5]);
    EXPECT_LE(dp, position_tol) << what << ": " << dp * kAuKm * 1e6 << " mm";
    EXPECT_LE(dv, velocity_tol) << what;
    worst_mm_ = std::max(worst_mm_, dp * kAuKm * 1e6);
  }
  static double norm(const State6& s) { return std::hypot(s[0], s[1], s[2]); }

  static CountedSet* kernels_;
  static ReferenceTable* reference_;
  static std::set<double> epochs_;
  static double worst_mm_;
};
CountedSet* De405Shifts::kernels_ = nullptr;
ReferenceTable* De405Shifts::reference_ = nullptr;
std::set<double> De405Shifts::epochs_;
double De405Shifts::worst_mm_ = 0;

const Origin kChained[] = {Origin::Sun, Origin::Mercury, Origin::Venus, Origin::Earth, Origin::Moon,
                           Origin::MarsBarycenter, Origin::JupiterBarycenter, Origin::SaturnBarycenter,
                           Origin::UranusBarycenter, Origin::NeptuneBarycenter, Origin::PlutoBarycenter};

TEST_F(De405Shifts, BodyStatesAgreeWithJplephem) {
  // The loops run over this set, so an empty or shortened table would otherwise let them compare
  // little or nothing.
  ASSERT_EQ(epochs_.size(), 13u);
  std::size_t compared = 0;
  for (std::int32_t body : {10, 199, 299, 399, 301, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
      for (double m : epochs_) {
        const State6 want = ref(body, frame, m);
        expect_close(body_state(spk(), body, 0, frame, m), want, norm(want),
                     text::fill("body {} {} {}", text::integer(body), fmt_frame_debug(frame), text::plain(m)));
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 14u * 2 * 13);
  RecordProperty("worst_position_mm", text::sci(worst_mm_));
}

TEST_F(De405Shifts, StatesBetweenOriginsAgreeWithJplephem) {
  const std::pair<Origin, Origin> pairs[] = {
      {Origin::Sun, Origin::SolarSystemBarycenter}, {Origin::SolarSystemBarycenter, Origin::Sun},
      {Origin::Earth, Origin::Sun},                 {Origin::Moon, Origin::Earth},
      {Origin::Earth, Origin::Moon},                {Origin::MarsBarycenter, Origin::Earth},
      {Origin::Venus, Origin::Mercury},             {Origin::JupiterBarycenter, Origin::Sun},
      {Origin::PlutoBarycenter, Origin::NeptuneBarycenter},
  };
  for (const auto& [target, center] : pairs) {
    // Galactic is accepted here, though body_state refuses it, so the table needs reference states
    // in that frame too.
    for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000, Frame::Galactic}) {
      for (double m : epochs_) {
        const auto got = transform_state_origin(spk(), target, center, time::Epoch::tdb(m), frame);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->origin, center);
        EXPECT_EQ(got->frame, frame);
        EXPECT_EQ(got->t, time::Epoch::tdb(m));
        const std::int32_t t = target.naif_id(), c = center.naif_id();
        // The tolerance follows the larger barycentric distance, not the separation: the Moon is
        // about 0.0026 AU from the Earth, but the expected state results from subtracting two
        // vectors of about 1 AU, whose rounding stays in the difference.
        expect_close(got->state, ref(t, c, frame, m), std::max(norm(ref(t, frame, m)), norm(ref(c, frame, m))),
                     fmt_origin_debug(target) + " from " + fmt_origin_debug(center) + " " + fmt_frame_debug(frame));
      }
    }
  }
  RecordProperty("worst_position_mm", text::sci(worst_mm_));
}

TEST_F(De405Shifts, TranslationsAgreeWithJplephem) {
  kernels::GmTable gm;
  // One cache serves all epochs and pairs, so an entry returned for the wrong epoch or origins
  // would show up as a wrong state.
  TransformCache cache(gm, &spk());
  for (double m : epochs_) {
    for (const Origin& from : kChained) {
      // Sun and Earth are also in kChained, so equal origins occur; they must give a zero offset,
      // not an error.
      for (const Origin& to : {Origin::SolarSystemBarycenter, Origin::Sun, Origin::Earth}) {
        const auto got = origin_offset_cached(cache, from, to, m);
        ASSERT_TRUE(got) << got.error().to_string();
        const std::int32_t f = from.naif_id(), t = to.naif_id();
        // The offset is the state of the first origin relative to the second, in ICRF axes: from
        // the Sun to the barycentre it is the Sun's barycentric state.
        expect_close(*got, ref(f, t, Frame::ICRF, m),
                     std::max(norm(ref(f, Frame::ICRF, m)), norm(ref(t, Frame::ICRF, m))),
                     fmt_origin_debug(from) + " from " + fmt_origin_debug(to));
      }
    }
  }
  RecordProperty("worst_position_mm", text::sci(worst_mm_));
}

// A batch of requests as a transform makes them: the memo must give the
// direct chains' states bit for bit, with exactly the expected misses.
TEST_F(De405Shifts, MemoGivesTheDirectChainsWithCountedHitsAndMisses) {
  // Segments evaluated on the way from an origin to the barycentre. The Earth goes 399 to 3 to 0,
  // so Earth to Sun costs 2 + 1 = 3. The default of 1 fits the Sun and the planet barycentres
  // requested here, not every possible origin.
  const auto legs = [](const Origin& o) -> std::int64_t {
    switch (o.tag()) {
      case OriginTag::SolarSystemBarycenter: return 0;
      case OriginTag::Mercury: case OriginTag::Venus: case OriginTag::Earth: case OriginTag::Moon: return 2;
      default: return 1;
    }
  };
  struct Request {
    Origin from, to;
    double epoch;
  };
  const double t0 = 51544.5, t1 = 60676.0;
  // The first and third differ in the epoch alone, so a memo keyed by the origins without the
  // epoch would miss three times instead of four and return a wrong state.
  const Request four[] = {{Origin::Earth, Origin::Sun, t0}, {Origin::Moon, Origin::Sun, t0},
                          {Origin::Earth, Origin::Sun, t1}, {Origin::JupiterBarycenter, Origin::Earth, t0}};
  const Request five[] = {{Origin::Earth, Origin::Sun, t0}, {Origin::Moon, Origin::Sun, t0},
                          {Origin::Earth, Origin::Sun, t1}, {Origin::JupiterBarycenter, Origin::Earth, t0},
                          {Origin::Venus, Origin::SolarSystemBarycenter, t1}};
  struct Pattern {
    const char* name;
    std::vector<Request> requests;
    std::int64_t misses;
  };
  std::vector<Pattern> patterns;
  patterns.push_back({"one translation twenty times", std::vector<Request>(20, four[0]), 1});
  Pattern cycle4{"four translations cycled five times", {}, 4};
  // With four slots replaced in turn, the fifth request overwrites the first just before it is
  // asked for again, and so on round the ring: 5 rounds of 5 requests give 25 misses.
  Pattern cycle5{"five translations cycled: the ring of four never hits", {}, 25};
  for (int round = 0; round < 5; ++round) {
    cycle4.requests.insert(cycle4.requests.end(), std::begin(four), std::end(four));
    cycle5.requests.insert(cycle5.requests.end(), std::begin(five), std::end(five));
  }
  patterns.push_back(cycle4);
  patterns.push_back(cycle5);
  // Each origin's batch in turn (ABAB... would miss; AABB hits).
  Pattern grouped{"two translations, each repeated in a run", {}, 2};
  for (int i = 0; i < 6; ++i) grouped.requests.push_back(five[4]);
  for (int i = 0; i < 6; ++i) grouped.requests.push_back(five[3]);
  patterns.push_back(grouped);

  kernels::GmTable gm;
  for (const Pattern& p : patterns) {
    // A fresh cache for each pattern, since entries left by an earlier one could turn expected
    // misses into hits.
    TransformCache cache(gm, &spk());
    std::int64_t hits = 0, misses = 0;
    for (const Request& r : p.requests) {
      // The direct chains first, outside the count.
      const State6 a = spk_state_between(r.from, spk(), r.epoch).value();
      const State6 b = spk_state_between(r.to, spk(), r.epoch).value();
      State6 km;
      // Subtracted in km and converted once. Converting each chain first could differ in the last
      // bit, and the comparison below is exact.
      for (int i = 0; i < 6; ++i) km[i] = a[i] - b[i];

      const std::int64_t before = kernels_->evaluations();
      const auto got = origin_offset_cached(cache, r.from, r.to, r.epoch);
      const std::int64_t evaluated = kernels_->evaluations() - before;
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, km_to_au(km)) << p.name;
      // Each request has at least one origin other than the barycentre, so a computed result
      // evaluates one segment or more and zero can be read as a hit.
      if (evaluated == 0) {
        ++hits;
      } else {
        ++misses;
        // A miss must walk both chains in full: Earth and Moon share the segment 3 to 0, but it is
        // evaluated again for each of them.
        EXPECT_EQ(evaluated, legs(r.from) + legs(r.to)) << p.name;
      }
    }
    EXPECT_EQ(misses, p.misses) << p.name;
    EXPECT_EQ(hits, static_cast<std::int64_t>(p.requests.size()) - p.misses) << p.name;
  }
}

TEST_F(De405Shifts, SwappedOriginsNegateAndEpochsKeepTheirScale) {
  const double m = 55197.0;
  const auto sun = transform_state_origin(spk(), Origin::Sun, Origin::SolarSystemBarycenter, time::Epoch::tdb(m),
                                          Frame::ICRF);
  const auto ssb = transform_state_origin(spk(), Origin::SolarSystemBarycenter, Origin::Sun, time::Epoch::tdb(m),
                                          Frame::ICRF);
  ASSERT_TRUE(sun && ssb);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ssb->state[i], -sun->state[i]);
  EXPECT_EQ(ssb->origin, Origin::Sun);

  // A UTC epoch stays UTC in the result; the kernels are read at its TDB instant.
  const time::Epoch utc{60000.25, time::TimeScale::UTC};
  const auto got = transform_state_origin(spk(), Origin::Moon, Origin::Earth, utc, Frame::EclipticJ2000);
  const auto at_tdb =
      transform_state_origin(spk(), Origin::Moon, Origin::Earth, time::Epoch::tdb(utc.mjd_tdb()), Frame::EclipticJ2000);
  ASSERT_TRUE(got && at_tdb);
  EXPECT_EQ(got->t.scale, time::TimeScale::UTC);
  EXPECT_EQ(got->t.mjd, 60000.25);
  EXPECT_EQ(got->state, at_tdb->state);
  // If the two scales gave the same number, the comparison above would prove nothing.
  EXPECT_NE(utc.mjd_tdb(), utc.mjd);
}

TEST_F(De405Shifts, RefusalsComeBeforeAnyKernelIsRead) {
  const Origin site = Origin::observatory("703");
  // 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so the first byte is shown as
  // U+FFFD and "(A" is kept.
  const Origin bad_site = Origin::observatory(Origin::Code{0xc3, 0x28, 0x41});
  const time::Epoch t = time::Epoch::tdb(51544.5);
  // The first case combines an observatory with ITRF93 and expects the observatory text: origins
  // are checked before the frame.
  const struct {
    Origin target, center;
    Frame frame;
    std::string text;
  } cases[] = {
      {site, Origin::Earth, Frame::ITRF93,
       "target origin is MPC observatory \"703\", which has no NAIF ID — resolve ground sites through Observer, not "
       "through the SPK chain"},
      {Origin::Earth, site, Frame::ICRF,
       "center origin is MPC observatory \"703\", which has no NAIF ID — resolve ground sites through Observer, not "
       "through the SPK chain"},
      {Origin::Moon, bad_site, Frame::Galactic,
       "center origin is MPC observatory \"\uFFFD(A\", which has no NAIF ID — resolve ground sites through "
       "Observer, not through the SPK chain"},
      {Origin::Moon, Origin::Earth, Frame::ITRF93,
       "Unsupported frame rotation: ICRF → ITRF93 — SPK states are ICRF and this path applies no Earth orientation "
       "model; request ICRF and rotate through the body-fixed transform instead"},
  };
  const std::int64_t before = kernels_->evaluations();
  for (const auto& c : cases) {
    const auto checked = check_origin_naif_ids(c.target, c.center, c.frame);
    ASSERT_FALSE(checked);
    EXPECT_EQ(fmt_naif_origin_error(checked.error()), c.text);
    const auto got = transform_state_origin(spk(), c.target, c.center, t, c.frame);
    ASSERT_FALSE(got);
    EXPECT_EQ(fmt_naif_origin_error(got.error()), c.text);
  }
  EXPECT_EQ(kernels_->evaluations(), before);
  // No kernel is passed, so this tells that the ids and the frame are acceptable, not that a
  // segment for the asteroid exists.
  EXPECT_TRUE(check_origin_naif_ids(Origin::asteroid(1), Origin::SolarSystemBarycenter, Frame::Galactic));

  // Outside the kernel's span the kernel's own text comes back unchanged.
  const auto late = transform_state_origin(spk(), Origin::Earth, Origin::Sun, time::Epoch::tdb(80000), Frame::ICRF);
  ASSERT_FALSE(late);
  EXPECT_EQ(fmt_naif_origin_error(late.error()), "No SPK segment covers epoch MJD TDB 80000 for target=399, center=3");
}

}  // namespace
}  // namespace korvanis::coords
