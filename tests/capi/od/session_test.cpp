// Session refits through the C interface: what a refit hands the
// determination (the active observations, the latest fit as seed, the
// session's force model), what it keeps, and how history reads and the
// comparison of fits see the kept results. The determination is replaced by
// the engine's refine from a known start, so that every fit is known.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/context_handle.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "capi/orbit_conversion.h"
#include "capi/od/data_context.h"
#include "capi/od/truth_records.h"
#include "capi/session_determination.h"
#include "capi/od/c_results.h"
#include "korvanis.h"
#include "od/fit_covariance.h"
#include "od/refine_inputs.h"
#include "time/iso.h"

namespace korvanis::capi::session_testing {
namespace {

using testing::kDeg;
using testing::kTruth;
using testing::Records;
using testing::truth_records;

orbits::Orbits start_table() {
  coords::Coordinate c;
  c.representation = coords::Representation::Cartesian;
  c.t = time::Epoch::tdb(60000.0);
  c.origin = coords::Origin::Sun;
  c.frame = coords::Frame::ICRF;
  c.elements = {-2.1 + 1e-6, 1.6, 0.2, -0.0068, -0.0079 - 1e-8, 0.0009};
  c.covariance = coords::StateCovariance{};
  for (std::size_t i = 0; i < 6; ++i) (*c.covariance)[i * 7] = i < 3 ? 1e-4 : 1e-8;
  return *orbits::Orbits::try_new({"start"}, {std::nullopt}, {c});
}

// What the determination saw at each call.
struct Seen {
  std::size_t n_active = 0;
  bool seeded = false;
  std::optional<std::array<double, 6>> seed_state;
  bool seed_cartesian = false;
  bool has_force_model = false;
};

struct SessionFixture : ::testing::Test {
  std::vector<Seen> seen;
  std::vector<std::array<double, 6>> returned;  // the state of each fit the determination gave
  SessionDetermination previous;
  std::optional<std::string> fail_with;

  void SetUp() override {
    previous = set_session_determination([this](std::span<const observations::OpticalObservation> active,
                                                const std::optional<orbits::Orbits>& seed,
                                                const data::EngineContext& context, const od::ODConfig& config)
                                             -> std::expected<od::ODResult, std::string> {
      Seen s;
      s.n_active = active.size();
      s.seeded = seed.has_value();
      if (seed) {
        const auto& e = seed->coordinates()[0].elements;
        s.seed_state = std::array<double, 6>{e[0], e[1], e[2], e[3], e[4], e[5]};
        s.seed_cartesian = seed->coordinates()[0].representation == coords::Representation::Cartesian;
      }
      s.has_force_model = config.shared_force_model != nullptr;
      seen.push_back(s);
      if (fail_with) return std::unexpected(*fail_with);
      auto fit = od::refine_records(seed ? od::clone_orbits(*seed) : start_table(), active, *context.ephemeris(), config);
      if (!fit) return std::unexpected(fit.error().to_string());
      // Each fit a little apart from the one before (noise-free astrometry
      // would give the same fit every time), so that seeds can be told apart.
      auto& e = fit->orbit.coordinates()[0].elements;
      e[0] += 1e-7 * static_cast<double>(seen.size());
      returned.push_back({e[0], e[1], e[2], e[3], e[4], e[5]});
      return std::move(*fit);
    });
  }
  void TearDown() override { set_session_determination(previous); }
};

using OdOut = testing::OdResultOwner;
struct SessionPtr {
  KorvanisSession* s;
  ~SessionPtr() { korvanis_session_free(s); }
};

TEST_F(SessionFixture, RefineThenHistoryThenDiff) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  COdConfig config;
  std::memset(&config, 0, sizeof config);
  SessionPtr session{korvanis_session_new(records.records.data(), records.records.size(), &config)};
  ASSERT_NE(session.s, nullptr) << korvanis_last_error();

