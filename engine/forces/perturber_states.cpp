/*
 * Places the perturbing bodies at an epoch by evaluating each distinct kernel record once, several
 * side by side, and summing the records along each body's chain. states_at first looks in the
 * workspace's ring of epoch slots; on a miss, cover brings the records up to that epoch,
 * evaluate_records runs their Chebyshev sums, and the results are summed, rotated into the
 * integration frame and stored. Velocities are formed only on request and may be added to a slot
 * later. Even a lookup writes to the workspace, without locks, so one workspace must not serve two
 * threads at once.
 */
#include "forces/perturber_states.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "math/constants.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::forces {

using coords::Frame;
using coords::Origin;
using kernels::SpkError;

namespace {

// The cached path multiplies by these factors, whereas body_state_ssb_spk divides by kAuKm, so the
// two can differ in the last bits for the same body and epoch.
constexpr double kKmToAu = 6.6845871222684464e-09;          // 1 / 149597870.7
constexpr double kKmPerSecondToAuPerDay = 0.0005775483273639938;  // 86400 / 149597870.7
constexpr double kAuKm = 149597870.7;
using math::kInf;

// The target sits in the upper half of the key and the centre in the lower, which is how
// not_loaded_for_key takes it apart again.
std::uint64_t key_of(const NaifPair& p) { return kernels::pair_key(p.target, p.center); }

// Turns ICRF components into the integration frame's, in place.
void rotate_into_frame(Frame frame, std::array<double, 3>& p, std::array<double, 3>& v) {
  switch (frame) {
    case Frame::ICRF:
      return;
    case Frame::EclipticJ2000: {
      // Cosine and sine of the obliquity of the ecliptic at J2000. The turn is about the x axis,
      // so component 0 stays as it is.
      constexpr double c = 0.9174820620691818, s = 0.39777715593191365;
      for (std::array<double, 3>* w : {&p, &v}) {
        // Both old components are read before either is written, since each new one is made from
        // both.
        const double y = (*w)[1], z = (*w)[2];
        (*w)[1] = c * y + s * z;
        (*w)[2] = -s * y + c * z;
      }
      return;
    }
    case Frame::ITRF93:
      fault("ITRF93 is not a valid integration frame for DynamicalSystem");
    case Frame::Galactic:
      fault("Galactic is not a valid integration frame for DynamicalSystem");
  }
  fault("unknown integration frame " + text::integer(static_cast<int>(frame)));
}

// Looks only at the node's own chain; first_user is what goes down into the satellites.
bool chain_uses(const PerturberNode& node, std::int32_t target, std::int32_t center) {
  const NaifChain chain = body_chain(node.origin);
  for (const NaifPair& p : chain.view()) {
    if (p.target == target && p.center == center) return true;
  }
  return false;
}

// Depth first with the parent ahead of its satellites, so an error names the parent when both need
// the same pair.
const PerturberNode* first_user(const PerturberNode& node, std::int32_t target, std::int32_t center) {
  if (chain_uses(node, target, center)) return &node;
  for (const PerturberNode& satellite : node.satellites) {
    if (const PerturberNode* found = first_user(satellite, target, center)) return found;
  }
  return nullptr;
}

// The not-loaded error of a registered key, naming the first body that needs the pair.
SpkError not_loaded_for_key(const DynamicalSystem& system, std::uint64_t key) {
  // The inner cast keeps the low 32 bits and the outer one reads them as signed, so a negative id
  // comes back unchanged.
  const auto target = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
  const auto center = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
  for (const PerturberNode& node : system.perturbers) {
    if (const PerturberNode* user = first_user(node, target, center)) {
      return SpkError::not_loaded(user->name, target, center);
    }
  }
  // Reached when no node's chain holds the pair; the error then carries a placeholder where the
  // body's name would be.
  return SpkError::not_loaded(
      text::fill("<no configured body uses ({}, {})>", text::integer(target), text::integer(center)), target, center);
}

// Slots serve both as indices into arrays of kMaxStateSlots entries and as shift counts on 32-bit
// masks, so both uses need this bound.
void check_slot(std::uint64_t slot) {
  if (slot >= kMaxStateSlots) fault("state slot " + text::integer(slot) + " out of range 0-31");
}

using v2 = double __attribute__((vector_size(16)));
// evaluate_group loads lanes 0-1 and 2-3 as two pairs and writes four results by hand, so another
// lane count would need new code there.
static_assert(kGroupLanes == 4);

// One Clenshaw step b_k = c_k + (2s·b_{k+1} − b_{k+2}) on two lanes.
[[gnu::always_inline]] inline void clenshaw_step(v2 c, v2 two_s, v2& b1, v2& b2) {
  // The difference is formed first and the coefficient added last. The wider paths use the same
  // grouping; another one would round differently and the paths would no longer agree bit for bit.
  const v2 b = c + (two_s * b1 - b2);
  b2 = b1;
  b1 = b;
}

// An aligned load: the address has to be a multiple of 16 bytes. The four-lane paths read the same
// group arrays in the same way and need 32.
[[gnu::always_inline]] inline v2 pair_at(const double* p) { return *reinterpret_cast<const v2*>(p); }

// The four records of a group at et side by side, each lane the same Clenshaw
// sums as `kernels::spk_segment_state` performs (zero coefficients beyond a
// record's own count leave its sums exactly unchanged). The two halves (lanes
// 0-1 and 2-3) run interleaved, so that their six independent chains hide the
// latency of each step. Positions km, velocities km/s (zero without
// WithVelocity), into out[lane].
template <bool WithVelocity>
void evaluate_group(const RecordGroup& g, double et, std::array<kernels::State, kGroupLanes>& out) {
  const std::size_t n = g.n;
  const v2 radius_a = pair_at(&g.radius[0]), radius_b = pair_at(&g.radius[2]);
  // Maps the record's interval to -1..1: with mid 100 and radius 10, an et of 105 gives s = 0.5.
  const v2 s_a = (v2{et, et} - pair_at(&g.mid[0])) / radius_a;
  const v2 s_b = (v2{et, et} - pair_at(&g.mid[2])) / radius_b;
  const v2 two_a = 2.0 * s_a, two_b = 2.0 * s_b;
  v2 x1a = {}, x2a = {}, y1a = {}, y2a = {}, z1a = {}, z2a = {};
  v2 x1b = {}, x2b = {}, y1b = {}, y2b = {}, z1b = {}, z2b = {};
  v2 u1a = {}, u2a = {}, v1a = {}, v2a = {}, w1a = {}, w2a = {};
  v2 u1b = {}, u2b = {}, v1b = {}, v2b = {}, w1b = {}, w2b = {};
  // Needs n of at least 1, because n - 1 would wrap at zero; evaluate_records faults on an empty
  // group before calling. With n = 1 the loop is skipped and row 0 alone gives a constant position
  // and a zero velocity.
  for (std::size_t k = n - 1; k >= 1; --k) {
    const auto& row = g.c[k];
    const v2 xa = pair_at(&row[0][0]), xb = pair_at(&row[0][2]);
    const v2 ya = pair_at(&row[1][0]), yb = pair_at(&row[1][2]);
    const v2 za = pair_at(&row[2][0]), zb = pair_at(&row[2][2]);
    clenshaw_step(xa, two_a, x1a, x2a);
    clenshaw_step(xb, two_b, x1b, x2b);
    clenshaw_step(ya, two_a, y1a, y2a);
    clenshaw_step(yb, two_b, y1b, y2b);
    clenshaw_step(za, two_a, z1a, z2a);
    clenshaw_step(zb, two_b, z1b, z2b);
    if constexpr (WithVelocity) {
      const double kk = static_cast<double>(k);
      // The derivative of the series is the sum of k·c_k·U_{k-1}(s), and the same recurrence on
      // k·c_k leaves that sum in the last b. For coefficients 1, 2, 3 at s = 0.5, the steps give 6
      // and then 2 + 6 = 8, the slope with respect to s.
      clenshaw_step(kk * xa, two_a, u1a, u2a);
      clenshaw_step(kk * xb, two_b, u1b, u2b);
      clenshaw_step(kk * ya, two_a, v1a, v2a);
      clenshaw_step(kk * yb, two_b, v1b, v2b);
      clenshaw_step(kk * za, two_a, w1a, w2a);
      clenshaw_step(kk * zb, two_b, w1b, w2b);
    }
  }
  const auto& row = g.c[0];
  // The slope is with respect to s, which changes by 1 over `radius` seconds, so dividing by the
  // radius gives km/s.
  const v2 inv_a = 1.0 / radius_a, inv_b = 1.0 / radius_b;
  // Row 0 closes the sum with s instead of 2s. Coefficients 1, 2, 3 at s = 0.5 leave b1 = 5 and b2
  // = 3, and 1 + (0.5·5 - 3) = 0.5.
  const v2 pxa = pair_at(&row[0][0]) + (s_a * x1a - x2a), pxb = pair_at(&row[0][2]) + (s_b * x1b - x2b);
  const v2 pya = pair_at(&row[1][0]) + (s_a * y1a - y2a), pyb = pair_at(&row[1][2]) + (s_b * y1b - y2b);
  const v2 pza = pair_at(&row[2][0]) + (s_a * z1a - z2a), pzb = pair_at(&row[2][2]) + (s_b * z1b - z2b);
  const v2 vxa = inv_a * u1a, vxb = inv_b * u1b;
  const v2 vya = inv_a * v1a, vyb = inv_b * v1b;
  const v2 vza = inv_a * w1a, vzb = inv_b * w1b;
  out[0] = {pxa[0], pya[0], pza[0], vxa[0], vya[0], vza[0]};
  out[1] = {pxa[1], pya[1], pza[1], vxa[1], vya[1], vza[1]};
  out[2] = {pxb[0], pyb[0], pzb[0], vxb[0], vyb[0], vzb[0]};
  out[3] = {pxb[1], pyb[1], pzb[1], vxb[1], vyb[1], vzb[1]};
}

// The same sums on four-lane AVX vectors where the processor has them: the
// same IEEE operations lane by lane (no contraction), so the values are those
// of evaluate_group bit for bit, at half the instructions.
using v4 = double __attribute__((vector_size(32)));

// The target attribute allows AVX2 instructions in this function alone, so it may be called only
// while use_avx2 is set; a processor without them would stop on an illegal instruction.
template <bool WithVelocity>
[[gnu::target("avx2")]] void evaluate_group_avx(const RecordGroup& g, double et,
                                                std::array<kernels::State, kGroupLanes>& out) {
  const std::size_t n = g.n;
  const v4 radius = *reinterpret_cast<const v4*>(g.radius.data());
  const v4 s = (v4{et, et, et, et} - *reinterpret_cast<const v4*>(g.mid.data())) / radius;
  const v4 two_s = 2.0 * s;
  v4 x1 = {}, x2 = {}, y1 = {}, y2 = {}, z1 = {}, z2 = {};
  v4 u1 = {}, u2 = {}, w1 = {}, w2 = {}, q1 = {}, q2 = {};
  for (std::size_t k = n - 1; k >= 1; --k) {
    const auto& row = g.c[k];
    const v4 x = *reinterpret_cast<const v4*>(row[0].data());
    const v4 y = *reinterpret_cast<const v4*>(row[1].data());
    const v4 z = *reinterpret_cast<const v4*>(row[2].data());
    const v4 bx = x + (two_s * x1 - x2);
    const v4 by = y + (two_s * y1 - y2);
    const v4 bz = z + (two_s * z1 - z2);
    // In each pair of assignments the older term takes the previous value before that value is
    // replaced; swapping them would lose b_{k+2}.
    x2 = x1, x1 = bx, y2 = y1, y1 = by, z2 = z1, z1 = bz;
    if constexpr (WithVelocity) {
      const double kk = static_cast<double>(k);
      const v4 du = kk * x + (two_s * u1 - u2);
      const v4 dw = kk * y + (two_s * w1 - w2);
      const v4 dq = kk * z + (two_s * q1 - q2);
      u2 = u1, u1 = du, w2 = w1, w1 = dw, q2 = q1, q1 = dq;
    }
  }
  const auto& row = g.c[0];
  const v4 inv = 1.0 / radius;
  const v4 px = *reinterpret_cast<const v4*>(row[0].data()) + (s * x1 - x2);
  const v4 py = *reinterpret_cast<const v4*>(row[1].data()) + (s * y1 - y2);
  const v4 pz = *reinterpret_cast<const v4*>(row[2].data()) + (s * z1 - z2);
  const v4 vx = inv * u1, vy = inv * w1, vz = inv * q1;
  for (std::size_t l = 0; l < kGroupLanes; ++l) out[l] = {px[l], py[l], pz[l], vx[l], vy[l], vz[l]};
}

// The rows of the groups' Clenshaw sums from row k down to row `stop`
// (at least 1), for the first P of them: the rows only the longer groups have.
template <int P, int G>
[[gnu::target("avx2"), gnu::always_inline]] inline void clenshaw_rows(const RecordGroup* const (&groups)[G],
                                                                    const v4 (&two_s)[G], v4 (&b1)[G][3],
                                                                    v4 (&b2)[G][3], std::size_t& k,
                                                                    std::size_t stop) {
  // k is a reference, so each call carries on where the one before it stopped. The second test
  // keeps row 0 out of the loop and stops the unsigned k from wrapping.
  for (; k >= stop && k >= 1; --k) {
    for (int j = 0; j < P; ++j) {
      for (int a = 0; a < 3; ++a) {
        const v4 b = *reinterpret_cast<const v4*>(groups[j]->c[k][a].data()) + (two_s[j] * b1[j][a] - b2[j][a]);
        b2[j][a] = b1[j][a];
        b1[j][a] = b;
      }
    }
  }
}

// The positions of G groups at et, their Clenshaw sums interleaved: each step
// of one sum waits on the step before it, so a group alone leaves the
// processor idle most of the time, and several keep it busy. Lane by lane the
// same operations as evaluate_group_avx<false> (rows that only the longer
// groups have run first, for them alone), so the same values bit for bit.
// The groups come longest first.
template <int G>
[[gnu::target("avx2"), gnu::always_inline]] inline void groups_body(
    const RecordGroup* const (&groups)[G], double et, std::array<kernels::State, kGroupLanes>* const (&out)[G]) {
  const v4 t{et, et, et, et};
  v4 s[G], two_s[G], b1[G][3], b2[G][3];
  for (int j = 0; j < G; ++j) {
    s[j] = (t - *reinterpret_cast<const v4*>(groups[j]->mid.data())) /
           *reinterpret_cast<const v4*>(groups[j]->radius.data());
    two_s[j] = 2.0 * s[j];
    for (int a = 0; a < 3; ++a) b1[j][a] = b2[j][a] = v4{};
  }
  // The first group sets the starting row, so a longer group placed after it would lose its
  // highest coefficients. For counts 14, 11 and 8, rows 13-11 run for the first group, 10-8 for
  // the first two and 7-1 for all three.
  std::size_t k = groups[0]->n - 1;
  if constexpr (G >= 2) clenshaw_rows<1, G>(groups, two_s, b1, b2, k, groups[1]->n);
  if constexpr (G >= 3) clenshaw_rows<2, G>(groups, two_s, b1, b2, k, groups[2]->n);
  if constexpr (G >= 4) clenshaw_rows<3, G>(groups, two_s, b1, b2, k, groups[3]->n);
  // From here down each group has the row, so all G advance together to row 1; row 0 is left for
  // the closing step with s.
  clenshaw_rows<G, G>(groups, two_s, b1, b2, k, 1);
  for (int j = 0; j < G; ++j) {
    v4 p[3];
    for (int a = 0; a < 3; ++a) {
      p[a] = *reinterpret_cast<const v4*>(groups[j]->c[0][a].data()) + (s[j] * b1[j][a] - b2[j][a]);
    }
    // The velocities are set to zero and not computed; the caller stores these states with its
    // velocity flag off, so the zeros do not reach a record's state.
    for (std::size_t l = 0; l < kGroupLanes; ++l) (*out[j])[l] = {p[0][l], p[1][l], p[2][l], 0.0, 0.0, 0.0};
  }
}

// The always-inline body is compiled with the instruction set of the function around it, which
// lets one source serve both register files. The caller must already know that the processor has
// the instructions named in the attribute.
template <int G>
[[gnu::target("avx2")]] void evaluate_groups_avx(const RecordGroup* const (&groups)[G], double et,
                                                 std::array<kernels::State, kGroupLanes>* const (&out)[G]) {
  groups_body<G>(groups, et, out);
}

// The same with the 32 vector registers of AVX-512 (still four-lane
// operations): four groups' sums then stay in registers.
template <int G>
[[gnu::target("avx2,avx512f,avx512vl")]] void evaluate_groups_avx512(
    const RecordGroup* const (&groups)[G], double et, std::array<kernels::State, kGroupLanes>* const (&out)[G]) {
  groups_body<G>(groups, et, out);
}

// Read once at load; the feature table must be filled first, as this may run
// before the runtime's own initialisers.
const bool kCpuAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
// All three features are needed, because evaluate_groups_avx512 is compiled for all three.
const bool kCpuAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
         __builtin_cpu_supports("avx512vl") != 0;
}();
// The paths in use: the processor's widest unless set_vector_level lowered them.
bool use_avx2 = kCpuAvx2;
// These two flags are shared by the whole process and read without synchronisation, so the level
// may be changed only while no other thread is evaluating.
bool use_avx512 = kCpuAvx512;

}  // namespace

