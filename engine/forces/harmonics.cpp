// The scalar-free half of the spherical-harmonic acceleration (invariant checks,
// the rotation cache, the field's constants) and its instances on doubles and
// on first- and second-order jets (third order: harmonics_order3.cpp).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <variant>

#include "coords/orientation.h"
#include "forces/harmonics_impl.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {
namespace detail {
namespace {

constexpr double kKmPerAu = 149597870.7;
constexpr double kKmPerAuCubed = 3.347928975810748e24;
constexpr double kSecondsPerDay = 86400.0;

coords::Matrix3 orientation_or_fault(const coords::BodyOrientationSpec& request, double t) {
  auto q = coords::body_orientation_at(request, t);
  if (!q) fault("Harmonics rotation should never fail");
  return *q;
}

// The fields both model alternatives share. The pointer is borrowed from the model, which must
// outlive the view.
struct ModelView {
  const kernels::GravityField* field;
  std::uint64_t degree;
  std::uint64_t order_limit;
};

// A fixed pole's rotation depends on the pole alone, so t is ignored on that path; a body's
// rotation is looked up by epoch and state slot together. The result is returned by value because
// a later miss may overwrite the entry it came from.
coords::Matrix3 rotation(const PerturberNode& node, const HarmonicsModel& model, HarmonicsRotationCache& cache,
                         double t) {
  if (const auto* pole = std::get_if<FixedPole>(&model)) {
    // Poles match only when all three components compare equal. With four entries filled in turn,
    // a fifth distinct pole replaces the first.
    for (const HarmonicsFixedPoleMemo& m : cache.fixed_poles)
      if (m.filled && m.pole == pole->pole) return m.rotation;
    HarmonicsFixedPoleMemo& m = cache.fixed_poles[cache.next_fixed_pole];
    cache.next_fixed_pole = (cache.next_fixed_pole + 1) % HarmonicsRotationCache::kFixedPoleSlots;
    m = HarmonicsFixedPoleMemo{true, pole->pole, coords::fixed_pole_rotation(pole->pole)};
    return m.rotation;
  }
  const auto& body = std::get<BodyRotation>(model);
  // Comparing bits makes the match exact: epochs one rounding step apart are different keys.
  const std::uint64_t key = std::bit_cast<std::uint64_t>(t);
  const auto node_slot = static_cast<std::int32_t>(node.state_slot);
  constexpr std::size_t n = HarmonicsRotationCache::kSlots;
  // Newest first: with next = 0 and n = 16, k = 1 reads slot 15 and k = 16 reads slot 0. Adding n
  // before subtracting k keeps the unsigned index from wrapping below zero.
  for (std::size_t k = 1; k <= n; ++k) {
    const HarmonicsRotationSlot& s = cache.slots[(cache.next + n - k) % n];
    if (s.node_slot == node_slot && s.epoch_key == key) return s.rotation;
  }
  const coords::Matrix3 q = orientation_or_fault(
      coords::BodyOrientationSpec::body(body.body, body.frame, body.orientation.get()), t);
  HarmonicsRotationSlot& slot = cache.slots[cache.next % n];
  cache.next = (cache.next + 1) % n;
  slot.epoch_key = key;
  slot.rotation = q;
  slot.node_slot = node_slot;
  return q;
}

// The highest order m <= limit with a non-zero C_nm or S_nm for some n in 2..N.
std::size_t highest_order(const kernels::GravityField& field, std::size_t degree, std::size_t limit) {
  // Scans downwards and stops at the first order in use. For degree 4 and limit 4 with only C_22
  // non-zero, orders 4 and 3 find nothing and order 2 is returned. Order 0 is the fallback and is
  // not tested.
  for (std::size_t m = limit; m > 0; --m) {
    for (std::size_t n = std::max<std::size_t>(m, 2); n <= degree; ++n) {
      const std::size_t i = kernels::GravityField::index(n, m);
      if (field.cnm_unnormalized[i] != 0.0 || field.snm_unnormalized[i] != 0.0) return m;
    }
  }
  return 0;
}

// The reference points into the cache and holds only until its entry is refilled, so the caller
// copies the values out at once.
const HarmonicsOrderMemo& field_constants(HarmonicsRotationCache& cache, const kernels::GravityField& field,
                                          std::size_t degree, std::size_t limit) {
  for (const HarmonicsOrderMemo& m : cache.orders) {
    if (m.field == &field && m.degree == degree && m.limit == limit) return m;
  }
  HarmonicsOrderMemo& m = cache.orders[cache.next_order];
  cache.next_order = (cache.next_order + 1) % HarmonicsRotationCache::kOrderSlots;
  m = HarmonicsOrderMemo{&field, degree, limit, highest_order(field, degree, limit), 0.0, 0.0};
  m.radius_au = field.radius / kKmPerAu;
  // GM/R² in AU/day²: a GM of 398600.4 km³/s² becomes about 8.888e-10 AU³/day² before the division
  // by R². It needs radius_au, hence the zeros above that are filled in afterwards.
  m.scale = field.gm * kSecondsPerDay * kSecondsPerDay / kKmPerAuCubed / (m.radius_au * m.radius_au);
  return m;
}

}  // namespace

// Tests this node only; each satellite needs its own call.
void check_state_slot(const PerturberNode& node) {
  if (node.state_slot >= kMaxStateSlots) {
    fault(text::fill("state slot {} of perturber '{}' is beyond the {} rows of the perturber-state table",
                     text::integer(node.state_slot), node.name, text::integer(kMaxStateSlots)));
  }
}

// The node must carry a harmonics model. The result borrows the field's coefficient arrays, so the
// field must outlive it.
HarmonicsField prepare_harmonics(const PerturberNode& node, HarmonicsRotationCache& cache, double t) {
  const HarmonicsModel& model = *node.harmonics;
  const ModelView view = std::visit(
      [](const auto& m) { return ModelView{m.field.get(), m.degree, m.order_limit}; }, model);
  if (view.field == nullptr) fault(text::fill("harmonics model of perturber '{}' has no gravity field", node.name));
  const kernels::GravityField& field = *view.field;
  const std::size_t degree = view.degree;
  if (degree >= 2) {
    // The recursion gets bare pointers without sizes, so the arrays' lengths have to be checked
    // here.
    const std::size_t need = kernels::GravityField::triangle(degree);
    if (field.cnm_unnormalized.size() < need || field.snm_unnormalized.size() < need) {
      fault(text::fill("harmonics degree {} of perturber '{}' exceeds the degree {} of its gravity field '{}'",
                       text::integer(degree), node.name, text::integer(field.max_degree), field.name));
    }
  }

  HarmonicsField f;
  f.q = rotation(node, model, cache, t);
  // The rotation is set even when no field terms are used; the other members keep their defaults.
  if (degree < 2) return f;
  f.c = field.cnm_unnormalized.data();
  f.s = field.snm_unnormalized.data();
  f.degree = degree;
  // No order exceeds its degree: degree 4 with limit 10 scans from 4, which also keeps the indices
  // inside the triangle checked above.
  const HarmonicsOrderMemo& m = field_constants(cache, field, degree, std::min<std::size_t>(degree, view.order_limit));
  f.order = m.order;
  f.radius_au = m.radius_au;
  f.scale = m.scale;
  return f;
}

}  // namespace detail

KORVANIS_FORCES_HARMONICS_INSTANCE(double)
KORVANIS_FORCE_SCALARS_FIRST_ORDER(KORVANIS_FORCES_HARMONICS_INSTANCE)
KORVANIS_FORCE_SCALARS_SECOND_ORDER(KORVANIS_FORCES_HARMONICS_INSTANCE)

}  // namespace korvanis::forces