  // Nothing to compare or read yet.
  CSessionDiff diff;
  EXPECT_EQ(korvanis_session_diff(session.s, 0, &diff), -1);
  EXPECT_STREQ(korvanis_last_error(), "prior_idx 0 out of bounds (history has 0)");
  OdOut none;
  EXPECT_EQ(korvanis_session_get_history(session.s, 0, &none.r), -1);
  EXPECT_STREQ(korvanis_last_error(), "history index 0 out of bounds (history has 0)");

  OdOut first;
  ASSERT_EQ(korvanis_session_refine(session.s, ctx.get(), &first.r), 0) << korvanis_last_error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].seeded);  // the first refit starts without a seed
  EXPECT_EQ(seen[0].n_active, records.records.size());
  EXPECT_TRUE(seen[0].has_force_model);
  EXPECT_EQ(korvanis_session_history_len(session.s), 1u);
  EXPECT_EQ(first.r.n_residuals, records.records.size());
  EXPECT_EQ(first.r.termination > 0, true);

  // History entry 0 is the same record, and a fresh copy of it.
  OdOut again;
  ASSERT_EQ(korvanis_session_get_history(session.s, 0, &again.r), 0) << korvanis_last_error();
  EXPECT_EQ(std::memcmp(again.r.orbit.state, first.r.orbit.state, sizeof first.r.orbit.state), 0);
  EXPECT_EQ(std::memcmp(again.r.covariance, first.r.covariance, sizeof first.r.covariance), 0);
  ASSERT_EQ(again.r.n_residuals, first.r.n_residuals);
  EXPECT_NE(again.r.residuals, first.r.residuals);
  EXPECT_EQ(again.r.residuals[3].ra_residual_arcsec, first.r.residuals[3].ra_residual_arcsec);

  // Mask one observation: the second refit sees one fewer, seeded by the first fit.
  ASSERT_EQ(korvanis_session_mask(session.s, 5), 0);
  OdOut second;
  ASSERT_EQ(korvanis_session_refine(session.s, ctx.get(), &second.r), 0) << korvanis_last_error();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].seeded);
  EXPECT_EQ(seen[1].n_active, records.records.size() - 1);
  ASSERT_TRUE(seen[1].seed_state.has_value());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*seen[1].seed_state)[i], first.r.orbit.state[i]);

  ASSERT_EQ(korvanis_session_diff(session.s, 0, &diff), 0);
  EXPECT_EQ(diff.n_observations_delta, -1);
  EXPECT_EQ(diff.iterations_delta, static_cast<std::int64_t>(second.r.iterations) - first.r.iterations);
  EXPECT_EQ(diff.update_norm_current, second.r.update_norm);
  EXPECT_EQ(diff.update_norm_prior, first.r.update_norm);
  EXPECT_EQ(diff.reduced_chi2_delta, second.r.statistics.reduced_chi2 - first.r.statistics.reduced_chi2);
  ASSERT_EQ(korvanis_session_diff(session.s, 1, &diff), 0);
  EXPECT_EQ(diff.n_observations_delta, 0);
  EXPECT_EQ(diff.iterations_delta, 0);
  EXPECT_EQ(diff.reduced_chi2_delta, 0.0);

  // A failed determination keeps history and mask.
  fail_with = "no orbit today";
  OdOut failed;
  std::memset(&failed.r, 0x5a, sizeof failed.r);
  EXPECT_EQ(korvanis_session_refine(session.s, ctx.get(), &failed.r), -2);
  EXPECT_STREQ(korvanis_last_error(), "session.refine failed: no orbit today");
  std::memset(&failed.r, 0, sizeof failed.r);
  EXPECT_EQ(korvanis_session_history_len(session.s), 2u);
  EXPECT_EQ(korvanis_session_n_masked(session.s), 1u);
  EXPECT_EQ(korvanis_session_get_history(session.s, 2, &failed.r), -1);
  EXPECT_STREQ(korvanis_last_error(), "history index 2 out of bounds (history has 2)");
}