// Returns the level now in force, which can be lower than the one asked for: Avx512 on a processor
// with only AVX2 gives Avx2. A later call can raise the level again, since the processor's own
// flags are kept apart.
VectorLevel set_vector_level(VectorLevel wanted) {
  use_avx2 = kCpuAvx2 && wanted != VectorLevel::Scalar;
  use_avx512 = kCpuAvx512 && wanted == VectorLevel::Avx512;
  return use_avx512 ? VectorLevel::Avx512 : use_avx2 ? VectorLevel::Avx2 : VectorLevel::Scalar;
}

// The cache's algorithms, with access to the workspace's tables.
struct PerturberCacheAccess {
  using Tables = ForceEvalWorkspace::Tables;

  static std::uint32_t row_mask(ForceEvalWorkspace& w) { return w.tables().row_mask; }

  // Points `record` at the covering record of the source's list at t.
  static std::expected<void, SpkError> load_record(RecordSource& source, double t, double et,
                                                   UniqueSegment& record) {
    const kernels::SpkSegmentList& list = *source.list;
    // The quick path: while et stays within the coverage of the remembered segment, the list is
    // not searched again. Written as a negation, the test also sends a NaN epoch to the search.
    if (!(source.segment != nullptr && source.start <= et && et <= source.end)) {
      // Forgotten before the search, so that a failed search leaves no segment behind for the next
      // call.
      source.segment = nullptr;
      const kernels::SpkSegment* segment = list.covering(et);
      if (segment == nullptr) return std::unexpected(SpkError::no_coverage(t, list.target, list.center));
      const auto* chebyshev = dynamic_cast<const kernels::ChebyshevSegment*>(segment);
      // A segment is remembered only when it is Chebyshev and alone in its list. With several,
      // which one answers can depend on the epoch, so each reload searches the list again.
      if (chebyshev == nullptr || list.segments.size() != 1) {
        auto found = segment->resolve_record(t);
        if (!found) return std::unexpected(std::move(found.error()));
        take_record(*found, record);
        if (chebyshev != nullptr) prefetch_neighbours(*chebyshev, chebyshev->record_index(et));
        return {};
      }
      // The list's one segment answers every epoch of its coverage.
      source.segment = chebyshev;
      source.start = list.starts[0];
      source.end = list.ends[0];
    }
    // On failure the record is left as it was, because take_record is the only step here that
    // writes to it.
    const auto j = source.segment->resolve_index(t, et);
    if (!j) return std::unexpected(std::move(j.error()));
    take_record(source.segment->record(*j), record);
    prefetch_neighbours(*source.segment, *j);
    return {};
  }

