/*
 * Prepares what an output epoch reports: the state moved to the barycentre, and the covariance
 * between state and parameters. The covariance builders take a row-major 6×N transition block Φ
 * and the N×N initial covariance P₀. State-parameter terms are entries of Φ·P₀, while
 * parameter-parameter terms are copied from P₀. Marsden terms go to the extended covariance and
 * the other parameters to the wide cross terms, so the two results complement each other.
 */
#include "propagation/epoch_output.h"

#include "integrators/dense_output.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

// Without a current origin the state is left as it is, label included. A barycentric one needs
// just the label, which saves the kernel read.
void shift_state_origin(EpochState& state, const std::optional<coords::Origin>& current_origin,
                        const kernels::SPKSet& spk) {
  if (!current_origin) return;
  if (*current_origin == coords::Origin::SolarSystemBarycenter) {
    state.origin = coords::Origin::SolarSystemBarycenter;
    return;
  }
  // An observatory faults here with its own text.
  const std::int32_t naif = current_origin->naif_id();
  // The body's state is read in the state's own frame and at its own epoch, so the six components
  // can be added directly: barycentric = relative + body.
  const auto body = integrators::spk_state_au(spk, naif, 0, state.frame, state.epoch.mjd_tdb());
  for (std::size_t i = 0; i < 6; ++i) state.elements[i] += body[i];
  state.origin = coords::Origin::SolarSystemBarycenter;
}

void shift_state_origin(EpochState& state, const forces::PropagationContext& context) {
  const auto& origin = context.current_origin();
  // Returns before the kernel pointer is dereferenced, so a context without a current origin does
  // not need kernels here.
  if (!origin) return;
  shift_state_origin(state, origin, *context.system().spk);
}

void push_epoch_output(std::vector<EpochOutputRow>& rows, EpochOutputRow row) { rows.push_back(std::move(row)); }

namespace {
// One entry of Φ·P₀, the covariance of state component i at the epoch with the parameter in
// `column`. The sum spans the full width, because initial state and parameters both feed the
// state.
template <std::size_t N>
double phi_p0(const std::array<double, 6 * N>& phi, const std::array<double, N * N>& p0, std::size_t i,
              std::size_t column) {
  if (column >= N) fault("wide column " + text::integer(column) + " out of range for width " + text::integer(N));
  double sum = 0.0;
  for (std::size_t k = 0; k < N; ++k) sum += phi[i * N + k] * p0[k * N + column];
  return sum;
}
}  // namespace

template <std::size_t N>
coords::ExtendedCovariance build_extended_covariance(const std::array<double, 6 * N>& phi,
                                                     const std::array<double, N * N>& p0,
                                                     const std::array<std::size_t, 3>& m) {
  // Checked up front because the params block below indexes P₀ directly, without the check in
  // phi_p0.
  for (const std::size_t c : m)
    if (c >= N) fault("Marsden column " + text::integer(c) + " out of range for width " + text::integer(N));
  coords::ExtendedCovariance out;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 3; ++j) out.cross[i * 3 + j] = phi_p0<N>(phi, p0, i, m[j]);
  // Parameters are constant along the orbit, so their own covariance is the initial one at any
  // epoch.
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t k = 0; k < 3; ++k) out.params[j * 3 + k] = p0[m[j] * N + m[k]];
  return out;
}

// Keeps the first nine of 17 columns, since P₀ here covers six state components and three
// parameters in columns 6 to 8. Row 1, column 2 moves from index 19 to index 11.
coords::ExtendedCovariance pack_extended_covariance(const std::array<double, 6 * 17>& wide,
                                                    const std::array<double, 81>& p0) {
  std::array<double, 54> phi{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < 9; ++k) phi[i * 9 + k] = wide[i * 17 + k];
  return build_extended_covariance<9>(phi, p0, {6, 7, 8});
}

