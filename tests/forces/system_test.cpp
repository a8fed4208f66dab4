// Tier presets and the refusals of the DynamicalSystem builder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "data/context.h"
#include "fixtures.h"
#include "forces/system.h"

namespace korvanis::forces {
namespace {

using coords::Frame;
using coords::Origin;
using testing::SyntheticPair;

// Expected for the Sun's Hill radius and sphere of influence: the other bodies take theirs from
// the mass ratio to a primary, and the Sun has none here.
const double kInf = std::numeric_limits<double>::infinity();

// Builds with sample kernels and GMs unless told otherwise, and without orientation data. An empty
// field map is filled with the built-in Earth field, which the Standard tier requires, so a test
// about having no fields at all has to call build_dynamical_system itself.
std::expected<DynamicalSystem, BuildError> build(ForceModelTier tier, Frame frame = Frame::ICRF,
                                                 kernels::EphemerisData::GravityMap fields = {},
                                                 std::shared_ptr<const kernels::SPKSet> spk = testing::sample_spk(),
                                                 kernels::GmEntries gm = testing::sample_gm_entries()) {
  if (fields.empty()) {
    fields[kernels::kGravityBodyEarth] = std::make_shared<const kernels::GravityField>(kernels::GravityField::builtin_earth());
  }
  return build_dynamical_system(std::move(spk), testing::gm_table(std::move(gm)), tier, frame, std::move(fields),
                                nullptr);
}

// Lists each top-level node followed by its direct satellites. This equals the depth-first slot
// order as long as satellites have none of their own. The pointers lead into s, which must outlive
// them and stay unchanged.
std::vector<const PerturberNode*> all_nodes(const DynamicalSystem& s) {
  std::vector<const PerturberNode*> out;
  for (const PerturberNode& n : s.perturbers) {
    out.push_back(&n);
    for (const PerturberNode& m : n.satellites) out.push_back(&m);
  }
  return out;
}

TEST(TierPresets, BodiesSlotsAndGmList) {
  struct Case {
    ForceModelTier tier;
    std::size_t top_level, slots;
  };
  // The slot count is one above the top-level count because the Moon has a state of its own but
  // sits below the Earth: the Sun and nine planets or barycenters make 10, plus the Moon 11.
  // Standard adds the 16 asteroids, giving 26 and 27.
  for (const Case& c : {Case{ForceModelTier::Approximate, 10, 11}, Case{ForceModelTier::Basic, 10, 11},
                        Case{ForceModelTier::Standard, 26, 27}}) {
    SCOPED_TRACE(std::string(force_model_tier_name(c.tier)));
    auto s = build(c.tier);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->perturbers.size(), c.top_level);
    EXPECT_EQ(s->slot_count, c.slots);
    EXPECT_TRUE(s->relativistic);
    EXPECT_EQ(s->encounter_timescale_divisor, 1000.0);
    EXPECT_EQ(s->root.name, "Solar System Barycenter");
    EXPECT_EQ(s->sun_gm, 132712440017.98698 * kernels::kGmScaleAuDay);

    std::vector<std::string> names;
    const auto nodes = all_nodes(*s);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // Slots have no gaps and follow the walk: the Earth is 3, the Moon 4, Mars 5. A position in
      // the perturber list therefore stops being a slot number after the Earth.
      EXPECT_EQ(nodes[i]->state_slot, i) << nodes[i]->name;
      names.push_back(nodes[i]->name);
    }
    std::vector<std::string> want = {"Sun", "Mercury", "Venus", "Earth", "Moon", "Mars Barycenter",
                                     "Jupiter Barycenter", "Saturn Barycenter", "Uranus Barycenter",
                                     "Neptune Barycenter", "Pluto Barycenter"};
    if (c.tier == ForceModelTier::Standard) {
      for (std::uint32_t n : kPerturbingAsteroids) want.push_back(fmt_perturber(Origin::asteroid(n)));
    }
    EXPECT_EQ(names, want);

    // The Sun first, then every top-level node; the Earth's entry carries the Moon.
    ASSERT_EQ(s->gm_list_len, c.top_level);
    for (std::size_t i = 0; i < c.top_level; ++i) {
      // The list runs parallel to the top-level nodes, so its index is not a slot either: entry 4
      // is Mars with state slot 5. The slot has to be read from the entry.
      EXPECT_EQ(s->gm_list[i].state_slot, s->perturbers[i].state_slot);
      EXPECT_EQ(s->gm_list[i].gm, body_tree_total_gm(s->perturbers[i]));
    }
    const PerturberNode& earth = s->perturbers[3];
    EXPECT_EQ(s->gm_list[3].gm, earth.gm + earth.satellites[0].gm);
    // On its own the catalogue gives the Moon 1.0, the distance of the pair from the Sun. As a
    // satellite it must carry its distance from the Earth, since its radii are scaled by this
    // value.
    EXPECT_EQ(earth.satellites[0].mean_distance, 0.00257);
  }
}

