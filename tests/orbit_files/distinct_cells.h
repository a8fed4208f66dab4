// An orbit table in which every matrix entry differs from every other, and
// from its mirror (in memory the matrices are not symmetric: only their lower
// triangles reach a file), so that a transposed block, a swapped column or a
// lost block shows in a file's cells; and the cells a file of it holds, worked
// out here from the layout's rules (cell (6+p, s) holds the cross term of A(p+1)
// with state element s, ...), not from the writers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "orbits/orbits.h"
#include "parquet/table.h"

namespace korvanis::orbit_files::distinct {

using coords::Representation;
using orbits::ParameterIdentity;

// Rows cycle through eight kinds (r % 8): 0 bare; 1 6x6 and HG; 2 6x6 with an
// extended covariance, Marsden parameters with every field and a g(r) shape;
// 3 6x6 with the Marsden covariance on its parameters, radiation pressure and
// HG1G2 with covariance; 4 6x6 with a carrier of every term; 5 extended and a
// DT carrier, HG12 with covariance; 6 UTC about an asteroid, Marsden
// parameters without a state covariance; 7 6x6 about an observatory, a DT
// without its variance. Rows 995, 1995, ... alone carry an AMRAT variance, one
// value in every 1000 rows.
// `read_back` gives the table as a reader returns it: lower triangles
// mirrored, the Marsden covariance both in the extended covariance (with zero
// cross terms when the file had none) and on the parameters, and dropped where
// the orbit has no state covariance to hold it.
inline orbits::Orbits table(std::size_t rows, bool carriers, bool read_back) {
  // First pass: ids and states, which try_new takes together. Parameters, photometry and carriers
  // are set by row on the finished table in a second pass.
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<coords::Coordinate> states;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t kind = r % 8;
    // A factor that grows by 1e-4 a row, 1.0003 in row 3, so that the same entry differs from row
    // to row and a shifted row shows.
    const double s = 1.0 + 1e-4 * static_cast<double>(r);
    coords::Coordinate c;
    c.representation = Representation::Keplerian;
    // Steps of a quarter day have exact doubles, so the epochs compare without rounding.
    c.t = time::Epoch::tdb(60000.5 + 0.25 * static_cast<double>(r));
    // The values must stay a valid Keplerian state, or the readers refuse the row: e runs from
    // 0.10 to 0.16, a is positive, and i is 0.5 rad times s, well inside [0, π] for the row counts
    // in use.
    c.elements = {2.5 + 1e-3 * static_cast<double>(r), 0.1 + 0.01 * static_cast<double>(r % 7), 0.5 * s, 1.25,
                  -0.75, 3.0 + 1e-6 * static_cast<double>(r)};
    if (kind != 0) {
      // Kind 6 goes without a state covariance, though it gets Marsden parameters with one below.
      // Its matrix has no cells to go to, which is the case the end of this function deals with.
      if (kind != 6) {
        auto& p = c.covariance.emplace();
        // Entry (1,0) is k = 6 and gets 7e-10 s, its mirror (0,1) is k = 1 and gets 2e-10 s. A
        // writer that took the upper triangle would put the wrong one into cov_10.
        for (std::size_t k = 0; k < 36; ++k) p[k] = s * 1e-10 * static_cast<double>(1 + k);
      }
      if (kind == 2 || kind == 5) {
        auto& x = c.extended_covariance.emplace();
        // Six state rows of three parameters. The signs alternate and the sizes grow, 1e-13,
        // -2e-13, 3e-13 and so on, so neither a transposed block nor a lost sign can pass.
        for (std::size_t k = 0; k < 18; ++k) x.cross[k] = s * 1e-13 * static_cast<double>(k + 1) * (k % 2 ? -1 : 1);
        for (std::size_t k = 0; k < 9; ++k) x.params[k] = s * 1e-16 * static_cast<double>(1 + k);
      }
    }
    if (kind == 6) {
      c.t = time::Epoch{59000.25 + static_cast<double>(r), time::TimeScale::UTC};
      // Rows 6, 14 and 22 get the numbers 433, 435 and 434. origin_text knows just these three, so
      // a wider range here needs one there.
      c.origin = coords::Origin::asteroid(433 + static_cast<std::uint32_t>(r % 3));
      c.frame = coords::Frame::EclipticJ2000;
    }
    if (kind == 7) {
      c.origin = coords::Origin::observatory("I41");
      c.frame = coords::Frame::Galactic;
    }
    ids.push_back("orbit " + std::to_string(r));
    // The comma and the quotes make the CSV writer quote the field and double the quotes inside
    // it. Kind 0 has no object id, which gives the column its empty cells.
    object_ids.push_back(kind == 0 ? std::nullopt : std::optional("obj, \"" + std::to_string(r) + "\""));
    states.push_back(std::move(c));
  }
  auto t = orbits::Orbits::try_new(std::move(ids), std::move(object_ids), std::move(states));
  // Not an ASSERT, which would return without a value and so cannot stand in a function that
  // returns one.
  EXPECT_TRUE(t);
  // Copies the lower triangle over the upper one, for n = 3 entry 3 to 1, 6 to 2 and 7 to 5. It
  // does nothing for the table that is to be written, whose unequal halves are the point.
  auto mirror = [&](auto& m, std::size_t n) {
    if (!read_back) return;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) m[n * j + i] = m[n * i + j];
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t kind = r % 8;
    const double s = 1.0 + 1e-4 * static_cast<double>(r);
    auto& c = t->coordinates()[r];
    orbits::Matrix3 n;
    // Runs from 1.1e-16 to 1.9e-16 times s, against 1e-16 to 9e-16 for the block in the extended
    // covariance. Kind 2 has both, so the cells tell which of the two was written.
    for (std::size_t k = 0; k < 9; ++k) n[k] = s * 1e-17 * static_cast<double>(11 + k);
    if (kind == 2 || kind == 3 || kind == 6 || kind == 7) {
      auto& ng = t->non_grav()[r].emplace();
      ng.a1 = 1e-9 * s;
      ng.a2 = -2e-10 * s;
      // A zero that is present: the cell must hold 0.0 and not be empty.
      ng.a3 = kind == 6 ? 0.0 : 3e-11 * s;
      if (kind == 2) {
        ng.non_grav_dt = 12.5 * s;
        ng.non_grav_dt_variance = 0.25 * s;
        // A shape unlike the inverse-square law, so all five cells are filled. Kinds 3, 6 and 7
        // keep the default shape and leave them empty.
        ng.ng_alpha = 0.1112620426;
        ng.ng_r0 = 2.808 * s;
        ng.ng_m = 2.15;
        ng.ng_n = 5.093;
        ng.ng_k = 4.6142;
      }
      // A DT without a variance: one cell of the pair filled and the other empty.
      if (kind == 7) ng.non_grav_dt = -3.5 * s;
      if (kind == 2 || kind == 3 || kind == 6) ng.covariance = n;
    }
    // 995 is 8 * 124 + 3 and 1000 is a multiple of 8, so the rows with a variance are of kind 3
    // anyway. In a table of 64 rows the variance column is empty throughout; in one of 2200 rows
    // it has two values, in rows 995 and 1995.
    if (kind == 3 || r % 1000 == 995) {
      auto& srp = t->srp()[r].emplace();
      srp.srp_amrat = 0.04 * s;
      srp.srp_cr = 1.2 * s;
      if (r % 1000 == 995) srp.srp_amrat_variance = 0.0625;
    }
    if (kind == 1 || kind == 3 || kind == 5) {
      auto& ph = t->photometry()[r].emplace();
      ph.model = kind == 1 ? orbits::PhotometricModel::HG
                 : kind == 3 ? orbits::PhotometricModel::HG1G2
                             : orbits::PhotometricModel::HG12;
      ph.h = 15.5 + 1e-3 * static_cast<double>(r);
      ph.slope1 = 0.15 * s;
      // Only HG1G2 has a second slope. For the other models it stays 0.0 in memory, and the file's
      // cell is empty.
      ph.slope2 = kind == 3 ? 0.3 * s : 0.0;
      if (kind != 1) {
        auto& k = ph.covariance.emplace();
        for (std::size_t e = 0; e < 9; ++e) k[e] = s * 0.01 * static_cast<double>(1 + e);
        // Mirrored on the spot, unlike the state matrices, which wait until the row is complete.
        mirror(k, 3);
      }
    }
    // CSV has no room for carriers and its writer refuses them, so tables meant for it are built
    // without.
    if (carriers && (kind == 4 || kind == 5)) {
      orbits::WideCrossCovariance w;
      std::array<double, 6> dt, amrat;
      for (std::size_t k = 0; k < 6; ++k) {
        // DT terms are positive and AMRAT terms negative and larger, so a swap of the two groups
        // of columns shows in every cell.
        dt[k] = s * 1e-9 * static_cast<double>(k + 1);
        amrat[k] = -s * 1e-8 * static_cast<double>(k + 2);
      }
      orbits::insert_state_param_cross(w.state_param_cross, ParameterIdentity::dt(), dt);
      // Both kinds get A1 with DT. Kind 5 gets no AMRAT term, so its AMRAT cells stay empty beside
      // filled DT ones.
      orbits::insert_param_pair_cross(w.param_pair_cross, ParameterIdentity::marsden(0), ParameterIdentity::dt(), s * 1e-12);
      if (kind == 4) {
        orbits::insert_state_param_cross(w.state_param_cross, ParameterIdentity::amrat(), amrat);
        // Read together with seconds: A2 and A3 with DT, then A1, A2 and A3 with AMRAT, then DT
        // with AMRAT. With the A1 and DT term above these are the seven pairs in the order of
        // their columns, with values 1 to 7 times 1e-12 s.
        const ParameterIdentity firsts[] = {ParameterIdentity::marsden(1), ParameterIdentity::marsden(2),
                                            ParameterIdentity::marsden(0), ParameterIdentity::marsden(1),
                                            ParameterIdentity::marsden(2), ParameterIdentity::dt()};
        const ParameterIdentity seconds[] = {ParameterIdentity::dt(), ParameterIdentity::dt(),
                                             ParameterIdentity::amrat(), ParameterIdentity::amrat(),
                                             ParameterIdentity::amrat(), ParameterIdentity::amrat()};
        for (std::size_t k = 0; k < 6; ++k)
          orbits::insert_param_pair_cross(w.param_pair_cross, firsts[k], seconds[k], s * 1e-12 * static_cast<double>(k + 2));
      }
      t->set_wide_cross_covariance(r, std::move(w));
    }
    if (c.covariance) mirror(*c.covariance, 6);
    // The parameter block has to be mirrored before it is copied to the parameters below. The
    // cross block is 6 by 3 and has no mirror.
    if (c.extended_covariance) mirror(c.extended_covariance->params, 3);
    auto& ng = t->non_grav()[r];
    // Kind 5 has an extended covariance but no Marsden parameters, so there is nothing to copy it
    // to and it stays as it is.
    if (read_back && ng) {
      if (!c.covariance) {
        // Kind 6: without a state covariance the file has no cells for the Marsden one, so a
        // reader cannot return it. The parameters themselves remain.
        ng->covariance.reset();
      } else if (c.extended_covariance) {
        // Kind 2: the file holds the extended block, so the parameters' own, different matrix
        // gives way to it.
        ng->covariance = c.extended_covariance->params;
      } else if (ng->covariance) {
        // Kind 3: mirrored first and copied after, so both places hold the same symmetric matrix.
        // The empty braces give zero cross terms.
        mirror(*ng->covariance, 3);
        c.extended_covariance = coords::ExtendedCovariance{{}, *ng->covariance};
      }
    }
  }
  return std::move(*t);
}