template <std::size_t N>
std::optional<orbits::WideCrossCovariance> build_wide_cross_covariance(const std::array<double, 6 * N>& phi,
                                                                       const std::array<double, N * N>& p0,
                                                                       const ParamLayout& layout) {
  // With none of these slots the layout has no wide terms, and none is returned rather than an
  // empty set.
  if (!layout.dt_slot && !layout.amrat_slot && layout.thrust_slots.empty()) return std::nullopt;
  const std::vector<ParameterIdentity> ids = extended_parameter_slots(layout);
  // columns[n] belongs to ids[n]; the loops below rely on this pairing.
  std::vector<std::size_t> columns;
  columns.reserve(ids.size());
  for (const ParameterIdentity& id : ids) {
    const auto c = identity_column(layout, id);
    if (!c) fault("columns were enumerated from this layout");
    columns.push_back(*c);
  }
  orbits::WideCrossCovariance out;
  out.state_param_cross.reserve(ids.size());
  // n(n - 1)/2 is the number of unordered pairs, an upper bound because some are skipped below.
  out.param_pair_cross.reserve(ids.size() * (ids.size() - 1) / 2);
  for (std::size_t n = 0; n < ids.size(); ++n) {
    // build_extended_covariance already covers the state terms of Marsden parameters.
    if (ids[n].kind() == ParameterKind::Marsden) continue;
    std::array<double, 6> terms{};
    for (std::size_t i = 0; i < 6; ++i) terms[i] = phi_p0<N>(phi, p0, i, columns[n]);
    orbits::insert_state_param_cross(out.state_param_cross, ids[n], terms);
  }
  for (std::size_t p = 0; p < ids.size(); ++p) {
    // Starting at p + 1 visits each pair once. For three Marsden parameters and one other, three
    // of the six pairs are stored.
    for (std::size_t q = p + 1; q < ids.size(); ++q) {
      const ParameterIdentity &a = ids[p], &b = ids[q];
      if (a.kind() == ParameterKind::Marsden && b.kind() == ParameterKind::Marsden) continue;
      // Two thrust parameters of one segment are left out; pairs across segments are kept.
      if (a.kind() == ParameterKind::Thrust && b.kind() == ParameterKind::Thrust && a.segment() == b.segment())
        continue;
      if (columns[p] >= N || columns[q] >= N) fault("enumerated from this layout");
      orbits::insert_param_pair_cross(out.param_pair_cross, a, b, p0[columns[p] * N + columns[q]]);
    }
  }
  return out;
}

// The template bodies are visible in this source alone, so other sources can link just the widths
// listed here. A new width needs its own line.
#define KORVANIS_EPOCH_OUTPUT_INSTANCE(N)                                                                          \
  template coords::ExtendedCovariance build_extended_covariance<N>(                                              \
      const std::array<double, 6 * N>&, const std::array<double, N * N>&, const std::array<std::size_t, 3>&);   \
  template std::optional<orbits::WideCrossCovariance> build_wide_cross_covariance<N>(                            \
      const std::array<double, 6 * N>&, const std::array<double, N * N>&, const ParamLayout&);
KORVANIS_EPOCH_OUTPUT_INSTANCE(6)
KORVANIS_EPOCH_OUTPUT_INSTANCE(7)
KORVANIS_EPOCH_OUTPUT_INSTANCE(9)
KORVANIS_EPOCH_OUTPUT_INSTANCE(10)
KORVANIS_EPOCH_OUTPUT_INSTANCE(11)
KORVANIS_EPOCH_OUTPUT_INSTANCE(12)
KORVANIS_EPOCH_OUTPUT_INSTANCE(13)
KORVANIS_EPOCH_OUTPUT_INSTANCE(14)
KORVANIS_EPOCH_OUTPUT_INSTANCE(15)
KORVANIS_EPOCH_OUTPUT_INSTANCE(16)
KORVANIS_EPOCH_OUTPUT_INSTANCE(17)
#undef KORVANIS_EPOCH_OUTPUT_INSTANCE

}  // namespace korvanis::propagation