  // Borrows the coefficients: only pointers are stored, so the kernel data behind them must
  // outlive the registration. The copies in the groups are what the sums read.
  static void take_record(const kernels::ChebyshevRecord& r, UniqueSegment& record) {
    const std::size_t n = r.x.size();
    if (n > kMaxChebyshevCoeffs) {
      fault(text::fill("Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS 32", text::integer(n)));
    }
    // One count serves all three axes when the lanes are filled, so a shorter list would be read
    // past its end.
    if (r.y.size() != n || r.z.size() != n) fault("Chebyshev record with coefficient lists of unequal length");
    record.x = r.x.data();
    record.y = r.y.data();
    record.z = r.z.data();
    record.mid = r.mid;
    record.radius = r.radius;
    record.n = n;
  }

  // Records record r's interval, mid ∓ radius.
  static void set_interval(Tables& tables, std::size_t r) {
    // Mid 100 and radius 10 give 90 and 110. Both ends count as covered, since refresh reloads
    // only strictly outside them.
    tables.lowers[r] = tables.records[r].mid - tables.records[r].radius;
    tables.uppers[r] = tables.records[r].mid + tables.records[r].radius;
  }

  // The records either side of record j are the ones its expiry will ask
  // for, many evaluations later: their words are sent toward the cache now,
  // so that the reload does not wait on memory. Values are untouched.
  static void prefetch_neighbours(const kernels::ChebyshevSegment& segment, std::int64_t j) {
    // Both neighbours are fetched because an integration can run forward or backward in time; at
    // the ends of the segment the missing one is skipped.
    for (const std::int64_t k : {j + 1, j - 1}) {
      if (k < 0 || k >= segment.record_count()) continue;
      const kernels::ChebyshevRecord next = segment.record(k);
      const double* words = next.x.data() - 2;  // MID, RADIUS, then the coefficients
      // Relies on the record lying in one piece: two words, then the three coefficient lists. The
      // step of 8 doubles is 64 bytes, a common cache line: 10 coefficients per axis make 32 words
      // and four prefetches.
      const std::size_t count = 2 + 3 * next.x.size();
      for (std::size_t w = 0; w < count; w += 8) __builtin_prefetch(words + w);
    }
  }