// A file's columns: names, kinds and cells.
struct Cells {
  // The two vectors run in parallel: fields[c] describes columns[c].
  std::vector<parquet::Field> fields;
  std::vector<parquet::Column> columns;

  // The order of the calls is the order of the columns. The index returned is what the three
  // functions below take, so the code that fills a row need not know positions.
  std::size_t add(std::string name, parquet::Kind kind, bool optional) {
    fields.push_back({std::move(name), kind, optional});
    columns.emplace_back();
    return columns.size() - 1;
  }
  void real(std::size_t c, std::optional<double> v) {
    // A missing value still takes a place, as 0.0, so that entry r belongs to row r in each
    // column. The present flag tells it from a real zero, and a required column carries no flags.
    columns[c].reals.push_back(v.value_or(0.0));
    if (fields[c].optional) columns[c].present.push_back(v.has_value());
  }
  void text(std::size_t c, std::optional<std::string> v) {
    columns[c].push_text(v.value_or(""));
    if (fields[c].optional) columns[c].present.push_back(v.has_value());
  }
  void integer(std::size_t c, std::optional<std::int64_t> v) {
    columns[c].ints.push_back(v.value_or(0));
    if (fields[c].optional) columns[c].present.push_back(v.has_value());
  }
};

// Covers the origins that table() gives and no others. Anything unknown comes out as I41, so a new
// origin there needs its text here.
inline std::string origin_text(const coords::Origin& o) {
  if (o == coords::Origin::Sun) return "Sun";
  for (std::uint32_t n = 433; n < 436; ++n)
    if (o == coords::Origin::asteroid(n)) return "Asteroid(" + std::to_string(n) + ")";
  return "I41";
}