TEST(TierPresets, SphereRadii) {
  auto s = build(ForceModelTier::Standard);
  ASSERT_TRUE(s);
  // Written as the decimal that reads back as the double nearest one third. The radii are compared
  // exactly, so the exponent must be this one; a cube root function could round differently.
  const double third = 0.3333333333333333;
  EXPECT_EQ(s->perturbers[0].hill_radius, kInf);
  EXPECT_EQ(s->perturbers[0].sphere_of_influence, kInf);
  const PerturberNode& earth = s->perturbers[3];
  // The mass ratio uses the Earth's own GM, not that of the Earth with the Moon. The ratio to
  // three Suns is about 1.0e-6, whose cube root is 0.0100, and at 1 AU that is the radius itself.
  EXPECT_EQ(earth.hill_radius, 1.0 * std::pow(earth.gm / (3 * s->sun_gm), third));
  EXPECT_EQ(earth.sphere_of_influence, 1.0 * std::pow(earth.gm / s->sun_gm, 0.4));
  const PerturberNode& moon = earth.satellites[0];
  // For a satellite the primary is its parent: the Earth's GM replaces the Sun's, and the distance
  // is the one from the Earth.
  EXPECT_EQ(moon.hill_radius, 0.00257 * std::pow(moon.gm / (3 * earth.gm), third));
  EXPECT_EQ(moon.sphere_of_influence, 0.00257 * std::pow(moon.gm / earth.gm, 0.4));
  const PerturberNode& ceres = s->perturbers[10];
  EXPECT_EQ(ceres.name, "Asteroid 1 (Ceres)");
  EXPECT_EQ(ceres.hill_radius, 2.769 * std::pow(ceres.gm / (3 * s->sun_gm), third));
  EXPECT_NEAR(earth.hill_radius, 0.0100, 0.0001);  // 1.5 million km
}

// Reads the fixed-pole form of a node's harmonics. The node must have harmonics, as the optional
// is dereferenced unchecked; if it holds a BodyRotation instead, std::get throws and the test
// fails.
const FixedPole& fixed(const PerturberNode& n) { return std::get<FixedPole>(*n.harmonics); }

// The order-0 coefficient of degree n. It is the normalised C_n0, so it has the opposite sign to
// J_n and is smaller by sqrt(2n + 1).
double zonal(const kernels::GravityField& f, std::size_t n) { return f.cnm[kernels::GravityField::index(n, 0)]; }