  // Copies the records into their groups in by_length order: every lane of a
  // group whose members changed, and the lanes holding a record in `reloaded`.
  static void pack_groups(ForceEvalWorkspace& w, std::uint64_t reloaded) {
    Tables& tables = w.tables();
    for (std::size_t i = 0, g = 0; i < w.count_; i += kGroupLanes, ++g) {
      RecordGroup& group = tables.groups[g];
      std::uint64_t lanes = 0;
      // Stays true only if the group has the same records in the same lanes and the same row count
      // as before; then just the reloaded lanes are copied. Six records fill the lanes 1111 of
      // group 0 and 0011 of group 1.
      bool same = true;
      for (std::size_t l = 0; l < kGroupLanes && i + l < w.count_; ++l) {
        lanes |= std::uint64_t{1} << l;
        same = same && ((group.lanes >> l) & 1u) != 0 && group.members[l] == tables.by_length[i + l];
      }
      same = same && lanes == group.lanes && group.n == tables.records[tables.by_length[i]].n;
      group.lanes = lanes;
      // by_length runs from the longest record down, so the first member of a group has the most
      // coefficients and sets the row count for all four lanes.
      group.n = tables.records[tables.by_length[i]].n;
      // Rows from n on are never read; below it, records are zero beyond
      // their own counts and lanes without a record stay zero.
      for (std::size_t l = 0; l < kGroupLanes; ++l) {
        const bool real = i + l < w.count_;
        const std::uint8_t r = real ? tables.by_length[i + l] : 0;
        // The inverse of the packing: group 1, lane 2 is stored as 6, which repack_lanes splits
        // again into 6 / 4 = 1 and 6 % 4 = 2.
        if (real) tables.lane_of[r] = static_cast<std::uint8_t>(g * kGroupLanes + l);
        if (same && (!real || ((reloaded >> r) & 1u) == 0)) continue;
        const UniqueSegment& record = tables.records[r];
        group.members[l] = r;
        group.mid[l] = real ? record.mid : 0.0;
        // A lane without a record gets radius 1, so that the division by the radius yields an
        // ordinary number instead of NaN or infinity.
        group.radius[l] = real ? record.radius : 1.0;
        for (std::size_t k = 0; k < group.n; ++k) {
          const bool held = real && k < record.n;
          group.c[k][0][l] = held ? record.x[k] : 0.0;
          group.c[k][1][l] = held ? record.y[k] : 0.0;
          group.c[k][2][l] = held ? record.z[k] : 0.0;
        }
      }
    }
    tables.packed = true;
  }

  // Copies the records in `reloaded`, whose counts have not changed, into
  // their lanes: what pack_groups does when no group changes its members.
  static void repack_lanes(Tables& tables, std::uint64_t reloaded) {
    // Clearing the lowest set bit each round visits just the reloaded records: 1010 gives record
    // 1, then record 3. The 64 bits are enough for the 48 records allowed.
    for (std::uint64_t left = reloaded; left != 0; left &= left - 1) {
      const auto r = static_cast<std::size_t>(std::countr_zero(left));
      RecordGroup& group = tables.groups[tables.lane_of[r] / kGroupLanes];
      const std::size_t l = tables.lane_of[r] % kGroupLanes;
      const UniqueSegment& record = tables.records[r];
      group.mid[l] = record.mid;
      group.radius[l] = record.radius;
      const std::size_t n = record.n;
      for (std::size_t k = 0; k < n; ++k) {
        group.c[k][0][l] = record.x[k];
        group.c[k][1][l] = record.y[k];
        group.c[k][2][l] = record.z[k];
      }
      // Rows past the record's own count, up to the group's, stay zero: the
      // count did not change.
    }
  }

  // An insertion sort, longest first. The comparison is strict, so equal counts keep their
  // registration order and the groups' members do not move without cause. Counts 11, 14, 14 give
  // the order 1, 2, 0.
  static void sort_by_length(ForceEvalWorkspace& w) {
    Tables& tables = w.tables();
    for (std::size_t i = 0; i < w.count_; ++i) {
      std::size_t j = i;
      const auto r = static_cast<std::uint8_t>(i);
      for (; j > 0 && tables.records[tables.by_length[j - 1]].n < tables.records[r].n; --j) {
        tables.by_length[j] = tables.by_length[j - 1];
      }
      tables.by_length[j] = r;
    }
  }

  // Intersects the window with one record's interval: 90-110 followed by 100-104 leaves 100-104. A
  // NaN bound is passed over and leaves that side of the window as it was.
  static void narrow(double& lower, double& upper, const Tables& tables, std::size_t r) {
    if (!std::isnan(tables.lowers[r])) lower = std::max(lower, tables.lowers[r]);
    if (!std::isnan(tables.uppers[r])) upper = std::min(upper, tables.uppers[r]);
  }

  // Registers the records of one node's chain (those not yet registered).
  static std::expected<void, SpkError> register_node(const kernels::SPKSet& spk, const PerturberNode& node,
                                                     Tables& tables, std::size_t& count, double& lower,
                                                     double& upper, double t, double et) {
    // Sets the chain of the node to record indices, adding a record only for a pair not seen
    // before. Earth and Moon both end in the pair (3, 0), so their second indices name the same
    // record.
    check_slot(node.state_slot);
    const NaifChain chain = body_chain(node.origin);
    BodyChain& entry = tables.chains[node.state_slot];
    entry.pair_count = chain.count;
    for (std::size_t i = 0; i < chain.count; ++i) {
      const NaifPair& pair = chain.pairs[i];
      const std::uint64_t key = key_of(pair);
      std::uint64_t& index = i == 0 ? entry.first : entry.second;
      // Only the first `count` keys belong to this registration; those beyond may be left over
      // from an earlier one.
      const auto known = std::find(tables.keys.begin(), tables.keys.begin() + static_cast<std::ptrdiff_t>(count), key);
      if (known != tables.keys.begin() + static_cast<std::ptrdiff_t>(count)) {
        index = static_cast<std::uint64_t>(known - tables.keys.begin());
        continue;
      }
      // A set with no pairs at all gives the same error as a set that lacks this pair, and it
      // names the body that asked.
      if (spk.pair_count() == 0) return std::unexpected(SpkError::not_loaded(node.name, pair.target, pair.center));
      // Beyond the size of the tables, the limit keeps record indices within the 64-bit record
      // masks and leaves index kMaxUniqueSegments free for the zero state used by one-pair chains.
      if (count >= kMaxUniqueSegments) fault("Unique segment count exceeds MAX_UNIQUE_SEGMENTS (48)");
      const kernels::SpkSegmentList* list = spk.find(pair.target, pair.center);
      if (list == nullptr) return std::unexpected(SpkError::not_loaded(node.name, pair.target, pair.center));
      tables.sources[count] = RecordSource{list};
      tables.records[count] = UniqueSegment{};
      // The lower bound above the upper makes the interval empty until a record has been loaded.
      tables.lowers[count] = kInf;
      tables.uppers[count] = -kInf;
      if (auto loaded = load_record(tables.sources[count], t, et, tables.records[count]); !loaded) return loaded;
      set_interval(tables, count);
      narrow(lower, upper, tables, count);
      // The key and the count are written only after the load has succeeded, so a failed pair is
      // not found by a later search.
      tables.keys[count] = key;
      index = count++;
    }
    return {};
  }