// The cells of a Keplerian table in the orbit Parquet layout (101 columns,
// photometry before radiation pressure, the 19 carrier columns) or in the
// wide CSV's (82 columns, radiation pressure first, no carrier columns).
inline Cells cells(const orbits::Orbits& t, bool parquet) {
  using parquet::Kind;
  Cells out;
  // The names in one declaration are initialised from left to right, so the columns are added in
  // the order they are written.
  const std::size_t id = out.add("orbit_id", Kind::Text, false), object = out.add("object_id", Kind::Text, true),
                    time = out.add("t", Kind::Double, false), scale = out.add("time_scale", Kind::Text, false);
  std::size_t element[6];
  const char* names[] = {"a", "e", "i", "raan", "ap", "ma"};
  for (std::size_t k = 0; k < 6; ++k) element[k] = out.add(names[k], Kind::Double, false);
  const std::size_t frame = out.add("frame", Kind::Text, false), origin = out.add("origin", Kind::Text, false),
                    dim = out.add("cov_dim", Kind::UInt8, true);
  // Only entries with j <= i are set. The upper half stays uninitialised and must not be read.
  std::size_t cov[9][9];
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j <= i; ++j) cov[i][j] = out.add("cov_" + std::to_string(i) + std::to_string(j), Kind::Double, true);
  const std::size_t representation = out.add("covariance_representation", Kind::Text, true);
  std::size_t ng[10];
  const char* ng_names[] = {"a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  for (std::size_t k = 0; k < 10; ++k) ng[k] = out.add(ng_names[k], Kind::Double, true);
  std::size_t srp[3], phot[10];
  // The one difference in order between the layouts is where these three columns go, so they are
  // added by a function that is called before or after photometry.
  auto add_srp = [&] {
    const char* srp_names[] = {"srp_amrat", "srp_cr", "srp_amrat_variance"};
    for (std::size_t k = 0; k < 3; ++k) srp[k] = out.add(srp_names[k], Kind::Double, true);
  };
  if (!parquet) add_srp();
  phot[0] = out.add("phot_system", Kind::Text, true);
  const char* phot_names[] = {"h_mag", "slope1", "slope2", "phot_cov_00", "phot_cov_10", "phot_cov_11", "phot_cov_20", "phot_cov_21", "phot_cov_22"};
  for (std::size_t k = 0; k < 9; ++k) phot[k + 1] = out.add(phot_names[k], Kind::Double, true);
  if (parquet) add_srp();
  std::size_t wide[19] = {};
  if (parquet) {
    // DT with A1 to A3 at 0 to 2, AMRAT with A1 to A3 at 3 to 5, DT with AMRAT at 6. The index
    // worked out for param_pair_cross below relies on this order.
    const char* pairs[] = {"wcp_a1_dt", "wcp_a2_dt", "wcp_a3_dt", "wcp_a1_amrat", "wcp_a2_amrat", "wcp_a3_amrat", "wcp_dt_amrat"};
    for (std::size_t k = 0; k < 6; ++k) wide[k] = out.add("wcs_dt_" + std::to_string(k), Kind::Double, true);
    for (std::size_t k = 0; k < 6; ++k) wide[6 + k] = out.add("wcs_amrat_" + std::to_string(k), Kind::Double, true);
    for (std::size_t k = 0; k < 7; ++k) wide[12 + k] = out.add(pairs[k], Kind::Double, true);
  }

  // Each pass gives every column exactly one entry, empty or not. A skipped call would shift all
  // later rows of that column.
  for (std::size_t r = 0; r < t.size(); ++r) {
    const auto& c = t.coordinates()[r];
    const auto& g = t.non_grav()[r];
    out.text(id, t.ids()[r]);
    out.text(object, t.object_ids()[r]);
    out.real(time, c.t.mjd);
    out.text(scale, c.t.scale == time::TimeScale::UTC ? "UTC" : "TDB");
    for (std::size_t k = 0; k < 6; ++k) out.real(element[k], c.elements[k]);
    // Indexed by the enum's value, so the texts must stay in the order of its members.
    const char* frames[] = {"ICRF", "EclipticJ2000", "ITRF93", "Galactic"};
    out.text(frame, frames[static_cast<int>(c.frame)]);
    out.text(origin, origin_text(c.origin));

    // The joint 9x9 [[P, X], [X^T, A]]: the Marsden block from the extended
    // covariance, else from the parameters with zero cross terms.
    const coords::ExtendedCovariance* x = c.extended_covariance ? &*c.extended_covariance : nullptr;
    // Lives outside the if because x may point to it until the row's cells are done.
    coords::ExtendedCovariance from_parameters;
    if (!x && g && g->covariance) {
      from_parameters.params = *g->covariance;
      x = &from_parameters;
    }
    const auto* w = t.wide_cross_covariance(r);
    // A carrier without terms counts as none, as it does for the CSV writer.
    const bool carrier = w && (!w->state_param_cross.empty() || !w->param_pair_cross.empty());
    std::optional<std::int64_t> d;
    // With carriers: 6 for kinds 1 and 7, 9 for kinds 2 and 3, 16 for kind 4 and 19 for kind 5.
    // Kinds 0 and 6 have no state covariance and leave the cell empty.
    if (c.covariance) d = (x ? 9 : 6) + (carrier ? 10 : 0);
    out.integer(dim, d);
    for (std::size_t i = 0; i < 9; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        std::optional<double> v;
        // The three cases are the state block, the cross block and the parameter block. The cross
        // terms are stored by state element but their cells run by parameter, so the indices swap:
        // cov_74, A2 with element 4, is cross[3 * 4 + 1], entry 13. cov_87 is params[3 * 2 + 1],
        // entry 7. Without a state covariance all 45 cells are empty.
        if (c.covariance && i < 6) v = (*c.covariance)[6 * i + j];
        else if (c.covariance && x && j < 6) v = x->cross[3 * j + (i - 6)];
        else if (c.covariance && x) v = x->params[3 * (i - 6) + (j - 6)];
        out.real(cov[i][j], v);
      }
    }
    out.text(representation, c.covariance ? std::optional<std::string>("keplerian") : std::nullopt);

    // Compared exactly, since one member that differs at all keeps all five cells.
    const bool default_shape = g && g->ng_alpha == 1.0 && g->ng_r0 == 1.0 && g->ng_m == 2.0 && g->ng_n == 0.0 && g->ng_k == 0.0;
    const std::optional<double> ng_values[] = {
        g ? std::optional(g->a1) : std::nullopt, g ? std::optional(g->a2) : std::nullopt,
        g ? std::optional(g->a3) : std::nullopt, g ? g->non_grav_dt : std::nullopt,
        g ? g->non_grav_dt_variance : std::nullopt, g && !default_shape ? std::optional(g->ng_alpha) : std::nullopt,
        g && !default_shape ? std::optional(g->ng_r0) : std::nullopt, g && !default_shape ? std::optional(g->ng_m) : std::nullopt,
        g && !default_shape ? std::optional(g->ng_n) : std::nullopt, g && !default_shape ? std::optional(g->ng_k) : std::nullopt};
    for (std::size_t k = 0; k < 10; ++k) out.real(ng[k], ng_values[k]);

    const auto& sp = t.srp()[r];
    out.real(srp[0], sp ? std::optional(sp->srp_amrat) : std::nullopt);
    out.real(srp[1], sp ? std::optional(sp->srp_cr) : std::nullopt);
    out.real(srp[2], sp ? sp->srp_amrat_variance : std::nullopt);

    const auto& ph = t.photometry()[r];
    const char* systems[] = {"hg", "hg1g2", "hg12"};
    out.text(phot[0], ph ? std::optional<std::string>(systems[static_cast<int>(ph->model)]) : std::nullopt);
    out.real(phot[1], ph ? std::optional(ph->h) : std::nullopt);
    out.real(phot[2], ph ? std::optional(ph->slope1) : std::nullopt);
    // The 0.0 that HG and HG12 hold in memory is not written, so a zero here would be an error.
    out.real(phot[3], ph && ph->model == orbits::PhotometricModel::HG1G2 ? std::optional(ph->slope2) : std::nullopt);
    const std::size_t lower[] = {0, 3, 4, 6, 7, 8};  // (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
    for (std::size_t k = 0; k < 6; ++k)
      out.real(phot[4 + k], ph && ph->covariance ? std::optional((*ph->covariance)[lower[k]]) : std::nullopt);

    // For CSV the carrier columns were not added and wide still holds zeros. Going on would put 19
    // numbers into column 0, the orbit ids.
    if (!parquet) continue;
    std::optional<double> wide_values[19];
    if (carrier) {
      for (const auto& e : w->state_param_cross) {
        // DT terms fill 0 to 5, AMRAT terms 6 to 11.
        const std::size_t first = e.parameter == ParameterIdentity::dt() ? 0 : 6;
        for (std::size_t k = 0; k < 6; ++k) wide_values[first + k] = e.terms[k];
      }
      for (const auto& e : w->param_pair_cross) {
        // A pair that starts with DT can only go with AMRAT, place 6. Otherwise the Marsden
        // parameter comes first and the second member picks the group: A2 with AMRAT gives 3 + 1 =
        // 4, the column wcp_a2_amrat.
        const std::size_t k = e.a == ParameterIdentity::dt() ? 6 : (e.b == ParameterIdentity::dt() ? 0 : 3) + e.a.marsden_index();
        wide_values[12 + k] = e.value;
      }
    }
    for (std::size_t k = 0; k < 19; ++k) out.real(wide[k], wide_values[k]);
  }
  return out;
}

