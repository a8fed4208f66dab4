// The DE405 sample kernel written by tools/de405_to_spk.py, read by the
// engine, against python3-jplephem reading the same file, against the casacore
// table's coefficients evaluated with NumPy, and against DE405's own initial
// conditions (see de405_reference.py, run at build time).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "kernels/spk.h"
#include "text/format.h"

namespace korvanis::kernels {
namespace {

const std::string kDir = KORVANIS_SAMPLE_DATA_DIR;

struct Row {
  char tag;
  std::int32_t target, center;
  double mjd;
  State state;
};

std::vector<Row> reference() {
  std::ifstream in(kDir + "/de405_reference.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Row r{};
    s >> r.tag >> r.target;
    if (r.tag == 'J') s >> r.center;
    s >> r.mjd;
    for (double& v : r.state) s >> v;
    rows.push_back(r);
  }
  return rows;
}

// 1 mm. Pluto's barycentre lies 30 to 49 AU out, where one unit in the last
// place of a km coordinate is itself about 1 mm: NumPy's chebval sums in another
// order and lands one unit away there, so two units of the distance are allowed too.
double position_tolerance(const State& want) {
  const double r = std::hypot(want[0], want[1], want[2]);
  return std::max(1e-6, 2 * std::nextafter(r, INFINITY) - 2 * r);
}

double distance(const State& a, const State& b, int from) {
  return std::hypot(a[from] - b[from], a[from + 1] - b[from + 1], a[from + 2] - b[from + 2]);
}

class De405 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto file = SPKSet::load_file(kDir + "/de405.bsp");
    ASSERT_TRUE(file) << file.error().to_string();
    set_ = new SPKSet(spk_set_absorb_file(std::move(*file)));
  }
  static void TearDownTestSuite() { delete set_; }
  static SPKSet* set_;
};
SPKSet* De405::set_ = nullptr;

TEST_F(De405, KernelLayout) {
  EXPECT_EQ(set_->pair_count(), 14u);
  for (auto [t, c] : {std::pair{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
                      {9, 0}, {10, 0}, {199, 1}, {299, 2}, {399, 3}, {301, 3}}) {
    EXPECT_TRUE(set_->contains(t, c)) << t << " " << c;
  }
  const auto& emb = dynamic_cast<const ChebyshevSegment&>(*set_->find(3, 0)->segments[0]);
  EXPECT_EQ(emb.coefficient_count(), 13u);
  EXPECT_EQ(emb.intlen(), 16 * 86400);
  // 1959-12-09 to 2060-02-?? : the span of casacore's table.
  EXPECT_EQ(set_->state(399, 0, 36911.9).error(), SpkError::no_coverage(36911.9, 399, 3));
  EXPECT_TRUE(set_->state(399, 0, 36912.0));
  EXPECT_TRUE(set_->state(399, 0, 73488.0));
}

TEST_F(De405, AgreesWithJplephemCasacoreAndTheInitialConditions) {
  const auto rows = reference();
  ASSERT_GT(rows.size(), 8000u);
  std::size_t counts[3] = {0, 0, 0};
  double worst_position = 0, worst_velocity = 0;
  for (const Row& r : rows) {
    std::expected<State, SpkError> got;
    switch (r.tag) {
      case 'J': got = set_->state(r.target, r.center, r.mjd); ++counts[0]; break;
      case 'C': got = set_->state_relative_to_ssb(r.target, r.mjd); ++counts[1]; break;
      case 'I':
        got = r.target == 301 ? set_->state(301, 399, r.mjd) : set_->state_relative_to_ssb(r.target, r.mjd);
        ++counts[2];
        break;
      default: FAIL() << "unknown reference line " << r.tag;
    }
    ASSERT_TRUE(got) << r.tag << " " << r.target << " " << r.mjd << ": " << got.error().to_string();
    const double dp = distance(*got, r.state, 0), dv = distance(*got, r.state, 3);
    EXPECT_LE(dp, position_tolerance(r.state)) << r.tag << " " << r.target << " " << r.center << " " << r.mjd;
    // 1 micrometre per second: far below any use, well above evaluation noise.
    EXPECT_LE(dv, 1e-9) << r.tag << " " << r.target << " " << r.center << " " << r.mjd;
    worst_position = std::max(worst_position, dp);
    worst_velocity = std::max(worst_velocity, dv);
  }
  EXPECT_EQ(counts[0], 14u * 306);
  EXPECT_EQ(counts[1], 14u * 306);
  EXPECT_EQ(counts[2], 11u);
  RecordProperty("worst_position_km", text::sci(worst_position));
  RecordProperty("worst_velocity_km_s", text::sci(worst_velocity));
}

}  // namespace
}  // namespace korvanis::kernels