  static std::expected<void, SpkError> register_all(const DynamicalSystem& system, ForceEvalWorkspace& w, double t,
                                                    double et) {
    Tables& tables = w.tables();
    std::size_t count = 0;
    double lower = -kInf, upper = kInf;
    // All chains are cleared, so a slot that no node of this system uses keeps no indices from an
    // earlier registration.
    tables.chains.fill(BodyChain{});
    tables.row_count = 0;
    tables.row_mask = 0;
    auto add = [&](const PerturberNode& node) {
      auto done = register_node(*system.spk, node, tables, count, lower, upper, t, et);
      if (done) {
        if (tables.row_count >= kMaxStateSlots) fault("more than 32 bodies in the perturber-state cache");
        const BodyChain& chain = tables.chains[node.state_slot];
        if (chain.pair_count > 2) fault("body chain with " + text::integer(chain.pair_count) + " pairs");
        // An index one past the registered records, where states_at puts a zero state. Each row
        // can then add two records without asking how long its chain is.
        const auto none = static_cast<std::uint8_t>(kMaxUniqueSegments);
        tables.row_pairs[tables.row_count] = {chain.pair_count >= 1 ? static_cast<std::uint8_t>(chain.first) : none,
                                              chain.pair_count >= 2 ? static_cast<std::uint8_t>(chain.second) : none};
        // Rows are added only for nodes whose whole chain was loaded; row_mask holds the same
        // slots as bits, and the velocity requests are cut down to it.
        tables.rows[tables.row_count++] = static_cast<std::uint8_t>(node.state_slot);
        tables.row_mask |= std::uint32_t{1} << node.state_slot;
      }
      return done;
    };
    for (const PerturberNode& node : system.perturbers) {
      auto done = add(node);
      // Registers top-level nodes and their direct satellites. A satellite's own satellites get no
      // row, so perturber_position_at tests row_mask before it reads a slot.
      for (std::size_t i = 0; done && i < node.satellites.size(); ++i) done = add(node.satellites[i]);
      if (!done) {
        // Nothing registered: the next call starts again.
        w.count_ = 0;
        tables.row_count = 0;
        tables.row_mask = 0;
        return done;
      }
    }
    // The window is where all intervals overlap, so an et within it needs no look at single
    // records. These members are set only after the last node succeeded; after an error,
    // registration starts over.
    w.count_ = count;
    w.lower_ = lower;
    w.upper_ = upper;
    w.registered_ = true;
    sort_by_length(w);
    // pack_groups walks by_length and therefore follows the sort. With all bits set, each
    // registered record is copied, whatever the groups held before.
    pack_groups(w, ~std::uint64_t{0});
    return {};
  }

  // Reloads every record whose interval misses et and recomputes the window.
  static std::expected<void, SpkError> refresh(const DynamicalSystem& system, ForceEvalWorkspace& w, double t,
                                               double et) {
    Tables& tables = w.tables();
    std::uint64_t reloaded = 0;
    bool resized = false;
    for (std::size_t r = 0; r < w.count_; ++r) {
      // A record not loaded has an empty interval.
      if (!(et < tables.lowers[r] || et > tables.uppers[r])) continue;
      UniqueSegment& record = tables.records[r];
      std::expected<void, SpkError> outcome;
      // A count of zero means that no coefficients were ever taken, so there is nothing to reload
      // and the error names the body that needs the pair.
      if (record.n == 0) {
        outcome = std::unexpected(not_loaded_for_key(system, tables.keys[r]));
      } else {
        // Kept before load_record overwrites the record; a different count afterwards means that
        // the length order has to be made anew.
        const std::uint64_t n = record.n;
        outcome = tables.sources[r].list == nullptr ? std::unexpected(not_loaded_for_key(system, tables.keys[r]))
                                                    : load_record(tables.sources[r], t, et, record);
        // Runs after a failed load as well: the record is then unchanged, so its interval is
        // written again with the same values.
        set_interval(tables, r);
        reloaded |= std::uint64_t{1} << r;
        resized = resized || record.n != n;
      }
      if (!outcome) {
        // Some records may already be replaced: the old window no longer
        // holds for all of them, so every record is checked next time, and
        // every group is sorted and packed afresh.
        w.lower_ = kInf;
        w.upper_ = -kInf;
        sort_by_length(w);
        // A group with no lanes cannot pass as unchanged, so the next successful refresh copies
        // its lanes in full. That is needed because the list of records already replaced in this
        // call is dropped with the error.
        for (RecordGroup& group : tables.groups) group.lanes = 0;
        tables.packed = false;
        return outcome;
      }
    }
    double lower = -kInf, upper = kInf;
    // Each record takes part again, not just the reloaded ones: narrowing can only shrink a
    // window, so the bound of an expired interval goes away only by starting from infinity.
    for (std::size_t r = 0; r < w.count_; ++r) narrow(lower, upper, tables, r);
    w.lower_ = lower;
    w.upper_ = upper;
    // The length order, and so the groups' members, change only with a count.
    if (resized || !tables.packed) {
      if (resized) sort_by_length(w);
      pack_groups(w, reloaded);
    } else {
      repack_lanes(tables, reloaded);
    }
    return {};
  }

  // Bit r: registered record r feeds the velocity of a body in `bodies`.
  static std::uint64_t records_of(const Tables& tables, std::uint32_t bodies) {
    // Turns a mask of bodies into a mask of records. A body whose chain uses records 1 and 2 gives
    // 2 + 4 = 6, and a record shared by two bodies is set once. Bodies without a row are dropped.
    std::uint64_t m = 0;
    for (std::uint32_t left = bodies & tables.row_mask; left != 0; left &= left - 1) {
      const BodyChain& c = tables.chains[static_cast<std::size_t>(std::countr_zero(left))];
      if (c.pair_count > 2) fault("body chain with " + text::integer(c.pair_count) + " pairs");
      if (c.pair_count >= 1) m |= std::uint64_t{1} << c.first;
      if (c.pair_count >= 2) m |= std::uint64_t{1} << c.second;
    }
    return m;
  }