TEST(TierPresets, HarmonicsOfEachTier) {
  auto approximate = build(ForceModelTier::Approximate);
  ASSERT_TRUE(approximate);
  for (const PerturberNode* n : all_nodes(*approximate)) EXPECT_FALSE(n->harmonics) << n->name;

  auto basic = build(ForceModelTier::Basic);
  ASSERT_TRUE(basic);
  // The comparison works in both directions: the Sun must have harmonics, and no other node may
  // have them.
  for (const PerturberNode* n : all_nodes(*basic)) EXPECT_EQ(bool(n->harmonics), n->name == "Sun") << n->name;
  const FixedPole& sun = fixed(basic->perturbers[0]);
  EXPECT_EQ(sun.degree, 2u);
  EXPECT_EQ(sun.order_limit, 0u);
  EXPECT_EQ(sun.field->name, "Sun");
  EXPECT_EQ(sun.field->max_degree, 2u);  // J2 only at degree 2
  EXPECT_EQ(sun.field->radius, 695700.0);
  // The field keeps the GM as the table lists it, unscaled, while sun_gm of the system is in AU
  // and days. Mixing the two would be wrong by the scale factor.
  EXPECT_EQ(sun.field->gm, 132712440017.98698);
  // J2 = 2.246e-07 becomes C20 = -2.246e-07/√5, about -1.004e-07.
  EXPECT_EQ(zonal(*sun.field, 2), -2.246e-07 / std::sqrt(5.0));
  // A unit vector in the frame of the build. Its z is the sine of the pole's declination: sin
  // 63.87° = 0.8978.
  EXPECT_EQ(sun.pole, (std::array<double, 3>{0.12235349347232782, -0.42307208364764326, 0.8977971010607901}));

  auto standard = build(ForceModelTier::Standard);
  ASSERT_TRUE(standard);
  std::vector<std::string> with;
  for (const PerturberNode* n : all_nodes(*standard)) {
    if (n->harmonics) with.push_back(n->name);
  }
  EXPECT_EQ(with, (std::vector<std::string>{"Sun", "Earth", "Jupiter Barycenter"}));
  // No orientation set: the Earth falls back to a fixed pole with zonals only.
  const FixedPole& earth = fixed(standard->perturbers[3]);
  // A fixed pole gives the direction of the axis but no angle of rotation about it. Terms of order
  // above 0 depend on that angle, so the order limit is 0 although the degree stays 4.
  EXPECT_EQ(earth.degree, 4u);
  EXPECT_EQ(earth.order_limit, 0u);
  EXPECT_EQ(earth.pole, (std::array<double, 3>{0.0, 0.0, 1.0}));
  // Jupiter asked for degree 2 gets J2 and J4, read to degree 2, zonal only.
  const FixedPole& jupiter = fixed(standard->perturbers[5]);
  EXPECT_EQ(jupiter.degree, 2u);
  EXPECT_EQ(jupiter.order_limit, 0u);
  EXPECT_EQ(jupiter.field->name, "Jupiter");
  EXPECT_EQ(jupiter.field->max_degree, 4u);
  EXPECT_EQ(zonal(*jupiter.field, 2), -0.0146965 / std::sqrt(5.0));
  // Jupiter's J4 is negative, so C40 comes out positive: 0.0005866/√9, about 1.955e-4. The field
  // stores this term even though the node evaluates to degree 2.
  EXPECT_EQ(zonal(*jupiter.field, 4), 0.0005866 / 3.0);
}

// The counterpart of the fixed-pole fallback: with orientation data the Earth's harmonics are a
// BodyRotation, and the order limit rises from 0 to 4 because the rotation angle is now known.
TEST(TierPresets, TheEarthTurnsWithItsOrientationDataWhenLoaded) {
  auto context = data::context_from_data_dir(testing::kDataDir, false, 2);
  ASSERT_TRUE(context) << context.error().to_string();
  // Kept in a named variable so that the data stays alive while the reference below is in use.
  const auto snapshot = (*context)->ephemeris();
  const kernels::EphemerisData& data = *snapshot;
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    auto core = build_dynamical_system_shared(data, ForceModelTier::Standard, frame);
    ASSERT_TRUE(core) << core.error().message;
    const auto& earth = std::get<BodyRotation>(*core->system.perturbers[3].harmonics);
    EXPECT_EQ(earth.degree, 4u);
    EXPECT_EQ(earth.order_limit, 4u);
    // The rotation must lead to the integration frame that was asked for, so both supported frames
    // are built. The node and the system must hold the same orientation data as the snapshot.
    EXPECT_EQ(earth.frame, frame);
    EXPECT_EQ(earth.orientation, data.bpc_shared());
    EXPECT_EQ(core->system.orientation, data.bpc_shared());
    EXPECT_EQ(earth.field->name, data.gravity_field(kernels::kGravityBodyEarth)->name);
  }
}

