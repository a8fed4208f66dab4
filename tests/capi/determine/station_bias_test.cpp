// Station biases through the C interface: astrometry of a known orbit from
// three sites, one of which reports every position 0.5" east and 0.3" south
// of the truth. With fit_station_biases set, the determination must find that
// offset at that site, and nothing at the other two, each within three of
// its own reported sigmas, and hand the three estimates back in the result
// record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/observation_records.h"
#include "capi/od/c_results.h"
#include "capi/od/data_context.h"
#include "korvanis.h"
#include "support/determine_fixtures.h"

namespace korvanis::capi::station_bias_testing {
namespace {

using od::determine_testing::kDetArcsecRad;
using od::determine_testing::kDetRadToDeg;

constexpr double kT0 = ephemerides::testing::kT0;
constexpr double kPlantedRa = 0.5;    // arcsec on the sky, east
constexpr double kPlantedDec = -0.3;  // arcsec

struct Estimate {
  std::string code;
  std::uint64_t n_obs;
  double ra, sigma_ra, dec, sigma_dec, significance;
};

// Nine nights over two years, six shots a night taken in turn by the three
// sites, 0.05" of noise; 691 carries the planted offset. The fit runs with
// the flag (and the record's prior sigma and minimum count) given.
std::vector<Estimate> fitted_biases(std::uint8_t flag, double prior_sigma, std::uint64_t min_obs, int* status) {
  auto ctx = testing::data_dir_context();
  const coords::Coordinate truth = ephemerides::testing::main_belt(kT0);
  std::vector<double> starts;
  for (int k = -4; k <= 4; ++k) starts.push_back(kT0 + 90.0 * k);
  const auto shots = od::determine_testing::nights(starts, 6, {"568", "691", "807"});
  std::vector<observations::OpticalObservation> optical =
      od::determine_testing::synthesize(truth, shots, 7, 0.05, 0, "2020 SB").records;
  for (observations::OpticalObservation& o : optical) {
    if (o.stn != "691") continue;
    o.ra += kPlantedRa / 3600.0 / std::cos(o.dec / kDetRadToDeg);
    o.dec += kPlantedDec / 3600.0;
  }
  auto records = optical_to_c(optical);
  EXPECT_TRUE(records.has_value()) << records.error();
  COdConfig config;
  std::memset(&config, 0, sizeof config);
  config.force_model = 2;
  config.origin.policy = 1;
  config.origin.explicit_naif = 10;
  config.fit_station_biases = flag;
  config.station_radec.sigma_prior_arcsec = prior_sigma;
  config.station_radec.min_obs_per_station = min_obs;
  testing::DetermineResultsOwner out;
  *status = korvanis_determine(ctx.get(), *records, optical.size(), nullptr, 0, nullptr, 0, &config, &out.r);
  free_optical_records(*records, optical.size());
  std::vector<Estimate> biases;
  if (*status != 0) return biases;
  EXPECT_EQ(out.r.n_entries, 1u);
  const CDetermineEntry& e = out.r.entries[0];
  EXPECT_EQ(e.delivered, 1) << (e.error ? e.error : "");
  EXPECT_EQ(e.result.station_biases == nullptr, e.result.n_station_biases == 0);
  for (std::size_t i = 0; i < e.result.n_station_biases; ++i) {
    const CStationBias& b = e.result.station_biases[i];
    EXPECT_EQ(b.has_timing, 0);
    biases.push_back({b.obs_code, b.n_obs, b.ra_arcsec, b.sigma_ra_arcsec, b.dec_arcsec, b.sigma_dec_arcsec,
                      b.significance});
  }
  return biases;
}

TEST(CDetermineStationBiases, ThePlantedOffsetIsFoundAtItsSiteAlone) {
  int status = -1;
  const std::vector<Estimate> biases = fitted_biases(1, 1.0, 0, &status);
  ASSERT_EQ(status, 0) << korvanis_last_error();
  ASSERT_EQ(biases.size(), 3u);
  const char* order[] = {"568", "691", "807"};  // order of first observation
  for (std::size_t i = 0; i < 3; ++i) {
    const Estimate& b = biases[i];
    EXPECT_EQ(b.code, order[i]);
    EXPECT_EQ(b.n_obs, 18u) << b.code;
    const bool planted = b.code == "691";
    const double want_ra = planted ? kPlantedRa : 0.0;
    const double want_dec = planted ? kPlantedDec : 0.0;
    // The data, not the 1" prior, decide the estimate (about 0.03" and 0.015"
    // here), and it lies within 3 sigma of the truth.
    EXPECT_GT(b.sigma_ra, 0.0) << b.code;
    EXPECT_LT(b.sigma_ra, 0.05) << b.code;
    EXPECT_GT(b.sigma_dec, 0.0) << b.code;
    EXPECT_LT(b.sigma_dec, 0.05) << b.code;
    EXPECT_LT(std::fabs(b.ra - want_ra), 3.0 * b.sigma_ra) << b.code << ": " << b.ra << " ± " << b.sigma_ra;
    EXPECT_LT(std::fabs(b.dec - want_dec), 3.0 * b.sigma_dec) << b.code << ": " << b.dec << " ± " << b.sigma_dec;
    EXPECT_DOUBLE_EQ(b.significance, std::max(std::fabs(b.ra) / b.sigma_ra, std::fabs(b.dec) / b.sigma_dec));
  }
  EXPECT_GT(biases[1].significance, 10.0);
}

// The minimum count decides which sites get a model: 18 observations each,
// so a minimum of 19 models none (an empty model list, no estimate), and the
// flag off gives no estimates either.
TEST(CDetermineStationBiases, TheMinimumCountAndTheFlagDecide) {
  for (const auto& [flag, min_obs] : std::vector<std::pair<std::uint8_t, std::uint64_t>>{{1, 19}, {0, 1}}) {
    int status = -1;
    const std::vector<Estimate> biases = fitted_biases(flag, 0.0, min_obs, &status);
    ASSERT_EQ(status, 0) << korvanis_last_error();
    EXPECT_TRUE(biases.empty()) << int(flag) << " " << min_obs;
  }
  int status = -1;
  const std::vector<Estimate> biases = fitted_biases(1, 0.0, 18, &status);
  ASSERT_EQ(status, 0) << korvanis_last_error();
  EXPECT_EQ(biases.size(), 3u);
}

}  // namespace
}  // namespace korvanis::capi::station_bias_testing