  // Evaluates the registered records at et, a group of four at a time:
  // positions of all, velocities of those in `with_velocity` (a group with one
  // such record takes them all). Returns the records whose velocities were
  // formed.
  static std::uint64_t evaluate_records(ForceEvalWorkspace& w, double et, std::uint64_t with_velocity,
                                        bool positions, std::array<kernels::State, kMaxUniqueSegments + 1>& out) {
    Tables& tables = w.tables();
    std::uint64_t formed = 0;
    // Velocities are converted only where they were formed (fill_velocities
    // reads no others).
    const auto store = [&out](const RecordGroup& group, const std::array<kernels::State, kGroupLanes>& states,
                              bool velocity) {
      for (std::size_t l = 0; l < kGroupLanes; ++l) {
        // Empty lanes carry member 0 from the packing, so storing them would overwrite the state
        // of record 0 with zeros.
        if (((group.lanes >> l) & 1u) == 0) continue;
        kernels::State& st = out[group.members[l]];
        for (std::size_t c = 0; c < 3; ++c) st[c] = states[l][c] * kKmToAu;
        if (velocity)
          for (std::size_t c = 0; c < 3; ++c) st[c + 3] = states[l][c + 3] * kKmPerSecondToAuPerDay;
      }
    };
    // Groups of positions alone are evaluated four (or fewer) at a time,
    // side by side; groups come longest first.
    const RecordGroup* waiting[kMaxUniqueSegments / kGroupLanes];
    // There is room for 48 / 4 = 12 groups, one entry for each group that can exist.
    std::size_t waiting_count = 0;
    std::array<kernels::State, kGroupLanes> states;
    for (std::size_t i = 0, g = 0; i < w.count_; i += kGroupLanes, ++g) {
      const RecordGroup& group = tables.groups[g];
      std::uint64_t bits = 0;
      for (std::size_t l = 0; l < kGroupLanes; ++l) {
        if ((group.lanes >> l) & 1u) bits |= std::uint64_t{1} << group.members[l];
      }
      // The lanes are computed together, so one record that needs a velocity brings its three
      // neighbours along, and all of the group's records are reported as formed.
      const bool velocity = (with_velocity & bits) != 0;
      // add_velocities passes `positions` as false, so that groups holding none of the wanted
      // records are skipped.
      if (!positions && !velocity) continue;
      // This also guards the evaluators, which start at row n - 1: an n of zero would wrap, and
      // one above the limit would read past the group's rows.
      if (group.n == 0 || group.n > kMaxChebyshevCoeffs) {
        fault("segment record " + text::integer(tables.by_length[i]) + " holds " + text::integer(group.n) +
              " coefficients");
      }
      if (velocity) {
        use_avx2 ? evaluate_group_avx<true>(group, et, states) : evaluate_group<true>(group, et, states);
        formed |= bits;
      } else if (use_avx2) {
        // Groups are put aside in order, which keeps them longest first as groups_body requires.
        waiting[waiting_count++] = &group;
        continue;
      } else {
        evaluate_group<false>(group, et, states);
      }
      store(group, states, velocity);
    }
    // Four at a time where AVX-512's registers hold their sums, else two.
    std::array<kernels::State, kGroupLanes> side[4];
    // Seven waiting groups go as 4 + 3 with AVX-512 and as 2 + 2 + 2 + 1 without it. A batch of 3
    // or 4 arises only at width 4, so the AVX-512 functions are not reached while use_avx512 is
    // off.
    const std::size_t width = use_avx512 ? 4 : 2;
    for (std::size_t i = 0; i < waiting_count;) {
      const std::size_t n = std::min(waiting_count - i, width);
      const RecordGroup* const* g = waiting + i;
      if (n == 4) {
        evaluate_groups_avx512<4>({g[0], g[1], g[2], g[3]}, et, {&side[0], &side[1], &side[2], &side[3]});
      } else if (n == 3) {
        evaluate_groups_avx512<3>({g[0], g[1], g[2]}, et, {&side[0], &side[1], &side[2]});
      } else if (n == 2) {
        evaluate_groups_avx<2>({g[0], g[1]}, et, {&side[0], &side[1]});
      } else {
        evaluate_group_avx<false>(*g[0], et, side[0]);
      }
      for (std::size_t j = 0; j < n; ++j) store(*g[j], side[j], false);
      i += n;
    }
    return formed;
  }

