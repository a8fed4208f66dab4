// The wrapper's refine and evaluate on the real engine, against the same
// engine call made directly through the C interface: a fit of noise-free
// astrometry of a known main-belt orbit (the C interface's own refine
// fixture) must come back through the wrapper with every number the C record
// holds, bit for bit, since both runs are the same deterministic computation.
#ifdef KORVANIS_WRAPPER_OVER_ENGINE
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "capi/od/truth_records.h"
#include "engine_api.h"
#include "od_records.h"

namespace korvanis {
namespace {

struct ContextFree {
  void operator()(KorvanisContext* c) const { engine_api().korvanis_context_free(c); }
};

std::unique_ptr<KorvanisContext, ContextFree> sample_context() {
  const CDataDirOptions offline{KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  const std::string dir = std::string(KORVANIS_SAMPLE_DATA_DIR) + "/datadir";
  return std::unique_ptr<KorvanisContext, ContextFree>(
      engine_api().korvanis_context_from_data_dir_with(dir.c_str(), &offline));
}

// 150 km and 17 mm/s off the truth, with a loose covariance.
Orbit start_orbit() {
  Orbit o;
  o.epoch = 60000.0;
  o.elements = {-2.1 + 1e-6, 1.6, 0.2, -0.0068, -0.0079 - 1e-8, 0.0009};
  o.origin = Body{Body::Sun, 0};
  std::array<double, 36> cov{};
  for (std::size_t i = 0; i < 6; ++i) cov[i * 7] = i < 3 ? 1e-4 : 1e-8;
  o.covariance = cov;
  return o;
}

void expect_rows(const std::vector<Residual>& got, const CResidual* want, std::size_t n) {
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].obs_id, want[i].obs_id);
    EXPECT_EQ(got[i].epoch.mjd, want[i].epoch_mjd_tdb);
    EXPECT_EQ(got[i].ra_residual_arcsec, want[i].ra_residual_arcsec);
    EXPECT_EQ(got[i].dec_residual_arcsec, want[i].dec_residual_arcsec);
    EXPECT_EQ(got[i].chi2, want[i].chi2);
    EXPECT_EQ(got[i].selected, want[i].selected != 0);
    EXPECT_EQ(got[i].rejection_reason, want[i].rejection_reason);
  }
}

TEST(OdEngine, RefineAndEvaluateCarryTheEnginesRecord) {
  auto ctx = sample_context();
  ASSERT_TRUE(ctx) << engine_api().korvanis_last_error();
  const testing::Records records = testing::truth_records();
  const Orbit orbit = start_orbit();
  COdConfig config;
  std::memset(&config, 0, sizeof config);  // the Approximate tier, state only, Cartesian

  auto fit = refine(nullptr, ctx.get(), orbit, records.records.data(), records.records.size(), config);
  ASSERT_TRUE(fit) << fit.error().display();

  const EngineApi& api = engine_api();
  auto c_orbit = orbit_to_c(orbit);
  ASSERT_TRUE(c_orbit);
  auto want = std::make_unique<COdResult>();
  ASSERT_EQ(api.korvanis_refine(ctx.get(), &c_orbit->record, records.records.data(), records.records.size(), &config,
                                want.get()),
            0)
      << api.korvanis_last_error();
  EXPECT_EQ(fit->orbit.epoch, want->orbit.epoch_mjd_tdb);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fit->orbit.elements[i], want->orbit.state[i]) << i;
  EXPECT_EQ(fit->orbit.origin.naif_id(), want->orbit.origin_naif_id);
  EXPECT_EQ(0, std::memcmp(fit->covariance.data(), want->covariance, sizeof want->covariance));
  EXPECT_EQ(0, std::memcmp(fit->orbit.covariance->data(), want->orbit.covariance, sizeof want->orbit.covariance));
  EXPECT_EQ(fit->summary.chi2, want->statistics.chi2);
  EXPECT_EQ(fit->summary.num_selected, want->statistics.num_selected);
  EXPECT_EQ(fit->iterations, static_cast<uint32_t>(want->iterations));
  EXPECT_EQ(fit->update_norm, want->update_norm);
  ASSERT_TRUE(fit->termination);
  EXPECT_EQ(static_cast<int32_t>(*fit->termination) + 1, want->termination);
  EXPECT_EQ(fit->acceptability.rms_value_arcsec, want->acceptability.rms_value_arcsec);
  EXPECT_EQ(fit->acceptability.radar_fit_ok.has_value(), want->acceptability.radar_fit_ok != 255);
  EXPECT_EQ(fit->force_model_used, 0u);
  EXPECT_EQ(fit->solve_for_used.mode, SolveForUsed::state_only);
  expect_rows(fit->residuals, want->residuals, want->n_residuals);

  // The fitted orbit fed back as it stands: the evaluation's rows are the engine's.
  auto eval = evaluate(nullptr, ctx.get(), fit->orbit, records.records.data(), records.records.size(), config);
  ASSERT_TRUE(eval) << eval.error().display();
  auto fitted = orbit_to_c(fit->orbit);
  ASSERT_TRUE(fitted);
  CEvaluateResult rows;
  std::memset(&rows, 0, sizeof rows);
  ASSERT_EQ(api.korvanis_evaluate(ctx.get(), &fitted->record, records.records.data(), records.records.size(), &config,
                                  &rows),
            0);
  expect_rows(eval->residuals, rows.residuals, rows.n_residuals);
  EXPECT_EQ(eval->summary.chi2, rows.statistics.chi2);
  api.korvanis_evaluate_result_free(&rows);
  api.korvanis_od_result_free(want.get());

  // A Keplerian delivery reads as one orbit in that representation, state and
  // covariance exactly as the engine's row carries them.
  COdConfig keplerian = config;
  keplerian.output_representation = 1;
  auto kep = refine(nullptr, ctx.get(), orbit, records.records.data(), records.records.size(), keplerian);
  ASSERT_TRUE(kep) << kep.error().display();
  auto kep_want = std::make_unique<COdResult>();
  std::memset(kep_want.get(), 0, sizeof(COdResult));
  ASSERT_EQ(api.korvanis_refine(ctx.get(), &c_orbit->record, records.records.data(), records.records.size(),
                                &keplerian, kep_want.get()),
            0);
  EXPECT_EQ(kep->orbit.representation, 1);
  EXPECT_EQ(kep->covariance_representation, 1u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kep->orbit.elements[i], kep_want->orbit.state[i]) << i;
  ASSERT_TRUE(kep->orbit.covariance);
  for (int i = 0; i < 36; ++i) EXPECT_EQ((*kep->orbit.covariance)[i], kep_want->orbit.covariance[i]) << i;
  api.korvanis_od_result_free(kep_want.get());
}

}  // namespace
}  // namespace korvanis
#endif
