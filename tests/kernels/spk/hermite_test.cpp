// Type 13 segments on a trajectory that no window reproduces exactly: a
// Keplerian orbit sampled at irregular steps, read back through a written DAF
// and checked against SciPy's Hermite interpolation over the window the type 13
// rule picks (hermite_reference.py, run at test time). A window placed one
// record off, as an even window invites (m / 2 against (m - 1) / 2), moves
// these positions by up to 160 km with four states and far more with two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/spk.h"
#include "support/command_output.h"
#include "support/daf_writer.h"

namespace korvanis::kernels {
namespace {

struct Reference {
  std::vector<double> epochs;  // seconds past J2000 TDB
  std::vector<State> samples;
  // degree -> (MJD TDB, interpolated state)
  std::map<int, std::vector<std::pair<double, State>>> queries;
};

Reference run_reference() {
  Reference ref;
  std::istringstream lines(testing::python_output("tests/kernels/spk/hermite_reference.py"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream s(line);
    char tag = 0;
    int degree = 0;
    double t = 0;
    State state{};
    s >> tag;
    if (tag == 'Q') s >> degree;
    s >> t;
    for (double& v : state) s >> v;
    if (!s || (tag != 'S' && tag != 'Q')) {
      ADD_FAILURE() << "bad reference line: " << line;
      continue;
    }
    if (tag == 'S') {
      ref.epochs.push_back(t);
      ref.samples.push_back(state);
    } else {
      ref.queries[degree].emplace_back(t, state);
    }
  }
  return ref;
}

TEST(SpkType13, EvenAndOddWindowsMatchAnIndependentHermiteInterpolation) {
  const Reference ref = run_reference();
  ASSERT_EQ(ref.epochs.size(), 40u);
  ASSERT_EQ(ref.queries.size(), 4u);  // windows of 2, 3, 4 and 6 states

  testing::DafWriter writer(testing::DafWriter::Kind::Spk);
  for (const auto& [degree, queries] : ref.queries) {
    writer.add_spk(2000000 + degree, 10, 1, 13, ref.epochs.front(), ref.epochs.back(),
                   testing::type13_words(ref.samples, ref.epochs, degree));
  }
  auto daf = DafFile::from_bytes(writer.bytes());
  ASSERT_TRUE(daf) << daf.error().to_string();
  auto file = SPKSet::load_daf(std::move(*daf));
  ASSERT_TRUE(file) << file.error().to_string();
  const SPKSet set = spk_set_absorb_file(std::move(*file));

  for (const auto& [degree, queries] : ref.queries) {
    for (const auto& [mjd, want] : queries) {
      const auto got = set.state(2000000 + degree, 10, mjd);
      ASSERT_TRUE(got) << got.error().to_string();
      // Positions near 3e8 km, velocities near 30 km/s: both interpolations
      // agree to far below a millimetre; a misplaced window misses by metres
      // at aphelion and by km near perihelion.
      for (int i = 0; i < 3; ++i) EXPECT_NEAR((*got)[i], want[i], 1e-6) << "degree " << degree << " mjd " << mjd;
      for (int i = 3; i < 6; ++i) EXPECT_NEAR((*got)[i], want[i], 1e-12) << "degree " << degree << " mjd " << mjd;
    }
  }
}

}  // namespace
}  // namespace korvanis::kernels
