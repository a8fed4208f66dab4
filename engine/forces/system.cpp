/*
 * Assembles a DynamicalSystem from ephemeris kernels, a GM table, a tier and a frame. The build
 * creates the perturber nodes, giving each its radii and state slot as it joins the list, then
 * prepares the tier's gravity harmonics, checks that the kernels cover the nodes, and finally
 * fills the GM list. The order matters: the Sun's GM is needed for the radii, the frame must be
 * accepted before fixed poles are looked up, and slots must exist before the GM list refers to
 * them. A missing GM, gravity field or segment ends the build with a BuildError, so no half-built
 * system is returned.
 */
#include "forces/system.h"

#include <cmath>
#include <limits>
#include <utility>

#include "math/constants.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

using coords::Frame;
using coords::Origin;
using coords::OriginTag;

namespace {

using math::kInf;

// One body whose gravity field a tier wants, with the highest degree to use.
struct HarmonicsRequest {
  Origin body;
  std::uint64_t degree;
};

// The degrees are demands, not caps: the build fails when the field found for a body stops below
// the degree listed here. An empty list also changes which wording check_frame uses.
std::vector<HarmonicsRequest> harmonics_requests(ForceModelTier tier) {
  switch (tier) {
    case ForceModelTier::Approximate:
      return {};
    case ForceModelTier::Basic:
      return {{Origin::Sun, 2}};
    case ForceModelTier::Standard:
      return {{Origin::Sun, 2}, {Origin::Earth, 4}, {Origin::JupiterBarycenter, 2}};
    case ForceModelTier::Full:
      return {{Origin::Sun, 4},
              {Origin::Mercury, 10},
              {Origin::Venus, 10},
              {Origin::Earth, 10},
              {Origin::Moon, 10},
              {Origin::MarsBarycenter, 10},
              {Origin::JupiterBarycenter, 8},
              {Origin::SaturnBarycenter, 8},
              {Origin::UranusBarycenter, 4},
              {Origin::NeptuneBarycenter, 6}};
  }
  // Reached only for a value outside the enumerators, which the build turns away before calling
  // this.
  return {};
}

bool has_asteroids(ForceModelTier tier) { return tier == ForceModelTier::Standard || tier == ForceModelTier::Full; }

// Zonal coefficients of the built-in models: J2 always; J4, J6 and J8 from the
// degree given (0: always; never when the body has no such term).
struct BuiltinZonal {
  OriginTag body;
  std::int32_t naif;
  std::string_view name;
  double radius;  // km
  // Entry k belongs to degree 2(k + 1), so the four entries are J2, J4, J6 and J8.
  std::array<double, 4> j;
  std::array<std::uint64_t, 4> from_degree;
};

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Rounded zonal coefficients of published gravity solutions, each referenced to
// the radius given (Jupiter: Juno, Iess et al. 2018, Nature 555, 220; Uranus:
// Jacobson 2014, AJ 148, 76; the Sun: helioseismic estimates of J2 and J4).
constexpr std::array<BuiltinZonal, 6> kBuiltinZonals{{
    {OriginTag::Sun, 10, "Sun", 695700.0, {2.246e-07, 4e-09, 0.0, 0.0}, {0, 4, kNever, kNever}},
    {OriginTag::MarsBarycenter, 4, "Mars", 3396.0, {0.0019566, -1.54e-05, -4.9e-06, -6e-07}, {0, 0, 6, 8}},
    {OriginTag::JupiterBarycenter, 5, "Jupiter", 71492.0, {0.0146965, -0.0005866, 3.42e-05, -2.4e-06}, {0, 0, 6, 8}},
    {OriginTag::SaturnBarycenter, 6, "Saturn", 60330.0, {0.0162906, -0.0009351, 8.68e-05, -1.39e-05}, {0, 0, 6, 8}},
    {OriginTag::UranusBarycenter, 7, "Uranus", 25559.0, {0.0035107, -3.42e-05, 0.0, 0.0}, {0, 0, kNever, kNever}},
    {OriginTag::NeptuneBarycenter, 8, "Neptune", 24764.0, {0.0035363, -3.6e-05, 5e-07, 0.0}, {0, 0, 6, kNever}},
}};

// One x serves both frames because a turn about the x axis leaves it unchanged. The Earth's pole
// shows the rest: (0, 0, 1) in ICRF becomes (0, 0.398, 0.917), the sine and cosine of the
// obliquity.
struct Pole {
  OriginTag body;
  double x, y_icrf, z_icrf, y_ecliptic, z_ecliptic;
};

// The fixed spin axes: the north poles (α0, δ0) of Archinal et al. 2018,
// "Report of the IAU Working Group on Cartographic Coordinates and Rotational
// Elements: 2015" (Celest. Mech. Dyn. Astr. 130:22), Tables 1 and 2, at J2000
// (T = 0, periodic terms included), as ICRF unit vectors
// (cos δ0 cos α0, cos δ0 sin α0, sin δ0); the ecliptic values are the ICRF
// ones turned about x by the J2000 obliquity. In degrees: Sun 286.13, 63.87;
// Mars 317.680854, 52.886439 (317.269202 and 54.432516 plus the 0.419057° and
// 1.591274° long-period terms); Jupiter 268.057204, 64.495810; Saturn 40.589,
// 83.537; Uranus 257.311, −15.175; Neptune 299.333739, 42.950359 (N = 357.85°);
// the Earth 0, 90.
constexpr std::array<Pole, 7> kFixedPoles{{
    {OriginTag::Sun, 0.12235349347232782, -0.42307208364764326, 0.8977971010607901, -0.031037870245067156,
     0.9920011457885356},
    {OriginTag::MarsBarycenter, 0.4461552707202803, -0.4062426711121778, 0.7974411367468801, -0.05551649619420712,
     0.8932319928545058},
    {OriginTag::JupiterBarycenter, -0.014597291198031895, -0.4303295935290558, 0.9025537989631407,
     -0.03580439961332871, 0.9992522024284003},
    {OriginTag::SaturnBarycenter, 0.0854788318610717, 0.0732357578775289, 0.9936447519469775, 0.4624416775908151,
     0.882519724499492},
    {OriginTag::UranusBarycenter, -0.21199958153779855, -0.9415591572895124, -0.2617680858165514,
     -0.9679890018799518, 0.1343632005693995},
    {OriginTag::NeptuneBarycenter, 0.35857650949513686, -0.6380951020852409, 0.6813644601335691, -0.314409592952397,
     0.8789593248255531},
    {OriginTag::Earth, 0.0, 0.0, 1.0, 0.39777715593191365, 0.9174820620691818},
}};

// Refuses integration frames the tier cannot serve: perturber states exist in
// ICRF and EclipticJ2000 axes only, and so do the fixed poles of the harmonics.
std::expected<void, BuildError> check_frame(Frame frame, bool body_fixed_rotations) {
  // There is no default label, so a frame code outside the enumerators falls through to the last
  // return, which reports its number.
  switch (frame) {
    case Frame::ICRF:
    case Frame::EclipticJ2000:
      return {};
    case Frame::ITRF93:
      return std::unexpected(BuildError{body_fixed_rotations
                                            ? "ITRF93 is not a valid integration frame"
                                            : "ITRF93 is not a valid integration frame for DynamicalSystem"});
    case Frame::Galactic:
      return std::unexpected(BuildError{body_fixed_rotations
                                            ? "Galactic frame not supported for body-fixed rotations"
                                            : "Galactic is not a valid integration frame for DynamicalSystem"});
  }
  return std::unexpected(BuildError{"frame code " + text::integer(static_cast<int>(frame)) +
                                    " is not a valid integration frame"});
}

void set_radii(PerturberNode& node, double central_gm) {
  node.hill_radius = node.mean_distance * std::pow(node.gm / (3.0 * central_gm), 0.3333333333333333);
  node.sphere_of_influence = node.mean_distance * std::pow(node.gm / central_gm, 0.4);
}

void set_satellite_radii(PerturberNode& parent) {
  for (PerturberNode& satellite : parent.satellites) {
    // A satellite is measured against its parent, not the Sun, so its mean_distance must be its
    // distance from that parent. For the Moon, 0.00257 AU and a GM ratio of 0.0123 give a Hill
    // radius of about 0.00041 AU.
    set_radii(satellite, parent.gm);
    set_satellite_radii(satellite);
  }
}

void add_perturber(DynamicalSystem& system, PerturberNode node) {
  if (node.origin.tag() == OriginTag::Sun) {
    // An infinite Hill radius keeps the Sun out of containing_sphere_of_influence, which accepts
    // finite ones only.
    node.hill_radius = kInf;
    node.sphere_of_influence = kInf;
  } else if (system.sun_gm != 0.0 || std::isnan(system.sun_gm)) {
    set_radii(node, system.sun_gm);
  } else {
    // With a Sun GM of zero the ratios in set_radii would divide by zero, and a node whose own GM
    // is zero would get NaN; infinity is set outright instead.
    node.hill_radius = kInf;
    node.sphere_of_influence = kInf;
  }
  set_satellite_radii(node);
  // Done while the node is still local, so that the object moved into the list already carries its
  // slot and radii.
  assign_state_slots(node, system.slot_count);
  system.perturbers.push_back(std::move(node));
}

std::string missing_pair_text(const PerturberNode& node, const NaifPair& pair) {
  const bool asteroid = node.origin.tag() == OriginTag::Asteroid;
  // The last placeholder is filled with nothing for the Sun, planets and Moon, so the sentence
  // then ends right after the bracket; only asteroids have the alternative of a build without
  // them.
  return text::fill(
      "No SPK segment (target={}, center={}) is loaded for configured perturber '{}'. Load an SPK kernel that "
      "provides it ({}){}.",
      text::integer(pair.target), text::integer(pair.center), node.name,
      asteroid ? "the N16 asteroid perturbers require sb441-n16.bsp"
               : "Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp",
      asteroid ? ", or build the system without asteroid perturbers (a ForceModelTier that excludes asteroids, or "
                 "a builder without .asteroids())"
               : "");
}

// Every pair of the node's chain (and its satellites') is loaded, and every
// segment of it is one the state cache can hold: a Chebyshev (type 2) segment
// of at most 32 coefficients per component.
std::expected<void, BuildError> check_kernels(const kernels::SPKSet& spk, const PerturberNode& node) {
  const NaifChain chain = body_chain(node.origin);
  for (const NaifPair& pair : chain.view()) {
    // An empty kernel set is not searched; each pair then counts as missing and gets the same
    // message as a gap in a loaded set.
    const kernels::SpkSegmentList* list = spk.pair_count() == 0 ? nullptr : spk.find(pair.target, pair.center);
    if (list == nullptr) return std::unexpected(BuildError{missing_pair_text(node, pair)});
    // Every segment of the pair is examined, not just one covering some epoch, since no
    // propagation time is known yet. The starts and ends lists run parallel to segments and share
    // its index.
    for (std::size_t i = 0; i < list->segments.size(); ++i) {
      const kernels::SpkSegment* segment = list->segments[i].get();
      // A lambda, so that the text is put together only when a segment is refused.
      auto where = [&] {
        return text::fill("The SPK segment of (target={}, center={}) covering MJD TDB {} to {} for configured "
                          "perturber '{}'",
                          text::integer(pair.target), text::integer(pair.center),
                          text::plain(kernels::mjd_from_et(list->starts[i])),
                          text::plain(kernels::mjd_from_et(list->ends[i])), node.name);
      };
      if (dynamic_cast<const kernels::HermiteSegment*>(segment) != nullptr) {
        return std::unexpected(BuildError{
            where() + " is of type 13; perturber states are read from Chebyshev (type 2) segments only."});
      }
      if (const auto* chebyshev = dynamic_cast<const kernels::ChebyshevSegment*>(segment)) {
        if (chebyshev->coefficient_count() > kMaxChebyshevCoeffs) {
          return std::unexpected(BuildError{text::fill(
              "{} has {} Chebyshev coefficients per component; perturber states hold at most {}.", where(),
              text::integer(chebyshev->coefficient_count()), text::integer(kMaxChebyshevCoeffs))});
        }
      }
    }
  }
  // The Moon's chain is checked through this recursion, as it hangs below the Earth. The first
  // failure found ends the walk.
  for (const PerturberNode& satellite : node.satellites) {
    if (auto ok = check_kernels(spk, satellite); !ok) return ok;
  }
  return {};
}

using FieldRef = std::shared_ptr<const kernels::GravityField>;

std::expected<FieldRef, BuildError> builtin_field(const Origin& body, std::uint64_t degree, const kernels::GmTable& gm) {
  auto field = builtin_zonal_field(body, degree, gm);
  // Two layers are unwrapped: an empty optional means the body has no built-in model, while an
  // error inside it means the model exists but its GM is missing from the table.
  if (!field) return std::unexpected(BuildError{"no built-in gravity field for " + coords::debug(body)});
  if (!*field) return std::unexpected(std::move(field->error()));
  // Shared ownership lets built-in and loaded fields be held by a model in the same way.
  return std::make_shared<const kernels::GravityField>(std::move(**field));
}

// The pointer refers to the map's own entry and is null when nothing was loaded for the body;
// callers copy the FieldRef to share the field.
const FieldRef* loaded_field(const kernels::EphemerisData::GravityMap& fields, const Origin& body) {
  auto it = fields.find(static_cast<std::uint8_t>(body.tag()));
  return it == fields.end() ? nullptr : &it->second;
}

// The harmonics model of one request, or the reason it cannot be had.
std::expected<HarmonicsModel, BuildError> prepare_model(const HarmonicsRequest& request, Frame frame,
                                                        const kernels::EphemerisData::GravityMap& fields,
                                                        const kernels::GmTable& gm,
                                                        const std::shared_ptr<const kernels::BpcSet>& orientation) {
  const Origin& body = request.body;
  const std::uint64_t degree = request.degree;
  // The pole is dereferenced unchecked. That holds because the build runs check_frame first and
  // because each body that reaches this lambda has a row in kFixedPoles; a new case using it needs
  // a row there too.
  auto fixed = [&](FieldRef field, std::uint64_t order_limit) -> HarmonicsModel {
    return FixedPole{frame, *fixed_pole(body, frame), std::move(field), degree, order_limit};
  };
  switch (body.tag()) {
    case OriginTag::Sun:
    case OriginTag::JupiterBarycenter:
    case OriginTag::SaturnBarycenter:
    case OriginTag::UranusBarycenter:
    case OriginTag::NeptuneBarycenter: {
      auto field = builtin_field(body, degree, gm);
      if (!field) return std::unexpected(std::move(field.error()));
      // The order limit is 0 because the built-in fields hold zonal terms only.
      return fixed(std::move(*field), 0);
    }
    case OriginTag::MarsBarycenter: {
      // A loaded field takes precedence over the built-in one and is used up to order equal to the
      // degree; the fallback below is zonal, hence its limit of 0.
      if (const FieldRef* field = loaded_field(fields, body)) return fixed(*field, degree);
      auto field = builtin_field(body, degree, gm);
      if (!field) return std::unexpected(std::move(field.error()));
      return fixed(std::move(*field), 0);
    }
    case OriginTag::Mercury:
    case OriginTag::Venus:
    case OriginTag::Moon: {
      // These bodies have no row in kBuiltinZonals, so without a loaded field there is nothing to
      // fall back on.
      const FieldRef* field = loaded_field(fields, body);
      if (field == nullptr) {
        return std::unexpected(BuildError{coords::debug(body) +
                                          " spherical harmonics requested but no gravity field provided. Load via "
                                          "EphemerisData::load_gravity_field_sha()."});
      }
      // Only the Moon is handed the orientation kernels here, and that pointer may itself be null;
      // Mercury and Venus get null.
      return BodyRotation{frame, body, *field, degree, degree,
                          body.tag() == OriginTag::Moon ? orientation : nullptr};
    }
    case OriginTag::Earth: {
      const FieldRef* field = loaded_field(fields, body);
      if (field == nullptr) {
        return std::unexpected(BuildError{
            "Earth spherical harmonics requested but no gravity field provided. Load EGM2008 via EphemerisData or "
            "DataManager."});
      }
      // Orientation kernels decide the Earth's model: with them a rotating body using the full
      // degree and order, without them the fixed pole and an order limit of 0.
      if (orientation) return BodyRotation{frame, body, *field, degree, degree, orientation};
      return fixed(*field, 0);
    }
    // No body listed in harmonics_requests comes here at present; one added there without its own
    // case would fail the build with this message.
    default:
      return std::unexpected(BuildError{
          "Spherical harmonics not supported for " + coords::debug(body) +
          ". Supported: Sun, Mercury, Venus, Earth, Moon, Mars, Jupiter, Saturn, Uranus, Neptune."});
  }
}

const kernels::GravityField& model_field(const HarmonicsModel& model) {
  // Works for any alternative that has a non-null `field` pointer; an alternative without that
  // member would not compile. The reference lives only as long as something owns the field.
  return std::visit([](const auto& m) -> const kernels::GravityField& { return *m.field; }, model);
}

}  // namespace

