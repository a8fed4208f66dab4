// The whole right-hand side at sample states against an independent Python
// model of the same forces (tests/forces/rhs_reference.py), which reads the
// sample kernels itself: every tier, both frames, barycentric and origin-centred
// integration, harmonics in full, blended and as point masses, excluded
// perturbers, Marsden terms with and without a time delay, radiation pressure
// and thrust. The script prints each case's inputs ("input" lines) and its
// acceleration ("case" lines); this test rebuilds the case from the inputs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "coords/origin.h"
#include "forces/equations_of_motion.h"
#include "forces/force_testing.h"
#include "forces/perturber_states.h"
#include "forces/point_mass.h"
#include "forces/propagation_context.h"
#include "forces/fixtures.h"
#include "support/sample_systems.h"
#include "support/command_output.h"
#include "text/parse.h"

namespace korvanis::forces {
namespace {

using coords::Frame;
using coords::Origin;
using testing::sample_system;

// An empty text gives an empty vector, and a separator at the end adds no empty last item: "a,b,"
// gives two items. Two separators in a row do give an empty item between them, which the callers
// then report as a missing '=' or as no number.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// The failure does not stop the caller. NaN stands in for the value so that the rest of the line
// is still parsed and its other errors are reported too.
double number(const std::string& text) {
  auto x = text::parse_double(text);
  if (!x) ADD_FAILURE() << "not a number: " << text;
  return x ? *x : std::nan("");
}

// Only the exact word "none" means absent; other text must be a number, so a misspelling fails the
// test instead of dropping the value.
std::optional<double> optional_number(const std::string& text) {
  if (text == "none") return std::nullopt;
  return number(text);
}

// The length is whatever the text holds, so callers check the size before they index.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  for (const std::string& s : split(text, ',')) out.push_back(number(s));
  return out;
}

// Names are matched against the library's own debug spelling of each origin, so the script has to
// print that same spelling.
Origin origin_named(const std::string& name) {
  for (const Origin& o : {Origin::Sun, Origin::Mercury, Origin::Venus, Origin::Earth, Origin::Moon,
                          Origin::MarsBarycenter, Origin::JupiterBarycenter, Origin::SaturnBarycenter,
                          Origin::UranusBarycenter, Origin::NeptuneBarycenter, Origin::PlutoBarycenter}) {
    if (coords::fmt_origin_debug(o) == name) return o;
  }
  if (name.starts_with("Asteroid(") && name.ends_with(")")) {
    // "Asteroid(" takes 9 characters and the closing bracket 1: "Asteroid(16)" has 12, so
    // substr(9, 2) gives "16".
    return Origin::asteroid(static_cast<std::uint32_t>(number(name.substr(9, name.size() - 10))));
  }
  ADD_FAILURE() << "unknown body " << name;
  return Origin::SolarSystemBarycenter;
}

// The inputs of one case, at their defaults until a key sets them. r and v go to the context
// unchanged, so with an origin set they are relative to that body.
struct Case {
  ForceModelTier tier = ForceModelTier::Standard;
  Frame frame = Frame::ICRF;
  double t = 0.0;
  Vec3<double> r{}, v{};
  OrbitParams params;
};

ForceModelTier tier_named(const std::string& name) {
  for (ForceModelTier tier : {ForceModelTier::Approximate, ForceModelTier::Basic, ForceModelTier::Standard}) {
    if (force_model_tier_name(tier) == name) return tier;
  }
  ADD_FAILURE() << "unknown tier " << name;
  return ForceModelTier::Standard;
}

// One "input" line: its tokens after the name, key=value in a fixed order.
void parse_input(const std::vector<std::string>& tokens, Case& c) {
  // Tokens 0 and 1 are the word "input" and the case name. A failed ASSERT below leaves only this
  // function, with the case partly filled, and the test reads on.
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::size_t eq = tokens[i].find('=');
    ASSERT_NE(eq, std::string::npos) << tokens[i];
    const std::string key = tokens[i].substr(0, eq), value = tokens[i].substr(eq + 1);
    if (key == "tier") {
      c.tier = tier_named(value);
    } else if (key == "frame") {
      // A name that is neither frame becomes ICRF here and is reported by the next line.
      c.frame = value == "EclipticJ2000" ? Frame::EclipticJ2000 : Frame::ICRF;
      EXPECT_TRUE(value == "EclipticJ2000" || value == "ICRF") << value;
    } else if (key == "t") {
      c.t = number(value);
    } else if (key == "r" || key == "v") {
      const std::vector<double> x = numbers(value);
      ASSERT_EQ(x.size(), 3u);
      (key == "r" ? c.r : c.v) = {x[0], x[1], x[2]};
    } else if (key == "origin") {
      if (value != "none") c.params.origin = origin_named(value);
    } else if (key == "exclude") {
      if (value != "none")
        for (const std::string& name : split(value, ',')) c.params.excluded_perturbers.push_back(origin_named(name));
    } else if (key == "ng") {
      // "none" leaves the optional unset, so the force is off, which differs from a model with
      // zero coefficients.
      if (value == "none") continue;
      // Split as text, not through numbers(), because the ninth field, the delay, may be "none".
      const std::vector<std::string> f = split(value, ',');
      ASSERT_EQ(f.size(), 9u);
      orbits::NonGravParams ng;
      ng.a1 = number(f[0]), ng.a2 = number(f[1]), ng.a3 = number(f[2]);
      ng.ng_alpha = number(f[3]), ng.ng_r0 = number(f[4]);
      ng.ng_m = number(f[5]), ng.ng_n = number(f[6]), ng.ng_k = number(f[7]);
      ng.non_grav_dt = optional_number(f[8]);
      c.params.non_grav = ng;
    } else if (key == "srp") {
      if (value == "none") continue;
      const std::vector<double> f = numbers(value);
      ASSERT_EQ(f.size(), 2u);
      c.params.srp = orbits::SRPForceParams{.srp_amrat = f[0], .srp_cr = f[1]};
    } else if (key == "arc") {
      // Fields 0-4 are start, end, thrust, mass and sharpness, 5 the optional specific impulse, 6
      // the central body, 7 the steering name and 8-10 its parameters.
      const std::vector<std::string> f = split(value, ',');
      ASSERT_EQ(f.size(), 11u);
      orbits::ThrustArc arc;
      arc.start_mjd_tdb = number(f[0]), arc.end_mjd_tdb = number(f[1]);
      arc.thrust_n = number(f[2]), arc.mass_kg = number(f[3]), arc.sharpness = number(f[4]);
      arc.isp_s = optional_number(f[5]);
      arc.central_body = origin_named(f[6]);
      // All three are parsed whatever the steering, so the script must print numbers even where
      // they go unused: ConstantRTN takes two, VelocityTangent none.
      const double p1 = number(f[8]), p2 = number(f[9]), p3 = number(f[10]);
      if (f[7] == "ConstantRTN") {
        arc.steering = orbits::ConstantRTN{p1, p2};
      } else if (f[7] == "VelocityTangent") {
        arc.steering = orbits::VelocityTangent{};
      } else {
        EXPECT_EQ(f[7], "InertialFixed");
        arc.steering = orbits::InertialFixed{{p1, p2, p3}};
      }
      // The key may come repeatedly: the first arc creates the thrust parameters, later ones
      // append in line order.
      if (!c.params.thrust) c.params.thrust = orbits::ThrustParams{};
      c.params.thrust->arcs.push_back(arc);
    } else if (key == "dv") {
      const std::vector<double> x = numbers(value);
      ASSERT_EQ(x.size(), 3u);
      // Corrections are stored beside the arcs, so an "arc" key must come before the first "dv".
      ASSERT_TRUE(c.params.thrust.has_value()) << "a correction without arcs";
      c.params.thrust->dv_corrections.push_back({x[0], x[1], x[2]});
    } else {
      ADD_FAILURE() << "unknown input key " << key;
    }
  }
}

