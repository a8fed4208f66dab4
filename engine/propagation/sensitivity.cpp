/*
 * Keeps the parallel row lists of a sensitivity chain in step while rows are pushed, reordered,
 * joined, cut and sliced per orbit. Each chain operation hands its lists one by one to a small
 * template helper that treats an empty list as a block no row has, so unused blocks cost nothing.
 * The public push methods all end in push_row, and slice_for_orbit copies a row range and passes
 * it through check_sensitivity_layout to become an orbit's own chain. An operation that adds rows
 * has to take the row count before it grows `epochs`, because rows() is read from that list.
 */
#include "propagation/sensitivity.h"

#include <algorithm>
#include <string>

#include "math/linalg.h"
#include "text/fault.h"
#include "text/format.h"

namespace korvanis::propagation {

namespace {

// Appends `value` to an empty-or-full optional list that has `rows` entries
// when full: an absent value leaves an empty list empty; a present one fills
// the earlier rows with absent entries first.
// Blocks come by pointer (null: absent) and are copied once into the list: a
// third-order row holds over 50 KiB, which must not pass through the frame.
template <class T>
void push_optional(std::vector<std::optional<T>>& list, std::size_t rows, const T* value) {
  if (list.empty() && !value) return;
  // `rows` is the count before the new row. If three rows had no block and the fourth brings one,
  // the list becomes three absent entries and the value.
  if (list.empty()) list.resize(rows);
  if (value) {
    list.emplace_back(*value);
  } else {
    list.emplace_back();
  }
}

// Same backfilling as push_optional, with the active width stored beside the matrix. The block is
// built inside the list and filled there.
void push_wide(std::vector<std::optional<WideStm>>& list, std::size_t rows, const std::array<double, 102>* m,
               std::uint64_t width) {
  if (list.empty() && !m) return;
  if (list.empty()) list.resize(rows);
  if (m) {
    list.emplace_back(std::in_place, WideStm{}).value().matrix = *m;
    list.back()->active_width = width;
  } else {
    list.emplace_back();
  }
}

// Gathers rather than scatters: perm {2, 0, 1} turns {a, b, c} into {c, a, b}. The result has
// perm's length, so the caller must have matched that to the rows.
template <class T>
void permute(std::vector<T>& list, std::span<const std::size_t> perm) {
  if (list.empty()) return;
  std::vector<T> out;
  out.reserve(list.size());
  std::vector<bool> taken(list.size(), false);
  for (const std::size_t p : perm) {
    if (p >= list.size()) fault("permutation index " + text::integer(p) + " out of range");
    // Entries are moved out of the old list, so a second use of an index would read a moved-from
    // value.
    if (taken[p]) fault("index used twice in permutation");
    taken[p] = true;
    out.push_back(std::move(list[p]));
  }
  list = std::move(out);
}

// Joins two lists where either may be empty for lack of the block. The row counts are passed in
// because an empty list cannot tell how many absent entries it stands for.
template <class T>
void append_list(std::vector<std::optional<T>>& a, std::size_t rows_a, std::vector<std::optional<T>>&& b,
                 std::size_t rows_b) {
  if (a.empty() && b.empty()) return;
  // Fills an empty `a` with absent entries; a full one already has this size and is unchanged.
  a.resize(rows_a);
  if (b.empty()) {
    a.resize(rows_a + rows_b);
  } else {
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  }
}

// An empty list is no error here: no row has the block, so there is nothing to copy.
template <class T>
void copy_entry(std::vector<T>& list, std::size_t src, std::size_t dst) {
  if (list.empty()) return;
  if (src >= list.size() || dst >= list.size()) fault("move_row index out of range");
  list[dst] = list[src];
}

// Compacts in place, keeping the order. `kept` never passes i, so a move only overwrites a slot
// already handled; mask {1, 0, 1} moves row 2 to slot 1 and cuts the list to two.
template <class T>
void retain(std::vector<T>& list, const std::vector<bool>& mask) {
  if (list.empty()) return;
  if (list.size() > mask.size()) fault("mask length matches vector length");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (mask[i]) {
      // Skips moving an element onto itself while no row has been dropped yet.
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
  list.resize(kept);
}

template <class T>
std::vector<T> copy_rows(const std::vector<T>& list, std::size_t first, std::size_t count) {
  if (list.empty()) return {};
  if (first + count > list.size()) fault("slice out of range");
  return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(first),
                        list.begin() + static_cast<std::ptrdiff_t>(first + count));
}

}  // namespace

// Reserves just the lists that gain a real entry with every row; the optional blocks stay empty
// until one is pushed.
SensitivityChain SensitivityChain::with_capacity(std::size_t n) {
  SensitivityChain c;
  c.epochs.reserve(n);
  c.stms.reserve(n);
  c.row_shapes.reserve(n);
  return c;
}

// The single place where a row is added, so that every list grows together. Null pointers mark
// absent blocks.
void SensitivityChain::push_row(double epoch, const Stm& stm, const std::array<double, 102>* wide,
                                std::uint64_t active_width, const Stt* stt, const SttWide* stt_wide, const Stt3* stt3,
                                const Stt3Wide* stt3_wide) {
  // Taken before `epochs` grows: the helpers need the number of earlier rows to backfill.
  const std::size_t n = rows();
  push_wide(stms_wide, n, wide, active_width);
  push_optional(stts, n, stt);
  push_optional(stts_wide, n, stt_wide);
  push_optional(stts3, n, stt3);
  push_optional(stts3_wide, n, stt3_wide);
  epochs.push_back(epoch);
  stms.push_back(stm);
  row_shapes.push_back(current_shape);
  // Kinds are extended only once they have been set; the new row then starts as first order.
  if (!resolved_kinds.empty()) resolved_kinds.push_back(ResolvedKind{});
}

void SensitivityChain::push_epoch_nominal(double epoch) {
  push_row(epoch, Stm{}, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

void SensitivityChain::push_epoch_stm_only(const Stm& stm, double epoch) {
  push_row(epoch, stm, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

void SensitivityChain::push_epoch_first_order(const Stm& stm, const std::array<double, 102>& wide,
                                              std::uint64_t active_width, double epoch) {
  push_row(epoch, stm, &wide, active_width, nullptr, nullptr, nullptr, nullptr);
}

void SensitivityChain::push_epoch_second_order(const Stm& stm, const Stt& stt, double epoch) {
  push_row(epoch, stm, nullptr, 0, &stt, nullptr, nullptr, nullptr);
}

void SensitivityChain::push_epoch_second_order_wide(const Stm& stm, const std::array<double, 102>& wide, const Stt& stt,
                                                    const SttWide& stt_wide, double epoch) {
  // Width 9 matches the variables of the wide tensors: 6 x 9 x 9 = 486 entries in SttWide and 6 x
  // 9 x 9 x 9 = 4374 in Stt3Wide.
  push_row(epoch, stm, &wide, 9, &stt, &stt_wide, nullptr, nullptr);
}

void SensitivityChain::push_epoch_third_order(const Stm& stm, const Stt& stt, const Stt3& stt3, double epoch) {
  push_row(epoch, stm, nullptr, 0, &stt, nullptr, &stt3, nullptr);
}

void SensitivityChain::push_epoch_third_order_wide(const Stm& stm, const std::array<double, 102>& wide, const Stt& stt,
                                                   const SttWide& stt_wide, const Stt3& stt3,
                                                   const Stt3Wide& stt3_wide, double epoch) {
  push_row(epoch, stm, &wide, 9, &stt, &stt_wide, &stt3, &stt3_wide);
}

void SensitivityChain::apply_row_permutation(std::span<const std::size_t> perm) {
  if (perm.size() != rows()) fault("permutation length must match rows");
  // Goes first among the lists, so a bad or repeated index faults before any matrix or tensor has
  // been moved.
  permute(epochs, perm);
  permute(stms, perm);
  permute(stms_wide, perm);
  permute(stts, perm);
  permute(stts_wide, perm);
  permute(stts3, perm);
  permute(stts3_wide, perm);
  // When every shape is absent the entries are all alike, and reordering them would change
  // nothing.
  if (std::any_of(row_shapes.begin(), row_shapes.end(), [](const auto& s) { return s.has_value(); }))
    permute(row_shapes, perm);
  permute(resolved_kinds, perm);
}

bool SensitivityChain::stm_rows_any_nonzero(std::size_t first, std::size_t count) const {
  // Compares by subtraction so that first + count cannot wrap. A range beyond the rows answers
  // false instead of faulting.
  if (first > rows() || count > rows() - first) return false;
  for (std::size_t r = first; r < first + count; ++r)
    for (const double v : stms[r])
      if (v != 0.0) return true;  // NaN != 0.0
  return false;
}

void SensitivityChain::append(SensitivityChain&& other) {
  // Both counts are fixed here, before any list changes, and serve as padding lengths for the
  // blocks one side lacks.
  const std::size_t a = rows(), b = other.rows();
  append_list(stms_wide, a, std::move(other.stms_wide), b);
  append_list(stts, a, std::move(other.stts), b);
  append_list(stts_wide, a, std::move(other.stts_wide), b);
  append_list(stts3, a, std::move(other.stts3), b);
  append_list(stts3_wide, a, std::move(other.stts3_wide), b);
  if (!resolved_kinds.empty() || !other.resolved_kinds.empty()) {
    // If just one side has kinds, the other is padded with kind 0 so that the joined list has one
    // per row.
    resolved_kinds.resize(a);
    if (other.resolved_kinds.empty()) other.resolved_kinds.resize(b);
    resolved_kinds.insert(resolved_kinds.end(), other.resolved_kinds.begin(), other.resolved_kinds.end());
  }
  epochs.insert(epochs.end(), other.epochs.begin(), other.epochs.end());
  stms.insert(stms.end(), other.stms.begin(), other.stms.end());
  row_shapes.insert(row_shapes.end(), other.row_shapes.begin(), other.row_shapes.end());
  // Leaves `other` as an empty chain, since some of its blocks have been moved from.
  other = SensitivityChain{};
}

// Copies, so row src stays as it was. The epoch, row shape and resolved kind of dst are not
// touched.
void SensitivityChain::move_row(std::size_t src, std::size_t dst) {
  if (src >= stms.size() || dst >= stms.size()) fault("move_row index out of range");
  stms[dst] = stms[src];
  copy_entry(stms_wide, src, dst);
  copy_entry(stts, src, dst);
  copy_entry(stts_wide, src, dst);
  copy_entry(stts3, src, dst);
  copy_entry(stts3_wide, src, dst);
}

void SensitivityChain::set_resolved_kinds(std::vector<ResolvedKind> kinds) {
  if (kinds.size() != rows()) fault("resolved_kinds length must match chain length");
  resolved_kinds = std::move(kinds);
}

void SensitivityChain::retain_rows(const std::vector<bool>& mask) {
  // Checked before any list is cut. A mask longer than the rows is accepted and its extra entries
  // are ignored.
  if (epochs.size() > mask.size()) fault("mask length matches vector length");
  retain(epochs, mask);
  retain(stms, mask);
  retain(stms_wide, mask);
  retain(stts, mask);
  retain(stts_wide, mask);
  retain(stts3, mask);
  retain(stts3_wide, mask);
  retain(row_shapes, mask);
  retain(resolved_kinds, mask);
}

OrbitSensitivityChain slice_for_orbit(const SensitivityChain& chain, std::size_t first, std::size_t count,
                                      const std::optional<Stm>& initial_covariance, coords::Frame frame) {
  // Once this holds, the sum first + count inside copy_rows cannot wrap.
  if (first > chain.row_shapes.size() || count > chain.row_shapes.size() - first) fault("slice out of range");
  std::optional<SolvedShape> shape;
  for (std::size_t r = first; r < first + count && !shape; ++r) shape = chain.row_shapes[r];
  // Lists the chain lacks come back empty from copy_rows, which the layout check accepts. The
  // chain's resolved kinds are not carried over: the slice starts with kind 0 throughout, and
  // initial_joint stays unset.
  OrbitSensitivityChain out = check_sensitivity_layout(
      copy_rows(chain.epochs, first, count), copy_rows(chain.stms, first, count),
      copy_rows(chain.stms_wide, first, count), copy_rows(chain.stts, first, count),
      copy_rows(chain.stts_wide, first, count), copy_rows(chain.stts3, first, count),
      copy_rows(chain.stts3_wide, first, count), initial_covariance, frame, coords::Origin::SolarSystemBarycenter);
  out.solved_shape = shape;
  return out;
}

OrbitSensitivityChain check_sensitivity_layout(std::vector<double> epochs, std::vector<Stm> stms,
                                               std::vector<std::optional<WideStm>> stms_wide,
                                               std::vector<std::optional<Stt>> stts,
                                               std::vector<std::optional<SttWide>> stts_wide,
                                               std::vector<std::optional<Stt3>> stts3,
                                               std::vector<std::optional<Stt3Wide>> stts3_wide,
                                               const std::optional<Stm>& initial_covariance, coords::Frame frame,
                                               const coords::Origin& origin) {
  // `epochs` sets the length for the rest. `stms` must match it even when empty, while an optional
  // list may also have no entries. All lengths are checked before anything is moved into the
  // result.
  const std::size_t n = epochs.size();
  if (stms.size() != n) fault("stms length must match epochs");
  const auto check = [n](std::size_t size, const char* message) {
    if (size != 0 && size != n) fault(message);
  };
  check(stms_wide.size(), "stms_wide length must match epochs");
  check(stts.size(), "stts length must match epochs");
  check(stts_wide.size(), "stts_wide length must match epochs");
  check(stts3.size(), "stts3 length must match epochs");
  check(stts3_wide.size(), "stts3_wide length must match epochs");
  OrbitSensitivityChain out;
  out.initial_covariance = initial_covariance;
  out.epochs = std::move(epochs);
  out.stms = std::move(stms);
  out.stms_wide = std::move(stms_wide);
  out.stts = std::move(stts);
  out.stts_wide = std::move(stts_wide);
  out.stts3 = std::move(stts3);
  out.stts3_wide = std::move(stts3_wide);
  out.resolved_kinds.assign(n, ResolvedKind{});
  out.origin = origin;
  out.frame = frame;
  return out;
}

std::vector<ResolvedKind> repeat_resolved_kind(const ResolvedKind& kind, std::size_t n) {
  return std::vector<ResolvedKind>(n, kind);
}

// The two functions take their arguments in opposite order, and both are the same type, so a swap
// would compile and yield P J Pᵀ.
Stm covariance_congruence_6x6(const Stm& p, const Stm& j) { return math::covariance_congruence_6x6(j, p); }

}  // namespace korvanis::propagation