std::string_view force_model_tier_name(ForceModelTier tier) {
  switch (tier) {
    case ForceModelTier::Approximate: return "Approximate";
    case ForceModelTier::Basic: return "Basic";
    case ForceModelTier::Standard: return "Standard";
    case ForceModelTier::Full: return "Full";
  }
  return "Unknown";
}

// An outer nullopt says the body is not in the table; an inner error says it is, but the GM table
// lacks its entry. Callers need the two apart to give the right message.
std::optional<std::expected<kernels::GravityField, BuildError>> builtin_zonal_field(const Origin& body,
                                                                                    std::uint64_t degree,
                                                                                    const kernels::GmTable& gm) {
  for (const BuiltinZonal& z : kBuiltinZonals) {
    if (z.body != body.tag()) continue;
    auto it = gm.entries().find(z.naif);
    if (it == gm.entries().end()) {
      return std::expected<kernels::GravityField, BuildError>(
          std::unexpect, BuildError{std::string(z.name) + " GM not found in TPC"});
    }
    std::vector<kernels::ZonalTerm> terms;
    for (std::size_t k = 0; k < z.j.size(); ++k) {
      // Example: degree 2 gives the Sun J2 alone, since its J4 waits for degree 4, while Jupiter
      // gets J2 and J4 at degree 2 and all four terms at degree 8. kNever is tested by itself
      // because a request of the largest integer would otherwise satisfy the comparison.
      if (z.from_degree[k] != kNever && degree >= z.from_degree[k]) {
        terms.emplace_back(static_cast<std::uint32_t>(2 * (k + 1)), z.j[k]);
      }
    }
    // The GM comes from the loaded table, so the field agrees with the point-mass GM in use; only
    // the radius and coefficients are built in.
    return kernels::GravityField::from_terms(std::string(z.name), terms, z.radius, it->second);
  }
  return std::nullopt;
}