TEST(BuiltinZonals, TermsFollowTheRequestedDegree) {
  const kernels::GmTable gm(testing::synthetic_gm_entries(), kernels::kGmScaleAuDay);
  struct Case {
    Origin body;
    std::uint64_t degree;
    std::size_t max_degree;
  };
  // The resulting degree is that of the highest term present and not the request. Mars asked for 2
  // gives 4, since J4 comes along with J2; asked for 10 it gives 8, where its terms end; Uranus
  // asked for 8 stops at 4.
  for (const Case& c : {Case{Origin::Sun, 2, 2}, Case{Origin::Sun, 4, 4}, Case{Origin::MarsBarycenter, 2, 4},
                        Case{Origin::MarsBarycenter, 10, 8}, Case{Origin::SaturnBarycenter, 6, 6},
                        Case{Origin::UranusBarycenter, 8, 4}, Case{Origin::NeptuneBarycenter, 6, 6},
                        Case{Origin::NeptuneBarycenter, 8, 6}}) {
    SCOPED_TRACE(coords::debug(c.body) + " " + std::to_string(c.degree));
    auto field = builtin_zonal_field(c.body, c.degree, gm);
    // Two layers are tested: the outer one says whether the body has a built-in model, the inner
    // one whether its GM was found. The Earth has no model and gives an empty outer layer, while
    // Mars without a GM gives a full outer layer with an error inside.
    ASSERT_TRUE(field && *field);
    EXPECT_EQ((*field)->max_degree, c.max_degree);
  }
  auto sun = builtin_zonal_field(Origin::Sun, 4, gm);
  EXPECT_EQ(zonal(**sun, 4), -4e-09 / 3.0);
  auto mars = builtin_zonal_field(Origin::MarsBarycenter, 8, gm);
  EXPECT_EQ((**mars).gm, 42828.314);
  EXPECT_EQ((**mars).radius, 3396.0);
  // Mars has J8 = -6e-07, so C80 is positive, and √(2·8 + 1) = √17.
  EXPECT_EQ(zonal(**mars, 8), 6e-07 / std::sqrt(17.0));
  EXPECT_FALSE(builtin_zonal_field(Origin::Earth, 4, gm));

  kernels::GmEntries without = testing::synthetic_gm_entries();
  // Mars is looked up under its barycenter id 4. The error still names the model, "Mars", and not
  // the perturber "Mars Barycenter".
  without.erase(4);
  auto missing = builtin_zonal_field(Origin::MarsBarycenter, 4, kernels::GmTable(without, kernels::kGmScaleAuDay));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().message, "Mars GM not found in TPC");
}

// Every coefficient of every built-in model as the rounded published
// solutions give them (Jupiter: Iess et al. 2018, Nature 555, 220; Uranus:
// Jacobson 2014, AJ 148, 76; the Sun: helioseismic J2 and J4), each with its
// reference radius: the name, the radius, the GM of the body's NAIF id, and J_n
// as the normalised C_n0 = -J_n / sqrt(2n + 1) from the degree the term starts at.
TEST(BuiltinZonals, EveryCoefficientOfEveryModel) {
  const kernels::GmTable gm(testing::synthetic_gm_entries(), kernels::kGmScaleAuDay);
  struct Model {
    Origin body;
    const char* name;
    std::int32_t naif;
    double radius;
    std::array<double, 4> j;             // J2, J4, J6, J8; 0: none
    std::array<std::uint64_t, 4> from;  // the least requested degree that brings each term
  };
  // Above every degree requested below, so a term marked with it can never count as due. The
  // matching J is 0 as well.
  const std::uint64_t never = 99;
  const Model models[] = {
      {Origin::Sun, "Sun", 10, 695700.0, {2.246e-07, 4e-09, 0, 0}, {2, 4, never, never}},
      {Origin::MarsBarycenter, "Mars", 4, 3396.0, {0.0019566, -1.54e-05, -4.9e-06, -6e-07}, {2, 2, 6, 8}},
      {Origin::JupiterBarycenter, "Jupiter", 5, 71492.0, {0.0146965, -0.0005866, 3.42e-05, -2.4e-06}, {2, 2, 6, 8}},
      {Origin::SaturnBarycenter, "Saturn", 6, 60330.0, {0.0162906, -0.0009351, 8.68e-05, -1.39e-05}, {2, 2, 6, 8}},
      {Origin::UranusBarycenter, "Uranus", 7, 25559.0, {0.0035107, -3.42e-05, 0, 0}, {2, 2, never, never}},
      {Origin::NeptuneBarycenter, "Neptune", 8, 24764.0, {0.0035363, -3.6e-05, 5e-07, 0}, {2, 2, 6, never}},
  };
  for (const Model& m : models) {
    // Odd degrees check that a term waits for its full degree: 3 must give the same terms as 2,
    // and 7 the same as 6. Degree 10 lies beyond every model and must add nothing after the last
    // term.
    for (std::uint64_t degree : {2, 3, 4, 5, 6, 7, 8, 10}) {
      SCOPED_TRACE(std::string(m.name) + " to degree " + std::to_string(degree));
      auto field = builtin_zonal_field(m.body, degree, gm);
      ASSERT_TRUE(field && *field);
      const kernels::GravityField& f = **field;
      EXPECT_EQ(f.name, m.name);
      EXPECT_EQ(f.radius, m.radius);
      // The GM is compared with the raw table entry under the body's id, which shows that the
      // table's scale factor is not applied to the field.
      EXPECT_EQ(f.gm, gm.entries().at(m.naif));
      std::size_t top = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        // Index k stands for the even degrees 2, 4, 6 and 8. Odd zonals are not looked at.
        const std::size_t n = 2 * k + 2;
        // Jupiter to degree 5: J2 and J4 are due, so top becomes 4; J6 needs degree 6 and is not.
        // The field ends at 4, so n = 6 and n = 8 go to the else branch, which confirms that no
        // due term was cut off.
        const bool present = m.j[k] != 0.0 && degree >= m.from[k];
        if (present) top = n;
        if (n <= f.max_degree) {
          EXPECT_EQ(zonal(f, n), present ? -m.j[k] / std::sqrt(2.0 * n + 1.0) : 0.0) << "J" << n;
        } else {
          EXPECT_FALSE(present) << "J" << n << " missing";
        }
      }
      // Compared after the loop, when top holds the highest term due. This rejects a field padded
      // with zeros above its last term, which the coefficient checks alone would accept.
      EXPECT_EQ(f.max_degree, top);
    }
  }
}