  // Sums the velocities of the bodies in `bodies` whose records all have
  // theirs in `formed`, into the integration frame; returns those bodies.
  static std::uint32_t fill_velocities(const DynamicalSystem& system, const Tables& tables, std::uint32_t bodies,
                                       std::uint64_t formed,
                                       const std::array<kernels::State, kMaxUniqueSegments + 1>& states,
                                       EpochSlot& slot) {
    std::uint32_t filled = 0;
    for (std::uint32_t left = bodies & tables.row_mask; left != 0; left &= left - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(left));
      const BodyChain& chain = tables.chains[k];
      // One missing record leaves the body out, since its sum would otherwise contain a velocity
      // that was not written. A chain without pairs counts as complete and gives zero.
      bool complete = true;
      for (std::uint64_t j = 0; j < chain.pair_count; ++j) {
        if (((formed >> (j == 0 ? chain.first : chain.second)) & 1u) == 0) complete = false;
      }
      if (!complete) continue;
      std::array<double, 3> v{};
      for (std::uint64_t j = 0; j < chain.pair_count; ++j) {
        const kernels::State& c = states[j == 0 ? chain.first : chain.second];
        v = {v[0] + c[3], v[1] + c[4], v[2] + c[5]};
      }
      // rotate_into_frame turns a position and a velocity together; the zero vector only fills the
      // place of the position.
      std::array<double, 3> unused{};
      if (system.frame != Frame::ICRF) rotate_into_frame(system.frame, unused, v);
      // The velocity is written before its bit is returned, so a set bit in velocities_filled
      // stands for a value of this epoch.
      slot.velocities[k] = v;
      filled |= std::uint32_t{1} << k;
    }
    return filled;
  }

  // Makes every registered record cover et (the window check first).
  static std::expected<void, SpkError> cover(const DynamicalSystem& system, ForceEvalWorkspace& w, double t,
                                             double et) {
    if (w.registered_) {
      // Both window ends are accepted. Beyond them refresh looks at each record, which often
      // reloads just the one that expired.
      if (!(w.lower_ <= et && et <= w.upper_)) return refresh(system, w, t, et);
      return {};
    }
    return register_all(system, w, t, et);
  }

  // Adds the velocities in `missing` to epoch slot i.
  static std::expected<void, SpkError> add_velocities(const DynamicalSystem& system, ForceEvalWorkspace& w,
                                                      std::size_t i, std::uint32_t missing) {
    Tables& tables = w.tables();
    EpochSlot& slot = tables.slots[i];
    // Uses the epoch stored in the slot, so that the velocities belong to the same instant as the
    // positions already there.
    const double t = slot.epoch;
    const double et = kernels::et_from_mjd(t);
    // The records may have moved on to a later or earlier epoch since the slot was filled, so they
    // are made to cover its epoch again before being evaluated.
    if (auto ok = cover(system, w, t, et); !ok) return ok;
    std::array<kernels::State, kMaxUniqueSegments + 1> states;
    const std::uint64_t formed = evaluate_records(w, et, records_of(tables, missing), false, states);
    // Bits are added to those already set; positions and earlier velocities in the slot are not
    // touched.
    slot.velocities_filled |= fill_velocities(system, tables, missing, formed, states, slot);
    return {};
  }

  static std::expected<std::size_t, SpkError> states_at(const DynamicalSystem& system, ForceEvalWorkspace& w,
                                                        double t, VelocityMask velocities) {
    // The last step for an epoch found in the ring: forms what is still missing and marks the slot
    // as the latest. Requests for bodies without a row are masked out; otherwise they would count
    // as missing on each call and repeat the work.
    const auto settled = [&](std::size_t i) -> std::expected<std::size_t, SpkError> {
      Tables& tables = w.tables();
      const std::uint32_t missing = velocities & tables.row_mask & ~tables.slots[i].velocities_filled;
      if (missing != 0) {
        if (auto ok = add_velocities(system, w, i, missing); !ok) return std::unexpected(std::move(ok.error()));
      }
      w.last_epoch_ = t;
      w.last_slot_ = i;
      return i;
    };
    // A shortcut for repeated calls at the same epoch. It compares bits, so 0.0 and -0.0 count as
    // different here and are left to the search below, where they compare equal.
    if (w.ring_count_ > 0 && std::bit_cast<std::uint64_t>(t) == std::bit_cast<std::uint64_t>(w.last_epoch_)) {
      const EpochSlot& last = w.tables_->slots[w.last_slot_];
      if ((velocities & w.tables_->row_mask & ~last.velocities_filled) == 0) return w.last_slot_;
      return settled(w.last_slot_);
    }
    for (std::size_t k = 1; k <= w.ring_count_; ++k) {
      // Goes from the newest slot back; adding kEpochSlots first keeps the unsigned difference
      // from wrapping. In a ring of 4 with head 1, k = 1 gives slot 0 and k = 2 gives slot 3.
      const std::size_t i = (w.ring_head_ + kEpochSlots - k) % kEpochSlots;
      if (w.slot_epochs_[i] == t) return settled(i);
    }
    const double et = kernels::et_from_mjd(t);
    // Done before the ring moves, so a failure here leaves the head and the stored epochs as they
    // were.
    if (auto ok = cover(system, w, t, et); !ok) return std::unexpected(std::move(ok.error()));

    const std::size_t s = w.ring_head_;
    // Once the ring is full, the next slot is the oldest one and is overwritten. An index or
    // pointer kept from an earlier call may then show another epoch, which is why the memo of
    // perturber_position_at compares epochs.
    w.ring_head_ = (w.ring_head_ + 1) % kEpochSlots;
    w.ring_count_ = std::min(w.ring_count_ + 1, kEpochSlots);
    w.slot_epochs_[s] = t;

    Tables& tables = w.tables();
    const std::uint32_t wanted = velocities & tables.row_mask;
    std::array<kernels::State, kMaxUniqueSegments + 1> converted;
    const std::uint64_t formed = evaluate_records(w, et, records_of(tables, wanted), true, converted);

    EpochSlot& slot = tables.slots[s];
    slot.epoch = t;
    // The slot now stands for another epoch; 0 matches no plan id, so a Sun field kept for the old
    // epoch is not taken for this one.
    slot.sun_field_plan = 0;
    // Each row sums its chain's records from zero; a one-pair chain adds the
    // zero state past the registered records as its second, which changes
    // no sum.
    converted[kMaxUniqueSegments] = kernels::State{};
    for (std::size_t i = 0; i < tables.row_count; ++i) {
      const std::size_t k = tables.rows[i];
      const kernels::State& c1 = converted[tables.row_pairs[i][0]];
      const kernels::State& c2 = converted[tables.row_pairs[i][1]];
      // The leading 0.0 turns a component of -0.0 into +0.0, as a sum started from zero does.
      slot.positions[k] = {(0.0 + c1[0]) + c2[0], (0.0 + c1[1]) + c2[1], (0.0 + c1[2]) + c2[2]};
    }
    // Rotation comes after the sums, so it is done once per body and not once per record; in ICRF
    // there is nothing to turn.
    if (system.frame != Frame::ICRF) {
      std::array<double, 3> unused{};
      for (std::size_t i = 0; i < tables.row_count; ++i) {
        rotate_into_frame(system.frame, slot.positions[tables.rows[i]], unused);
      }
    }
    // Assigned and not or-ed, because the old bits belong to the epoch that the slot held before.
    slot.velocities_filled = fill_velocities(system, tables, wanted, formed, converted, slot);
    w.last_epoch_ = t;
    w.last_slot_ = s;
    return s;
  }
};

// The index stays good for this epoch only until later calls reuse the slot. An error here can
// come from the record of any registered body, not just one the caller is interested in.
std::expected<std::size_t, SpkError> perturber_states_at(const DynamicalSystem& system, ForceEvalWorkspace& workspace,
                                                         double t, VelocityMask velocities) {
  return PerturberCacheAccess::states_at(system, workspace, t, velocities);
}

// Reads the kernels directly, without the workspace, so the body need not be one of the system's
// perturbers. Each kind of gap, from an empty set to a failed evaluation, gives the same empty
// result without a reason.
std::optional<PerturberState> body_state_ssb_spk(const DynamicalSystem& system, const Origin& body, double t) {
  // The barycentre's chain is empty and would sum to zero; it is refused here, and
  // perturber_state_at treats it separately.
  if (origins_match(body, Origin::SolarSystemBarycenter)) return std::nullopt;
  const kernels::SPKSet& spk = *system.spk;
  const double et = kernels::et_from_mjd(t);
  PerturberState out;
  const NaifChain chain = body_chain(body);
  for (const NaifPair& pair : chain.view()) {
    if (spk.pair_count() == 0) return std::nullopt;
    const kernels::SpkSegmentList* list = spk.find(pair.target, pair.center);
    if (list == nullptr) return std::nullopt;
    const kernels::SpkSegment* segment = list->covering(et);
    if (segment == nullptr) return std::nullopt;
    auto state = segment->state_at(t);
    if (!state) return std::nullopt;
    for (std::size_t c = 0; c < 3; ++c) {
      out.position[c] += (*state)[c] / kAuKm;
      // Kilometres per second become AU per day: 30 km/s gives about 0.0173.
      out.velocity[c] += (*state)[c + 3] / kAuKm * 86400.0;
    }
  }
  rotate_into_frame(system.frame, out.position, out.velocity);
  return out;
}

std::optional<PerturberState> perturber_state_at(const DynamicalSystem& system, const Origin& body,
                                                 const std::optional<Origin>& current_origin,
                                                 ForceEvalWorkspace& workspace, double t) {
  const bool barycentre = origins_match(body, Origin::SolarSystemBarycenter);
  if (!current_origin) {
    // Without an origin, positions count from the barycentre, so its own state is zero.
    if (barycentre) return PerturberState{};
    return body_state_ssb_spk(system, body, t);
  }
  std::optional<PerturberState> b;
  if (!barycentre) {
    b = body_state_ssb_spk(system, body, t);
    if (!b) return std::nullopt;
  }
  const PerturberNode* origin = find_top_level(system.perturbers, *current_origin);
  // An origin that is not a top-level node causes no shift: a body's state comes back relative to
  // the barycentre, and for the barycentre itself b is still empty.
  if (origin == nullptr) return b;
  check_slot(origin->state_slot);
  // The origin's velocity is requested along with its position, because both are subtracted below
  // and a slot holds valid velocities only for the bodies asked for.
  auto s = perturber_states_at(system, workspace, t, VelocityMask{1} << origin->state_slot);
  if (!s) return std::nullopt;
  const EpochSlot& slot = workspace.epoch_slot(*s);
  // For the barycentre the sum starts at zero, so the result is the origin's state with its signs
  // reversed.
  PerturberState out = b.value_or(PerturberState{});
  for (std::size_t c = 0; c < 3; ++c) {
    out.position[c] -= slot.positions[origin->state_slot][c];
    out.velocity[c] -= slot.velocities[origin->state_slot][c];
  }
  return out;
}

