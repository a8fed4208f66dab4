// How well initial orbit determination recovers synthetic orbits: run by hand
// to compare two builds (not a test). For each of the six orbit kinds of the
// IOD tests, arcs of three nights four days apart at one opposition, three
// observations a night with 0.5" noise, over 20 noise draws:
//  - the share of Herget's default range grid whose pairs get a Lambert arc,
//    and of those, the arcs of more than one revolution;
//  - Herget without a seed, and Gauss (first triplet) with Herget seeded from
//    it: how often each gives a converged orbit that fits the arc to 3", and
//    the median distance of that orbit from the truth at the first epoch
//    (|dr|/|r| and |dv|/|v|).
// Prints one table row per kind and method.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "iod/gauss.h"
#include "iod/herget.h"
#include "iod/synthetic.h"
#include "math/grid.h"
#include "math/lambert.h"
#if __has_include("iod/arcs.h")
#include "iod/arcs.h"
#define KORVANIS_SURVEY_ARCS 1
#endif

using namespace korvanis;
using namespace korvanis::iod;
using testing::Observations;
using V3 = math::Vec3<double>;

namespace {

constexpr int kDraws = 20;
constexpr double kFits = 3.0;  // arcseconds

struct Tally {
  int tried = 0, recovered = 0;
  std::vector<double> dr, dv;
  void add(const std::optional<IodState>& s, const Observations& o, const testing::State& truth_at_first) {
    ++tried;
    if (!s) return;
    if (!(testing::max_prediction_error_arcsec(*s, o) < kFits)) return;
    ++recovered;
    const V3 d{s->position[0] - truth_at_first.r[0], s->position[1] - truth_at_first.r[1],
               s->position[2] - truth_at_first.r[2]};
    const V3 w{s->velocity[0] - truth_at_first.v[0], s->velocity[1] - truth_at_first.v[1],
               s->velocity[2] - truth_at_first.v[2]};
    auto len = [](const V3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); };
    dr.push_back(len(d) / len(truth_at_first.r));
    dv.push_back(len(w) / len(truth_at_first.v));
  }
};

double median(std::vector<double> x) {
  if (x.empty()) return NAN;
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

V3 sight(double ra, double dec) { return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)}; }

}  // namespace

int main() {
  std::printf("%-22s %-14s %9s %9s %12s %12s\n", "kind", "method", "success", "of", "median|dr|/r",
              "median|dv|/v");
  for (const auto& c : testing::orbit_cases()) {
    const testing::State truth = testing::truth_state(c);
    const auto offsets = testing::tracklets(3, 4.0, 3);
    Tally herget, gauss_herget;
    long pairs = 0, arcs = 0, multi = 0, observed = 0;
    for (int draw = 1; draw <= kDraws; ++draw) {
      const Observations o = testing::observe(truth, offsets, testing::kSigma, 1000 * draw + c.name.size());
      const std::size_t n = o.t.size();
      const testing::State at_first = testing::propagate(truth, o.t[0] - testing::kEpoch0);
      if (draw == 1) {
        const HergetConfig hc;
        const auto grid = math::logspace(hc.grid_samples, hc.grid_rho_min_au, hc.grid_rho_max_au);
        const V3 l0 = sight(o.ra[0], o.dec[0]), l1 = sight(o.ra[n - 1], o.dec[n - 1]);
        for (double rho1 : grid)
          for (double rho2 : grid) {
            V3 r1, r2;
            for (int k = 0; k < 3; ++k) r1[k] = o.R[0][k] + rho1 * l0[k], r2[k] = o.R[n - 1][k] + rho2 * l1[k];
            ++pairs;
            const auto s = math::kepler_universal_series_f64(r1, r2, 100, o.t[n - 1] - o.t[0], kGmSun, 1e-12);
            if (s) {
              ++arcs;
              if (s->z >= 4.0 * std::numbers::pi * std::numbers::pi) ++multi;
            }
#ifdef KORVANIS_SURVEY_ARCS
            if (math::kepler_universal_series_f64(r1, r2, 100, o.t[n - 1] - o.t[0], kGmSun, 1e-12,
                                                  observed_arc(r1, r2)))
              ++observed;
#endif
          }
      }
      const auto h = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{}, std::nullopt);
      std::optional<IodState> hs;
      if (h && !h->empty() && h->front().converged) hs = h->front().state;
      herget.add(hs, o, at_first);

      std::optional<IodState> gs;
      const auto triplets = select_triplets(o.ra, o.dec, o.t, 30.0, 10);
      if (!triplets.empty()) {
        const auto& tr = triplets.front();
        const auto g = gauss_iod(kGmSun, {o.ra[tr[0]], o.ra[tr[1]], o.ra[tr[2]]},
                                 {o.dec[tr[0]], o.dec[tr[1]], o.dec[tr[2]]}, {o.t[tr[0]], o.t[tr[1]], o.t[tr[2]]},
                                 {o.R[tr[0]], o.R[tr[1]], o.R[tr[2]]}, GaussConfig{});
        if (g) {
          // Seed ranges as the strategy takes them from the Gauss state.
          const testing::State gstate{g->state.position, g->state.velocity};
          const testing::State first = testing::propagate(gstate, o.t[0] - g->state.epoch.mjd_tdb());
          const testing::State last = testing::propagate(gstate, o.t[n - 1] - g->state.epoch.mjd_tdb());
          auto dist = [](const V3& a, const V3& b) {
            return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
          };
          const auto hh = herget_iod(o.ra, o.dec, o.t, o.R, kGmSun, HergetConfig{},
                                     std::pair{dist(first.r, o.R[0]), dist(last.r, o.R[n - 1])});
          if (hh && !hh->empty() && hh->front().converged) gs = hh->front().state;
        }
      }
      gauss_herget.add(gs, o, at_first);
    }
    for (const auto& [name, t] : {std::pair{"herget-grid", &herget}, std::pair{"gauss+herget", &gauss_herget}})
      std::printf("%-22s %-14s %9d %9d %12.3g %12.3g\n", c.name.c_str(), name, t->recovered, t->tried,
                  median(t->dr), median(t->dv));
    std::printf("%-22s %-14s %9ld %9ld   (grid pairs with a Lambert arc; %ld of them multi-revolution)", c.name.c_str(),
                "lambert-grid", arcs, pairs, multi);
#ifdef KORVANIS_SURVEY_ARCS
    std::printf("; on the observed arc %ld", observed);
#endif
    std::printf("\n");
  }
}