TEST(FixedPoles, EclipticValuesAreTheIcrfOnesTurnedByTheObliquity) {
  // Cosine and sine of the obliquity, for a turn about the x axis. The Earth's pole (0, 0, 1)
  // becomes (0, 0.39778, 0.91748).
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  for (Origin body : {Origin::Sun, Origin::Earth, Origin::MarsBarycenter, Origin::JupiterBarycenter,
                      Origin::SaturnBarycenter, Origin::UranusBarycenter, Origin::NeptuneBarycenter}) {
    SCOPED_TRACE(coords::debug(body));
    auto icrf = fixed_pole(body, Frame::ICRF);
    auto ecl = fixed_pole(body, Frame::EclipticJ2000);
    ASSERT_TRUE(icrf && ecl);
    EXPECT_NEAR(std::hypot((*icrf)[0], (*icrf)[1], (*icrf)[2]), 1.0, 1e-15);
    // The turn is about x, so this component is copied and must be exactly equal; y and z may
    // differ by rounding.
    EXPECT_EQ((*ecl)[0], (*icrf)[0]);
    EXPECT_NEAR((*ecl)[1], c * (*icrf)[1] + s * (*icrf)[2], 1e-15);
    EXPECT_NEAR((*ecl)[2], -s * (*icrf)[1] + c * (*icrf)[2], 1e-15);
  }
  // A missing pole is an empty result and not a default axis. This happens for a body without an
  // entry and also for a known body in a frame that is not served.
  EXPECT_FALSE(fixed_pole(Origin::Mercury, Frame::ICRF));
  EXPECT_FALSE(fixed_pole(Origin::Sun, Frame::Galactic));
  auto ecliptic = build(ForceModelTier::Standard, Frame::EclipticJ2000);
  ASSERT_TRUE(ecliptic);
  // The builder must pick the pole that belongs to its frame and record that frame with it. A pole
  // from the other frame would be off by the obliquity, more than 23 degrees.
  EXPECT_EQ(fixed(ecliptic->perturbers[5]).pole,
            (std::array<double, 3>{-0.014597291198031895, -0.03580439961332871, 0.9992522024284003}));
  EXPECT_EQ(fixed(ecliptic->perturbers[5]).frame, Frame::EclipticJ2000);
}

