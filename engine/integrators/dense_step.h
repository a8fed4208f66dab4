// Dense output of accepted steps: a DenseStep keeps one step as its start state
// and the coefficients of the integrator's own interpolant, so that the state
// can be read anywhere inside the step.
//
// Four kinds: a Gauss-Radau step (start state, b0..b6 and the compensation
// terms at its start); a Hermite step known only by its two end states; a
// DOP853 step (start state and thirteen stage slopes, weighted by the shared
// table of dop853_dense_coefficients); and a sixteen-slope kind whose table of
// degree-seven weights its producer supplies. The Gauss-Radau and Hermite kinds
// are held inline; the DOP853 kinds are boxed, so no record is larger than the
// Gauss-Radau one. Copying a record copies its box. Records are not changed
// once built, apart from the origin, which the driver stamps on the copy it
// keeps.
//
// The origin of every kind is the integration origin the state vectors are
// relative to (none: the solar-system barycentre). Event detectors read a step
// only through t_start, dt, interpolate_a/b/c and origin.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "coords/origin.h"
#include "integrators/dop853_tableau.h"
#include "integrators/gauss_radau.h"
#include "integrators/point.h"
#include "text/fault.h"

namespace korvanis::integrators {

template <StateScalar S>
struct Gr15DenseRecord {
  std::optional<coords::Origin> origin;
  double t_start = 0.0;
  double dt = 0.0;
  Vec3<S> x0{}, v0{}, a0{};
  Gr15Coefficients<S> b{};
  Vec3<S> csx{}, csv{};  // compensation terms at the start of the step
};

template <StateScalar S>
struct HermiteDenseRecord {
  std::optional<coords::Origin> origin;
  double t_start = 0.0;
  double dt = 0.0;
  Vec3<S> x0{}, v0{}, a0{};
  Vec3<S> x1{}, v1{}, a1{};  // at t_start + dt
};

// One accepted DOP853 step: kx[j], kv[j] are the position and velocity slopes
// of stages 1 to 12 and of the end point.
template <StateScalar S>
struct Dop853DenseRecord {
  std::optional<coords::Origin> origin;
  const Dop853DenseTable* table = nullptr;
  double t_start = 0.0;
  double dt = 0.0;
  Vec3<S> x0{}, v0{}, a0{};
  std::array<Vec3<S>, 13> kx{};
  std::array<Vec3<S>, 13> kv{};
};

template <StateScalar S>
struct Dop853ExtendedRecord {
  std::optional<coords::Origin> origin;
  const Dop853ExtendedTable* table = nullptr;
  double t_start = 0.0;
  double dt = 0.0;
  Vec3<S> x0{}, v0{}, a0{};
  std::array<Vec3<S>, 16> kx{};
  std::array<Vec3<S>, 16> kv{};
};

// An owning pointer that copies what it owns.
template <class T>
class Boxed {
 public:
  explicit Boxed(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

namespace dense_detail {
// out = base + scale * sum_j w_j k_j over `count` runs of m doubles at k (j
// ascending); without base, out = sum_j w_j k_j.
void weighted_sum(double* out, const double* base, double scale, const double* k, const double* w, int count,
                  int m) noexcept;
// out = sum_i c_i in_i over six inputs, i ascending.
void combine6(double* out, const double* const in[6], const double c[6], int m) noexcept;
// w_j(s) and w_j'(s) by Horner's rule over `count` rows of `degree + 1`
// coefficients (constant term first).
void weights(double* w, const double* table, int count, int degree, double s) noexcept;
void weight_derivatives(double* w, const double* table, int count, int degree, double s) noexcept;
// The Hermite weights of x0, v0, a0, x1, v1, a1 for position (order 0),
// velocity (1) or acceleration (2) at fraction s of a step h.
void hermite_weights(double c[6], int order, double s, double h) noexcept;
}  // namespace dense_detail

template <StateScalar S>
class DenseStep {
 public:
  using Record = std::variant<Gr15DenseRecord<S>, HermiteDenseRecord<S>, Boxed<Dop853DenseRecord<S>>,
                              Boxed<Dop853ExtendedRecord<S>>>;

  // The inline records are taken by reference, not by value: for third-order
  // jets a Gr15 record is over 100 KiB, too big for a by-value temporary on a
  // small stack.
  explicit DenseStep(const Gr15DenseRecord<S>& r) : record_(r) {}
  explicit DenseStep(Gr15DenseRecord<S>&& r) : record_(std::move(r)) {}
  explicit DenseStep(const HermiteDenseRecord<S>& r) : record_(r) {}
  explicit DenseStep(HermiteDenseRecord<S>&& r) : record_(std::move(r)) {}
  explicit DenseStep(std::unique_ptr<Dop853DenseRecord<S>> r) : record_(Boxed<Dop853DenseRecord<S>>(std::move(r))) {}
  explicit DenseStep(std::unique_ptr<Dop853ExtendedRecord<S>> r)
      : record_(Boxed<Dop853ExtendedRecord<S>>(std::move(r))) {}

  double t_start() const noexcept {
    return std::visit([](const auto& r) { return unbox(r).t_start; }, record_);
  }
  double dt() const noexcept {
    return std::visit([](const auto& r) { return unbox(r).dt; }, record_);
  }

  // Position, velocity and acceleration at fraction s of the step (not clamped).
  Vec3<S> interpolate_a(double s) const { return evaluate(0, s); }
  Vec3<S> interpolate_b(double s) const { return evaluate(1, s); }
  Vec3<S> interpolate_c(double s) const { return evaluate(2, s); }

  // The NAIF id of the record's origin, none for the barycentre-relative
  // integration; an observatory origin is an internal fault.
  std::optional<std::int32_t> origin() const {
    const auto& o = origin_value();
    if (!o) return std::nullopt;
    return o->naif_id();
  }

  const std::optional<coords::Origin>& origin_value() const noexcept {
    return std::visit([](const auto& r) -> const std::optional<coords::Origin>& { return unbox(r).origin; },
                      record_);
  }
  void set_origin(const std::optional<coords::Origin>& origin) noexcept {
    std::visit([&](auto& r) { unbox(r).origin = origin; }, record_);
  }

  const Record& record() const noexcept { return record_; }

 private:
  template <class T>
  static T& unbox(T& r) noexcept {
    return r;
  }
  template <class T>
  static T& unbox(Boxed<T>& r) noexcept {
    return *r;
  }
  template <class T>
  static const T& unbox(const T& r) noexcept {
    return r;
  }
  template <class T>
  static const T& unbox(const Boxed<T>& r) noexcept {
    return *r;
  }

  // order 0 position, 1 velocity, 2 acceleration.
  Vec3<S> evaluate(int order, double s) const {
    constexpr int m = vec3_doubles<S>;
    Vec3<S> out;
    if (const auto* g = std::get_if<Gr15DenseRecord<S>>(&record_)) {
      if (order == 0) {
        radau_detail::position(flat(out), flat(g->x0), flat(g->v0), flat(g->a0), flat(g->b), flat(g->csx), s, g->dt,
                               m);
      } else if (order == 1) {
        radau_detail::velocity(flat(out), flat(g->v0), flat(g->a0), flat(g->b), flat(g->csv), s, g->dt, m);
      } else {
        radau_detail::acceleration(flat(out), flat(g->a0), flat(g->b), s, m);
      }
    } else if (const auto* h = std::get_if<HermiteDenseRecord<S>>(&record_)) {
      double c[6];
      dense_detail::hermite_weights(c, order, s, h->dt);
      const double* in[6] = {flat(h->x0), flat(h->v0), flat(h->a0), flat(h->x1), flat(h->v1), flat(h->a1)};
      dense_detail::combine6(flat(out), in, c, m);
    } else if (const auto* d = std::get_if<Boxed<Dop853DenseRecord<S>>>(&record_)) {
      evaluate_rk(**d, order, s, out);
    } else {
      evaluate_rk(*std::get<Boxed<Dop853ExtendedRecord<S>>>(record_), order, s, out);
    }
    return out;
  }

  template <class R>
  static void evaluate_rk(const R& r, int order, double s, Vec3<S>& out) noexcept {
    constexpr int count = static_cast<int>(sizeof(r.kx) / sizeof(r.kx[0]));
    constexpr int degree = static_cast<int>(sizeof((*r.table)[0]) / sizeof(double)) - 1;
    double w[count];
    if (order < 2) {
      dense_detail::weights(w, (*r.table)[0].data(), count, degree, s);
      if (order == 0) {
        dense_detail::weighted_sum(flat(out), flat(r.x0), r.dt, flat(r.kx), w, count, vec3_doubles<S>);
      } else {
        dense_detail::weighted_sum(flat(out), flat(r.v0), r.dt, flat(r.kv), w, count, vec3_doubles<S>);
      }
    } else {
      dense_detail::weight_derivatives(w, (*r.table)[0].data(), count, degree, s);
      dense_detail::weighted_sum(flat(out), nullptr, 0.0, flat(r.kv), w, count, vec3_doubles<S>);
    }
  }

  Record record_;
};

// The index of the record covering epoch t in records sorted by t_start (at
// least one record): among the records next to the binary-search position,
// then among all, the covering record (its span widened by 1e-10 day) whose
// nearer end is closest to t, the earliest on a tie; none when no record covers t.
template <StateScalar S>
std::optional<std::size_t> dense_step_index(const std::vector<DenseStep<S>>& records, double t) {
  const std::size_t n = records.size();
  std::size_t lo = 0, hi = n;  // p = records with t_start <= t
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (records[mid].t_start() <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t p = lo;
  const auto distance = [&](std::size_t i) -> std::optional<double> {
    const double start = records[i].t_start();
    double end = start + records[i].dt();
    if (std::isnan(end)) end = start;
    const double first = std::fmin(start, end), last = std::fmax(start, end);
    if (!(first - 1e-10 <= t && t <= last + 1e-10)) return std::nullopt;
    return std::fmin(std::fabs(t - start), std::fabs(t - end));
  };
  const auto scan = [&](std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      const auto d = distance(i);
      if (d && (!best || *d < best_distance)) {
        best = i;
        best_distance = *d;
      }
    }
    return best;
  };
  if (auto hit = scan(p > 0 ? p - 1 : 0, std::min(p + 2, n))) return hit;
  return scan(0, n);
}

// Orders records by t_start, stably; a start epoch that is not a number is an
// internal fault.
template <StateScalar S>
void sort_dense_records_by_epoch(std::vector<DenseStep<S>>& records) {
  std::stable_sort(records.begin(), records.end(), [](const DenseStep<S>& a, const DenseStep<S>& b) {
    const double ta = a.t_start(), tb = b.t_start();
    if (std::isnan(ta) || std::isnan(tb)) fault("dense records cannot be ordered: a start epoch is NaN");
    return ta < tb;
  });
}

}  // namespace korvanis::integrators