TEST(RhsReferenceTest, WholeRightHandSideMatchesTheIndependentModel) {
  std::istringstream lines(korvanis::testing::python_output("tests/forces/rhs_reference.py",
                                                            "--datadir " + testing::kDataDir.string()));
  std::map<std::string, Case> inputs;
  int compared = 0;
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> tokens = split(line, ' ');
    // Blank and one-word lines are passed over; tokens[1] is read next.
    if (tokens.size() < 2) continue;
    const std::string& name = tokens[1];
    SCOPED_TRACE(name);
    if (tokens[0] == "input") {
      // The entry is created here, so the final count includes each input line's case even if no
      // result follows.
      parse_input(tokens, inputs[name]);
    } else if (tokens[0] == "skip") {
      ADD_FAILURE() << "the sample data cannot serve the case: " << line;
    } else if (tokens[0] == "case") {
      ASSERT_EQ(tokens.size(), 5u) << line;
      // Checked before the lookup, since operator[] would insert a default case and compare that
      // instead.
      ASSERT_TRUE(inputs.contains(name)) << "no input line";
      const Case& c = inputs[name];
      const Vec3<double> want{number(tokens[2]), number(tokens[3]), number(tokens[4])};
      auto context = PropagationContext::create(sample_system(c.tier, c.frame), c.params);
      ASSERT_TRUE(context.has_value()) << context.error().to_string();
      Vec3<double> got;
      auto ok = context->derivatives(got, c.r, c.v, c.t);
      ASSERT_TRUE(ok.has_value()) << ok.error();
      // 1e-14 is about 45 times the double epsilon of 2.2e-16, which leaves room for rounding in a
      // different order of summation but not for a missing small term above that level.
      EXPECT_LE(testing::relative_error(got, want), 1e-14)
          << "got " << got[0] << " " << got[1] << " " << got[2] << ", want " << want[0] << " " << want[1] << " "
          << want[2];
      ++compared;
    }
  }
  // Without this floor, a script that printed nothing would pass, as 0 compared equals 0 inputs.
  EXPECT_GE(compared, 15);
  // An input whose result line never came leaves the map larger than the count.
  EXPECT_EQ(compared, static_cast<int>(inputs.size()));
}

}  // namespace
}  // namespace korvanis::forces