TEST(FixedPoles, AreTheIauWorkingGroupPolesAtJ2000) {
  // Archinal et al. 2018, "Report of the IAU Working Group on Cartographic
  // Coordinates and Rotational Elements: 2015", Tables 1 and 2: α0 and δ0 in
  // degrees, their series evaluated at T = 0.
  const auto sind = [](double deg) { return std::sin(deg * std::numbers::pi / 180.0); };
  const auto cosd = [](double deg) { return std::cos(deg * std::numbers::pi / 180.0); };
  // Angles in degrees at the reference epoch, named once because the right ascension and the
  // declination of the same planet share them: the first five for Jupiter, n for Neptune.
  const double ja = 99.360714, jb = 175.895369, jc = 300.323162, jd = 114.012305, je = 49.511251, n = 357.85;
  struct Pole {
    Origin body;
    double ra, dec;
  };
  // Neptune as an example: sin 357.85° = -0.0375 and cos 357.85° = 0.9993, so the right ascension
  // is 299.36 - 0.0263 = 299.3337 and the declination 43.46 - 0.5096 = 42.9504.
  const Pole poles[] = {
      {Origin::Sun, 286.13, 63.87},
      {Origin::Earth, 0.0, 90.0},
      {Origin::MarsBarycenter,
       317.269202 + 0.000068 * sind(198.991226) + 0.000238 * sind(226.292679) + 0.000052 * sind(249.663391) +
           0.000009 * sind(266.183510) + 0.419057 * sind(79.398797),
       54.432516 + 0.000051 * cosd(122.433576) + 0.000141 * cosd(43.058401) + 0.000031 * cosd(57.663379) +
           0.000005 * cosd(79.476401) + 1.591274 * cosd(166.325722)},
      {Origin::JupiterBarycenter,
       268.056595 + 0.000117 * sind(ja) + 0.000938 * sind(jb) + 0.001432 * sind(jc) + 0.000030 * sind(jd) +
           0.002150 * sind(je),
       64.495303 + 0.000050 * cosd(ja) + 0.000404 * cosd(jb) + 0.000617 * cosd(jc) - 0.000013 * cosd(jd) +
           0.000926 * cosd(je)},
      {Origin::SaturnBarycenter, 40.589, 83.537},
      {Origin::UranusBarycenter, 257.311, -15.175},
      {Origin::NeptuneBarycenter, 299.36 + 0.70 * sind(n), 43.46 - 0.51 * cosd(n)},
  };
  for (const Pole& p : poles) {
    SCOPED_TRACE(coords::debug(p.body));
    const auto v = fixed_pole(p.body, Frame::ICRF);
    ASSERT_TRUE(v);
    // The angle between the table's axis and the report's: within 1e-6 degree.
    const std::array<double, 3> want{cosd(p.dec) * cosd(p.ra), cosd(p.dec) * sind(p.ra), sind(p.dec)};
    // The angle is taken from cross and dot product together because an arc cosine cannot resolve
    // it: 1e-6 degree is 1.7e-8 rad, and its cosine differs from 1 by about 1.5e-16, the size of
    // one rounding step.
    const double cross = std::hypot((*v)[1] * want[2] - (*v)[2] * want[1], (*v)[2] * want[0] - (*v)[0] * want[2],
                                    (*v)[0] * want[1] - (*v)[1] * want[0]);
    const double dot = (*v)[0] * want[0] + (*v)[1] * want[1] + (*v)[2] * want[2];
    EXPECT_LT(std::atan2(cross, dot) * 180.0 / std::numbers::pi, 1e-6);
  }
}