// Fits delivered in Keplerian or Cometary elements: every refit still starts
// from Cartesian elements, those of the latest fit (not of an older one), and
// the delivered elements are those of that Cartesian fit.
TEST_F(SessionFixture, RefitsStartFromTheLatestFitInCartesianElements) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  constexpr double kGmSun = 2.959122082855911e-4;  // DE405, AU³/day²
  for (const std::int32_t representation : {1, 2}) {
    seen.clear();
    returned.clear();
    COdConfig config;
    std::memset(&config, 0, sizeof config);
    config.output_representation = representation;
    SessionPtr session{korvanis_session_new(records.records.data(), records.records.size(), &config)};
    ASSERT_NE(session.s, nullptr) << korvanis_last_error();
    std::array<OdOut, 3> fits;
    for (std::size_t k = 0; k < fits.size(); ++k) {
      if (k > 0) ASSERT_EQ(korvanis_session_mask(session.s, 2 * k), 0);
      ASSERT_EQ(korvanis_session_refine(session.s, ctx.get(), &fits[k].r), 0)
          << "representation " << representation << ", refit " << k << ": " << korvanis_last_error();
      EXPECT_EQ(fits[k].r.covariance_representation, representation);
    }
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_FALSE(seen[0].seeded);
    for (std::size_t k = 1; k < 3; ++k) {
      ASSERT_TRUE(seen[k].seed_state.has_value()) << k;
      EXPECT_TRUE(seen[k].seed_cartesian) << k;
      EXPECT_EQ(*seen[k].seed_state, returned[k - 1]) << "refit " << k << " is not seeded by the latest fit";
    }
    EXPECT_NE(returned[1], returned[0]);  // the latest and the oldest fit differ
    // The delivered eccentricity (element 1 in both) is that of the Cartesian fit.
    for (std::size_t k = 0; k < 3; ++k) {
      const std::array<double, 6>& x = returned[k];
      const double r = std::hypot(x[0], x[1], x[2]);
      const double v2 = x[3] * x[3] + x[4] * x[4] + x[5] * x[5];
      const double rv = x[0] * x[3] + x[1] * x[4] + x[2] * x[5];
      double e2 = 0.0;
      for (std::size_t i = 0; i < 3; ++i) e2 += std::pow(((v2 - kGmSun / r) * x[i] - rv * x[3 + i]) / kGmSun, 2);
      EXPECT_NEAR(fits[k].r.orbit.state[1], std::sqrt(e2), 1e-10) << k;
    }
  }
  // Spherical elements are refused once the fit is made, as a determination
  // refuses them, and nothing is kept.
  COdConfig config;
  std::memset(&config, 0, sizeof config);
  config.output_representation = 3;
  SessionPtr session{korvanis_session_new(records.records.data(), records.records.size(), &config)};
  ASSERT_NE(session.s, nullptr) << korvanis_last_error();
  OdOut refused;
  EXPECT_EQ(korvanis_session_refine(session.s, ctx.get(), &refused.r), -2);
  EXPECT_STREQ(korvanis_last_error(),
               "session.refine failed: differential correction failed: output representation Spherical is not "
               "supported for OD — use Cartesian, Keplerian, or Cometary");
  EXPECT_EQ(korvanis_session_history_len(session.s), 0u);
}

TEST_F(SessionFixture, NullArguments) {
  auto ctx = testing::data_dir_context();
  const Records records = truth_records();
  COdConfig config;
  std::memset(&config, 0, sizeof config);
  SessionPtr session{korvanis_session_new(records.records.data(), records.records.size(), &config)};
  OdOut out;
  EXPECT_EQ(korvanis_session_refine(nullptr, ctx.get(), &out.r), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  EXPECT_EQ(korvanis_session_refine(session.s, nullptr, &out.r), -1);
  EXPECT_EQ(korvanis_session_refine(session.s, ctx.get(), nullptr), -1);
  EXPECT_EQ(korvanis_session_get_history(nullptr, 0, &out.r), -1);
  EXPECT_EQ(korvanis_session_get_history(session.s, 0, nullptr), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace korvanis::capi::session_testing