// Stores pointers into the system's node lists, so the system must outlive the index and keep
// those lists in place. Asteroids share one tag and go into a list sorted by number; other bodies
// are found directly by tag.
NodeIndex::NodeIndex(const DynamicalSystem& system) {
  const auto add = [this](const PerturberNode& node, bool top) {
    const Origin& o = node.origin;
    Entry* e = nullptr;
    if (o.tag() == coords::OriginTag::Asteroid) {
      auto it = std::lower_bound(asteroids_.begin(), asteroids_.end(), o.asteroid_number(),
                                 [](const auto& a, std::uint32_t n) { return a.first < n; });
      if (it == asteroids_.end() || it->first != o.asteroid_number()) {
        // Inserting at the place found by the search keeps the list sorted, which the binary
        // searches here and in find depend on.
        it = asteroids_.insert(it, {o.asteroid_number(), Entry{}});
      }
      // An insertion can move the entries, so this pointer is used only within the same call.
      e = &it->second;
    } else if (static_cast<std::size_t>(o.tag()) < kTags) {
      e = &by_tag_[static_cast<std::size_t>(o.tag())];
    }
    if (e == nullptr) return;
    // The first node wins in both fields, as in find_top_level. A body that appears first as a
    // satellite and later as a top-level node ends up with different nodes in `any` and `top`.
    if (e->any == nullptr) e->any = &node;
    if (top && e->top == nullptr) e->top = &node;
  };
  for (const PerturberNode& node : system.perturbers) {
    add(node, true);
    for (const PerturberNode& satellite : node.satellites) add(satellite, false);
  }
}

// A body that is not indexed gives an entry with null pointers, so callers test the pointer they
// need.
NodeIndex::Entry NodeIndex::find(const Origin& origin) const {
  if (origin.tag() == coords::OriginTag::Asteroid) {
    const auto it = std::lower_bound(asteroids_.begin(), asteroids_.end(), origin.asteroid_number(),
                                     [](const auto& a, std::uint32_t n) { return a.first < n; });
    return it != asteroids_.end() && it->first == origin.asteroid_number() ? it->second : Entry{};
  }
  const auto tag = static_cast<std::size_t>(origin.tag());
  return tag < kTags ? by_tag_[tag] : Entry{};
}

std::optional<std::array<double, 3>> perturber_position_at(const DynamicalSystem& system, const NodeIndex& nodes,
                                                           PositionMemo& memo, const Origin& body,
                                                           const std::optional<Origin>& current_origin,
                                                           ForceEvalWorkspace& workspace, double t) {
  // The fallback for what the cached rows cannot answer; it works out a full state and drops the
  // velocity.
  const auto from_kernels = [&]() -> std::optional<std::array<double, 3>> {
    const auto s = perturber_state_at(system, body, current_origin, workspace, t);
    if (!s) return std::nullopt;
    return s->position;
  };
  // The body's node among the top-level nodes and their satellites, and the
  // origin's among the top-level nodes, as perturber_state_at matches them.
  const bool barycentre = body == Origin::SolarSystemBarycenter;
  const PerturberNode* node = barycentre ? nullptr : nodes.any(body);
  const PerturberNode* origin = current_origin ? nodes.top_level(*current_origin) : nullptr;
  if (!barycentre && node == nullptr) return from_kernels();
  // With no top-level origin to subtract, perturber_state_at decides: zero when no origin is set,
  // nothing when one is set but is not a top-level node.
  if (barycentre && origin == nullptr) return from_kernels();
  // The memo points at a slot of the ring. Comparing the epoch stored there also notices that the
  // slot has since been reused for another one.
  if (memo.slot == nullptr || std::bit_cast<std::uint64_t>(memo.slot->epoch) != std::bit_cast<std::uint64_t>(t)) {
    // An empty velocity mask, since only positions are read from this slot.
    auto filled = perturber_states_at(system, workspace, t, 0);
    if (!filled) {
      memo.slot = nullptr;
      // The fill covers all registered bodies and may have failed on a different one, so a body is
      // still tried on its own. The barycentre needs the origin from that same fill and has
      // nothing else to try.
      return barycentre ? std::nullopt : from_kernels();
    }
    memo.slot = &workspace.epoch_slot(*filled);
    memo.rows = PerturberCacheAccess::row_mask(workspace);
  }
  const auto held = [&](const PerturberNode* n) {
    check_slot(n->state_slot);
    return ((memo.rows >> n->state_slot) & 1u) != 0;
  };
  // A node may carry a slot number without having a row, as a satellite's satellite would; its
  // entry in the slot is then not filled, so the kernels answer instead.
  if ((node != nullptr && !held(node)) || (origin != nullptr && !held(origin))) return from_kernels();
  const EpochSlot& slot = *memo.slot;
  std::array<double, 3> p{};
  // The barycentre has no node and keeps the zero start, which leaves the negated origin after the
  // subtraction.
  if (node != nullptr) p = slot.positions[node->state_slot];
  if (origin != nullptr) {
    const auto& o = slot.positions[origin->state_slot];
    p = {p[0] - o[0], p[1] - o[1], p[2] - o[2]};
  }
  return p;
}

std::size_t collect_perturber_gms(const DynamicalSystem& system, const EpochSlot& slot,
                                  std::span<PointMassItem, kMaxStateSlots> items) {
  auto item = [&](std::uint64_t state_slot, double gm) {
    check_slot(state_slot);
    const auto& p = slot.positions[state_slot];
    // The velocity is copied whether or not it was formed for this epoch. A caller that uses it
    // must have included these bodies in the mask given to perturber_states_at, or it may read
    // values left from an earlier epoch.
    const auto& v = slot.velocities[state_slot];
    return PointMassItem{gm, p[0], p[1], p[2], v[0], v[1], v[2]};
  };
  // A list held by the system is used as it stands; only when it is empty are the items worked out
  // from the nodes.
  if (system.gm_list_len != 0) {
    if (system.gm_list_len > kMaxStateSlots) fault("GM list of " + text::integer(system.gm_list_len) + " entries");
    for (std::size_t i = 0; i < system.gm_list_len; ++i) {
      items[i] = item(system.gm_list[i].state_slot, system.gm_list[i].gm);
    }
    return system.gm_list_len;
  }
  std::size_t n = 0;
  auto push = [&](const PerturberNode& node) {
    if (n >= kMaxStateSlots) fault("more than 32 point-mass perturbers");
    items[n++] = item(node.state_slot, body_tree_total_gm(node));
  };
  const PerturberNode* sun = find_top_level(system.perturbers, Origin::Sun);
  if (sun != nullptr) push(*sun);
  for (const PerturberNode& node : system.perturbers) {
    // The Sun went in first, so each node matching it is passed over here, including a second one.
    if (!origins_match(node.origin, Origin::Sun)) push(node);
  }
  return n;
}

}  // namespace korvanis::forces