// Every refusal the loaded data or the request can cause, with its text.
TEST(BuildRefusals, MissingDataAndUnservedFrames) {
  const std::string planetary = "Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp";
  // Starts from a fresh full table on every call, so a row lacks exactly the one GM it names and
  // rows do not affect each other.
  auto without_gm = [](std::int32_t id) {
    kernels::GmEntries e = testing::synthetic_gm_entries();
    e.erase(id);
    return e;
  };
  // Terms at degrees 2 and 10 make a field that reaches degree 10, which is what the Full tier
  // asks for. With such fields for Mercury, Venus, the Earth and the Moon, the build gets as far
  // as Mars, whose built-in field stops at 8.
  auto field = [](std::string name) {
    return std::make_shared<const kernels::GravityField>(
        kernels::GravityField::from_terms(std::move(name), {{2, 1e-3}, {10, 1e-7}}, 1000.0, 1.0));
  };
  kernels::EphemerisData::GravityMap full_fields = {
      {kernels::kGravityBodyMercury, field("mercury")}, {kernels::kGravityBodyVenus, field("venus")},
      {kernels::kGravityBodyEarth, field("earth")},     {kernels::kGravityBodyMoon, field("moon")}};
  // Filled with Mercury on purpose: an empty map would be given an Earth field by the loop below,
  // and the refusal under test would not occur.
  kernels::EphemerisData::GravityMap no_earth = {{kernels::kGravityBodyMercury, field("mercury")}};

  struct Case {
    std::string what;
    ForceModelTier tier;
    Frame frame;
    kernels::EphemerisData::GravityMap fields;
    std::shared_ptr<const kernels::SPKSet> spk;
    kernels::GmEntries gm;
    std::string text;
  };
  const auto spk = testing::standard_synthetic_spk();
  const auto gm = testing::synthetic_gm_entries();
  // Rows change what the message is about and keep the rest loadable, so the text shows which
  // check fired. The same frame is refused in different words by tier: Approximate has no
  // harmonics and reports the integration frame, while Basic in Galactic reports the rotation its
  // Sun harmonics need.
  const std::vector<Case> cases = {
      {"empty GM table", ForceModelTier::Approximate, Frame::ICRF, {}, spk, {}, "Sun GM not found in TPC"},
      {"no Moon GM", ForceModelTier::Approximate, Frame::ICRF, {}, spk, without_gm(301), "Moon GM not found in TPC"},
      {"no Earth GM", ForceModelTier::Basic, Frame::ICRF, {}, spk, without_gm(399), "No GM for Earth (NAIF 399)"},
      {"no Pluto GM", ForceModelTier::Basic, Frame::ICRF, {}, spk, without_gm(9),
       "No GM for Pluto Barycenter (NAIF 9)"},
      {"no Hygiea GM", ForceModelTier::Standard, Frame::ICRF, {}, spk, without_gm(2000010),
       "No GM for Asteroid 10 (Hygiea) (NAIF 2000010)"},
      {"Approximate in ITRF93", ForceModelTier::Approximate, Frame::ITRF93, {}, spk, gm,
       "ITRF93 is not a valid integration frame for DynamicalSystem"},
      {"Approximate in Galactic", ForceModelTier::Approximate, Frame::Galactic, {}, spk, gm,
       "Galactic is not a valid integration frame for DynamicalSystem"},
      {"Basic in ITRF93", ForceModelTier::Basic, Frame::ITRF93, {}, spk, gm, "ITRF93 is not a valid integration frame"},
      {"Basic in Galactic", ForceModelTier::Basic, Frame::Galactic, {}, spk, gm,
       "Galactic frame not supported for body-fixed rotations"},
      {"Standard in Galactic", ForceModelTier::Standard, Frame::Galactic, {}, spk, gm,
       "Galactic frame not supported for body-fixed rotations"},
      {"Standard without an Earth field", ForceModelTier::Standard, Frame::ICRF, no_earth, spk, gm,
       "Earth spherical harmonics requested but no gravity field provided. Load EGM2008 via EphemerisData or "
       "DataManager."},
      {"Full without a Mercury field", ForceModelTier::Full, Frame::ICRF, {{kernels::kGravityBodyEarth, field("earth")}}, spk, gm,
       "Mercury spherical harmonics requested but no gravity field provided. Load via "
       "EphemerisData::load_gravity_field_sha()."},
      {"Full with the built-in Mars field", ForceModelTier::Full, Frame::ICRF, full_fields, spk, gm,
       "MarsBarycenter spherical harmonics of degree 10 requested but the gravity field 'Mars' stops at degree 8"},
      {"no kernels at all", ForceModelTier::Approximate, Frame::ICRF, {}, std::make_shared<const kernels::SPKSet>(),
       gm,
       "No SPK segment (target=10, center=0) is loaded for configured perturber 'Sun'. Load an SPK kernel that "
       "provides it (" + planetary + ")."},
      {"no asteroid kernel", ForceModelTier::Standard, Frame::ICRF, {}, testing::sample_planets_only(), gm,
       "No SPK segment (target=2000001, center=10) is loaded for configured perturber 'Asteroid 1 (Ceres)'. Load an "
       "SPK kernel that provides it (the N16 asteroid perturbers require sb441-n16.bsp), or build the system "
       "without asteroid perturbers (a ForceModelTier that excludes asteroids, or a builder without .asteroids())."},
      {"no Moon segment", ForceModelTier::Approximate, Frame::ICRF, {},
       testing::standard_synthetic_spk([](SyntheticPair& p) { return p.pair != NaifPair{301, 3}; }), gm,
       "No SPK segment (target=301, center=3) is loaded for configured perturber 'Moon'. Load an SPK kernel that "
       "provides it (" + planetary + ")."},
      {"Hermite Moon segment", ForceModelTier::Approximate, Frame::ICRF, {},
       testing::standard_synthetic_spk([](SyntheticPair& p) {
         // The callback may edit a pair and returns whether to keep it. This one marks the Moon's
         // segment as Hermite and keeps all pairs, so the segment is found but has the wrong type,
         // unlike the row above, where it is dropped.
         p.hermite = p.pair == NaifPair{301, 3};
         return true;
       }),
       gm,
       "The SPK segment of (target=301, center=3) covering MJD TDB 60000 to 60100 for configured perturber 'Moon' "
       "is of type 13; perturber states are read from Chebyshev (type 2) segments only."},
      {"Hermite Jupiter segment", ForceModelTier::Basic, Frame::ICRF, {},
       testing::standard_synthetic_spk([](SyntheticPair& p) {
         p.hermite = p.pair == NaifPair{5, 0};
         return true;
       }),
       gm,
       "The SPK segment of (target=5, center=0) covering MJD TDB 60000 to 60100 for configured perturber 'Jupiter "
       "Barycenter' is of type 13; perturber states are read from Chebyshev (type 2) segments only."},
      {"33 coefficients", ForceModelTier::Standard, Frame::ICRF, {},
       testing::standard_synthetic_spk([](SyntheticPair& p) {
         // One more than the limit of 32, on Vesta alone. The pair is an asteroid's, so the row
         // needs the Standard tier to reach it.
         if (p.pair == NaifPair{2000004, 10}) p.coefficients = 33;
         return true;
       }),
       gm,
       "The SPK segment of (target=2000004, center=10) covering MJD TDB 60000 to 60100 for configured perturber "
       "'Asteroid 4 (Vesta)' has 33 Chebyshev coefficients per component; perturber states hold at most 32."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fields = c.fields;
    // Rows that leave the map empty are not about gravity fields, so they get an Earth field and
    // cannot fail for lack of one.
    if (fields.empty()) fields[kernels::kGravityBodyEarth] = field("earth");
    auto s = build_dynamical_system(c.spk, testing::gm_table(c.gm), c.tier, c.frame, fields, nullptr);
    ASSERT_FALSE(s);
    // The whole text is compared, so a change of wording in the builder has to be made here too.
    EXPECT_EQ(s.error().message, c.text);
  }
}

TEST(BuildRefusals, WhatATierDoesNotUseIsNotRequired) {
  // Basic needs neither asteroid GMs and kernels nor an Earth field.
  kernels::GmEntries gm = testing::synthetic_gm_entries();
  // The GMs are removed by NAIF id, 2000000 plus the asteroid's number: 10 is erased as 2000010.
  for (std::uint32_t n : kPerturbingAsteroids) gm.erase(static_cast<std::int32_t>(2000000 + n));
  // Drops the asteroid segments by target id. Together with the erased GMs and the empty field
  // map, the build succeeds only if Basic asks for none of them. The build() helper is avoided
  // here because it would add the Earth field.
  auto planets = testing::standard_synthetic_spk([](SyntheticPair& p) { return p.pair.target < 2000000; });
  auto basic = build_dynamical_system(planets, testing::gm_table(gm), ForceModelTier::Basic, Frame::EclipticJ2000,
                                      {}, nullptr);
  ASSERT_TRUE(basic) << basic.error().message;
  // Exactly 32 coefficients are held.
  auto wide = testing::standard_synthetic_spk([](SyntheticPair& p) {
    // Applied to every pair, so the limit is met exactly by all perturbers at once; the refusal
    // test has 33 on a single pair.
    p.coefficients = 32;
    return true;
  });
  auto standard = build(ForceModelTier::Standard, Frame::ICRF, {}, wide, testing::synthetic_gm_entries());
  EXPECT_TRUE(standard) << standard.error().message;
}

TEST(BuildShared, RecordsTheKeyAndHoldsTheKernels) {
  kernels::EphemerisData data = testing::sample_ephemeris();
  // Read before the build, so the check below also shows that building does not advance the
  // generation.
  const std::uint64_t generation = data.generation();
  auto core = build_dynamical_system_shared(data, ForceModelTier::Basic, Frame::EclipticJ2000);
  ASSERT_TRUE(core) << core.error().message;
  EXPECT_EQ(core->encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(core->system.encounter_timescale_divisor, 1000.0);
  // Two different things are kept: the generation number the core was built from, and the counter
  // that the data itself hands out.
  EXPECT_EQ(core->built_generation, generation);
  EXPECT_EQ(core->generation, data.generation_counter());
  EXPECT_EQ(core->tier, ForceModelTier::Basic);
  EXPECT_EQ(core->frame, Frame::EclipticJ2000);
  // Comparing shared pointers compares addresses: the system must hold the very kernels of the
  // data and not a copy, which also keeps them alive for as long as the system exists.
  EXPECT_EQ(core->system.spk, data.spk_shared());
  EXPECT_EQ(core->system.gm_table, data.gm_shared());

  auto refused = build_dynamical_system_shared(data, ForceModelTier::Basic, Frame::Galactic);
  ASSERT_FALSE(refused);
  // The shared builder passes the refusal on with the text of the plain builder unchanged.
  EXPECT_EQ(refused.error().message, "Galactic frame not supported for body-fixed rotations");
}

}  // namespace
}  // namespace korvanis::forces