std::optional<std::array<double, 3>> fixed_pole(const Origin& body, Frame frame) {
  // Callers that dereference the result must have settled the frame beforehand, since any other
  // frame gives nullopt.
  if (frame != Frame::ICRF && frame != Frame::EclipticJ2000) return std::nullopt;
  for (const Pole& p : kFixedPoles) {
    if (p.body != body.tag()) continue;
    if (frame == Frame::ICRF) return std::array<double, 3>{p.x, p.y_icrf, p.z_icrf};
    return std::array<double, 3>{p.x, p.y_ecliptic, p.z_ecliptic};
  }
  return std::nullopt;
}

std::expected<DynamicalSystem, BuildError> build_dynamical_system(
    std::shared_ptr<const kernels::SPKSet> spk, std::shared_ptr<const kernels::GmTable> gm, ForceModelTier tier,
    Frame frame, kernels::EphemerisData::GravityMap gravity_fields,
    std::shared_ptr<const kernels::BpcSet> orientation) {
  // An enum can hold a number cast from outside its range, so this is tested before the tier
  // selects anything.
  if (static_cast<std::uint8_t>(tier) > static_cast<std::uint8_t>(ForceModelTier::Full)) {
    return std::unexpected(
        BuildError{"unknown force-model tier " + text::integer(static_cast<int>(tier)) + " (want 0 to 3)"});
  }
  // Null inputs become empty ones, so the dereferences below are valid and the caller gets an
  // ordinary error: an empty GM table fails at the Sun's look-up just after.
  if (!spk) spk = std::make_shared<const kernels::SPKSet>();
  if (!gm) gm = std::make_shared<const kernels::GmTable>();
  const std::vector<HarmonicsRequest> requests = harmonics_requests(tier);

  const std::optional<double> sun_gm = gm->get(10);
  if (!sun_gm) return std::unexpected(BuildError{"Sun GM not found in TPC"});

  auto sun = perturber_node_new(Origin::Sun, *gm);
  if (!sun) return std::unexpected(std::move(sun.error()));
  const std::optional<double> moon_gm = gm->get(301);
  if (!moon_gm) return std::unexpected(BuildError{"Moon GM not found in TPC"});
  // The Moon is put together by hand with its distance from the Earth, 0.00257 AU or about 384,000
  // km. Its radii are left unset here and are filled in when the Earth is added.
  PerturberNode moon;
  moon.name = "Moon";
  moon.origin = Origin::Moon;
  moon.gm = *moon_gm;
  moon.mean_distance = 0.00257;
  auto earth = perturber_node_new(Origin::Earth, *gm);
  if (!earth) return std::unexpected(std::move(earth.error()));
  // Must happen before the Earth goes to add_perturber, which computes the radii of the satellites
  // it finds on the node.
  earth->satellites.push_back(std::move(moon));

  DynamicalSystem system;
  system.root.name = "Solar System Barycenter";
  system.root.origin = Origin::SolarSystemBarycenter;
  system.spk = spk;
  system.gm_table = gm;
  system.sun_gm = *sun_gm;
  system.relativistic = true;
  system.frame = frame;

  // The order of these calls is the order of `perturbers`, and so the order in which
  // encounter_step_limit and encounter_bodies walk the bodies.
  add_perturber(system, std::move(*sun));
  for (const Origin& o : {Origin::Mercury, Origin::Venus}) {
    auto node = perturber_node_new(o, *gm);
    if (!node) return std::unexpected(std::move(node.error()));
    add_perturber(system, std::move(*node));
  }
  add_perturber(system, std::move(*earth));
  for (const Origin& o : {Origin::MarsBarycenter, Origin::JupiterBarycenter, Origin::SaturnBarycenter,
                          Origin::UranusBarycenter, Origin::NeptuneBarycenter, Origin::PlutoBarycenter}) {
    auto node = perturber_node_new(o, *gm);
    if (!node) return std::unexpected(std::move(node.error()));
    add_perturber(system, std::move(*node));
  }
  // Asteroids follow the planets, so the planets hold the same places in the list in every tier.
  if (has_asteroids(tier)) {
    for (std::uint32_t number : kPerturbingAsteroids) {
      auto node = perturber_node_new(Origin::asteroid(number), *gm);
      if (!node) return std::unexpected(std::move(node.error()));
      set_radii(*node, system.sun_gm);
      assign_state_slots(*node, system.slot_count);
      system.perturbers.push_back(std::move(*node));
    }
  }

  // Has to precede prepare_model, whose fixed-pole models rely on the frame being one that
  // fixed_pole knows.
  if (auto ok = check_frame(frame, !requests.empty()); !ok) return std::unexpected(std::move(ok.error()));
  for (const HarmonicsRequest& request : requests) {
    auto model = prepare_model(request, frame, gravity_fields, *gm, orientation);
    if (!model) return std::unexpected(std::move(model.error()));
    const kernels::GravityField& field = model_field(*model);
    // Example: the Full tier asks for degree 10 at Venus, so a loaded field that ends at degree 8
    // stops the build here rather than being used in part.
    if (request.degree > field.max_degree) {
      return std::unexpected(BuildError{text::fill(
          "{} spherical harmonics of degree {} requested but the gravity field '{}' stops at degree {}",
          coords::debug(request.body), text::integer(request.degree), field.name, text::integer(field.max_degree))});
    }
    for (PerturberNode& node : system.perturbers) {
      if (origins_match(node.origin, request.body)) {
        node.harmonics = std::move(*model);
        // The model has just been moved from, so the loop must not go on to another node.
        break;
      }
    }
  }

  // Kernels come last among the checks, so a missing GM or gravity field is reported ahead of a
  // missing segment.
  for (const PerturberNode& node : system.perturbers) {
    if (auto ok = check_kernels(*spk, node); !ok) return std::unexpected(std::move(ok.error()));
  }

  // Moved only now, because each prepare_model call above still reads it.
  system.orientation = std::move(orientation);

  // This points into the vector, which is valid because no node is added from here on.
  const PerturberNode* top_sun = find_top_level(system.perturbers, Origin::Sun);
  auto push_gm = [&](const PerturberNode& node) {
    // The list has a fixed capacity; running past it is treated as a fault rather than as a
    // BuildError.
    if (system.gm_list_len >= kMaxStateSlots) fault("GM list index out of bounds (max 32 entries)");
    system.gm_list[system.gm_list_len++] = GmListEntry{node.state_slot, body_tree_total_gm(node)};
  };
  // The Sun's entry goes first wherever it stands in the list, and the loop then skips that node
  // by address. Satellites get no entry of their own.
  if (top_sun != nullptr) push_gm(*top_sun);
  for (const PerturberNode& node : system.perturbers) {
    if (&node != top_sun) push_gm(node);
  }
  return system;
}

std::expected<BuiltSystemCore, BuildError> build_dynamical_system_shared(const kernels::EphemerisData& data,
                                                                         ForceModelTier tier, Frame frame) {
  auto system = build_dynamical_system(data.spk_shared(), data.gm_shared(), tier, frame, data.gravity_fields(),
                                       data.bpc_shared());
  if (!system) return std::unexpected(std::move(system.error()));
  // encounter_step_limit divides by this, so a step near a body is held to a thousandth of the
  // shortest two-body period. A system from build_dynamical_system alone keeps the type's default.
  system->encounter_timescale_divisor = 1000.0;
  BuiltSystemCore core{std::move(*system), data.generation_counter(), 1000.0, 0, tier, frame};
  // The generation of the parts it was built from: a load that published newer
  // data meanwhile makes it stale at once, never current on older kernels.
  core.built_generation = data.snapshot_generation();
  return core;
}

}  // namespace korvanis::forces