// Every block of every row, reporting the first rows that differ.
inline void expect_same_orbits(const orbits::Orbits& got, const orbits::Orbits& want) {
  // Rows are compared by index, so the sizes must agree first. A failure leaves this function
  // only, and the caller goes on.
  ASSERT_EQ(got.size(), want.size());
  int reported = 0;
  // Stops after five bad rows, since one wrong column would otherwise report thousands.
  for (std::size_t r = 0; r < got.size() && reported < 5; ++r) {
    const auto* gw = got.wide_cross_covariance(r);
    const auto* ww = want.wide_cross_covariance(r);
    // No tolerance: the files must give back the very doubles that were written. Two carriers are
    // compared by value, and a missing one matches only a missing one.
    const bool same = got.ids()[r] == want.ids()[r] && got.object_ids()[r] == want.object_ids()[r] &&
                      got.coordinates()[r] == want.coordinates()[r] && got.non_grav()[r] == want.non_grav()[r] &&
                      got.photometry()[r] == want.photometry()[r] && got.srp()[r] == want.srp()[r] &&
                      (gw && ww ? *gw == *ww : !gw && !ww);
    if (!same) {
      // Prints 1 for a block that agrees and 0 for one that differs. The kind tells which blocks
      // the row was built with.
      ADD_FAILURE() << "row " << r << " (kind " << r % 8 << "): id " << (got.ids()[r] == want.ids()[r])
                    << ", object " << (got.object_ids()[r] == want.object_ids()[r]) << ", state "
                    << (got.coordinates()[r] == want.coordinates()[r]) << ", Marsden "
                    << (got.non_grav()[r] == want.non_grav()[r]) << ", photometry "
                    << (got.photometry()[r] == want.photometry()[r]) << ", SRP " << (got.srp()[r] == want.srp()[r])
                    << ", carrier " << (gw && ww ? *gw == *ww : !gw && !ww);
      ++reported;
    }
  }
}

}  // namespace korvanis::orbit_files::distinct
