// The configuration record the wrapper builds for the engine: codes it must
// refuse rather than let the engine guess, and the text forms of its messages.
#ifdef KORVANIS_WRAPPER_OVER_ENGINE
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "od_config.h"

namespace korvanis {
namespace {

TEST(WrapperOdConfig, RefusesWhatTheEngineWouldMisread) {
  struct Case {
    // A plain function pointer takes only lambdas without captures, so each change has to be
    // written with constants.
    void (*change)(OdConfig&);
    const char* text;
  };
  // The path is given with length 13: 11 characters, the NUL and one byte after it. Without the
  // length the string would end before the NUL and the case would test nothing.
  const Case cases[] = {
      // A representation code above 3 would be read as spherical.
      {[](OdConfig& c) { c.output_representation = 4; }, "unknown representation code: 4 (code -1)"},
      {[](OdConfig& c) { c.output_representation = -1; }, "unknown representation code: -1 (code -1)"},
      // A path cut at its NUL byte would silently select the default table.
      {[](OdConfig& c) { c.debiasing.bias_dat_path = std::string("/d/bias.dat\0x", 13); },
       "debiasing.bias_dat_path contains a NUL byte (code -1)"},
  };
  for (const Case& c : cases) {
    // A new default configuration for each case keeps one bad value from hiding behind another.
    OdConfig config;
    c.change(config);
    auto r = od_config_to_c(config);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // The counterpart to the refusals: 3 is the highest representation code and must pass, and a
  // path without a NUL must arrive whole.
  OdConfig spherical;
  spherical.output_representation = 3;
  spherical.debiasing.bias_dat_path = "/d/bias.dat";
  auto r = od_config_to_c(spherical);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->record.output_representation, 3);
  EXPECT_STREQ(r->record.debiasing.bias_dat_path, "/d/bias.dat");
}

TEST(WrapperOdConfig, LayersAndTheirPositionsInMessages) {
  OdConfig config;
  WeightingLayer g96;
  g96.obs_code = "G96";
  g96.sigma_ra_arcsec = 0.2;
  g96.sigma_dec_arcsec = 0.3;
  // Only the end of the interval is set; the start stays absent and must reach the C record as
  // NaN, not as epoch 0.
  g96.end_epoch_mjd_tdb = 60000.0;
  config.weighting.layers = {WeightingLayer::nightly_layer(0.25), g96};
  auto r = od_config_to_c(config);
  ASSERT_TRUE(r.has_value());
  // This assertion guards the two references below, which index the C array directly.
  ASSERT_EQ(r->record.weighting.n_additional_layers, 2u);
  const COdWeightingLayer& n = r->record.weighting.additional_layers[0];
  const COdWeightingLayer& g = r->record.weighting.additional_layers[1];
  EXPECT_EQ(n.kind, KORVANIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING);
  // A nightly layer made from its gap alone has no time bounds, so both are NaN. The gap belongs
  // to this kind of layer; the station layer carries 0.0 there.
  EXPECT_TRUE(std::isnan(n.start_epoch_mjd_tdb) && std::isnan(n.end_epoch_mjd_tdb));
  EXPECT_EQ(n.max_gap_days, 0.25);
  EXPECT_EQ(std::memcmp(g.obs_code, "G96\0", 4), 0);
  EXPECT_TRUE(std::isnan(g.start_epoch_mjd_tdb));
  EXPECT_EQ(g.end_epoch_mjd_tdb, 60000.0);
  EXPECT_EQ(g.max_gap_days, 0.0);
  // Both codes break the printable ASCII rule, one by a tab and one by a letter outside ASCII. The
  // message escapes the tab as \t but shows the letter as it is. The position counts from 0, so
  // the second layer is [1].
  for (auto [code, text] : {std::pair{"C51\t", "weighting.additional_layers[1]: obs_code \"C51\\t\" must be printable "
                                                "ASCII with no whitespace \u2014 MPC station matching is exact and "
                                                "case-sensitive (code -1)"},
                            std::pair{"\xc3\xa9", "weighting.additional_layers[1]: obs_code \"\xc3\xa9\" must be "
                                                  "printable ASCII with no whitespace \u2014 MPC station matching is "
                                                  "exact and case-sensitive (code -1)"}}) {
    config.weighting.layers[1].obs_code = code;
    auto bad = od_config_to_c(config);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), text);
  }
}

TEST(WrapperOdConfig, DebugTextForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Whole numbers keep ".0" and zero keeps its sign. The exponent form begins at the small end
  // between 1e-4, written 0.0001, and 1e-5; at the large end 60000 is still plain and 1e16 is not.
  const std::pair<double, const char*> numbers[] = {{0.2, "0.2"},    {0.0, "0.0"},        {-0.0, "-0.0"},
                                                    {60000.0, "60000.0"}, {1e-5, "1e-5"}, {1.5e-7, "1.5e-7"},
                                                    {1e16, "1e16"},  {1e-4, "0.0001"},    {nan, "NaN"},
                                                    {-INFINITY, "-inf"}};
  for (auto [v, text] : numbers) EXPECT_EQ(debug_double(v), text);
  EXPECT_EQ(debug_quoted(std::string("a\"b\\\n\0\x01", 7)), "\"a\\\"b\\\\\\n\\0\\u{1}\"");
}

}  // namespace
}  // namespace korvanis
#endif
