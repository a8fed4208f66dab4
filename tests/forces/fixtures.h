// Kernel sets and GM tables for the force-model tests: the sample data
// directory (DE405 under DE440's names, the sixteen asteroids) and small
// synthetic kernels whose pairs, coverage, segment types and coefficient
// counts a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "forces/perturber.h"
#include "kernels/ephemeris_data.h"
#include "kernels/gm_table.h"
#include "kernels/spk.h"
#include "kernels/tpc.h"
#include "support/daf_writer.h"

namespace korvanis::forces::testing {

inline const std::filesystem::path kDataDir = std::filesystem::path(KORVANIS_SAMPLE_DATA_DIR) / "datadir";

inline std::shared_ptr<const kernels::SPKSet> load_spk_files(const std::vector<std::filesystem::path>& paths) {
  kernels::SPKSet set;
  for (const auto& path : paths) {
    auto file = kernels::SPKSet::load_file(path);
    if (!file) {
      ADD_FAILURE() << path << ": " << file.error().to_string();
      continue;
    }
    kernels::ephemeris_data_add_spk(set, std::move(*file));
  }
  return std::make_shared<const kernels::SPKSet>(std::move(set));
}

// de440.bsp and sb441-n16.bsp of the sample data directory, loaded once.
inline std::shared_ptr<const kernels::SPKSet> sample_spk() {
  static const auto set = load_spk_files({kDataDir / "de440.bsp", kDataDir / "sb441-n16.bsp"});
  return set;
}
inline std::shared_ptr<const kernels::SPKSet> sample_planets_only() {
  static const auto set = load_spk_files({kDataDir / "de440.bsp"});
  return set;
}

inline kernels::GmEntries sample_gm_entries() {
  auto entries = kernels::read_text_pck(kDataDir / "gm_de440.tpc");
  if (!entries) ADD_FAILURE() << entries.error().to_string();
  return entries ? *entries : kernels::GmEntries{};
}

inline std::shared_ptr<const kernels::GmTable> gm_table(kernels::GmEntries entries) {
  return std::make_shared<const kernels::GmTable>(std::move(entries), kernels::kGmScaleAuDay);
}

// The sample kernels with the built-in Earth field, no orientation set.
inline kernels::EphemerisData sample_ephemeris() {
  kernels::SPKSet planets;
  for (const char* name : {"de440.bsp", "sb441-n16.bsp"}) {
    auto file = kernels::SPKSet::load_file(kDataDir / name);
    if (!file) ADD_FAILURE() << name << ": " << file.error().to_string();
    if (file) kernels::ephemeris_data_add_spk(planets, std::move(*file));
  }
  kernels::EphemerisData data(std::move(planets), kernels::GmTable(sample_gm_entries(), kernels::kGmScaleAuDay));
  data.load_builtin_earth_gravity();
  return data;
}

// Every pair a Standard system needs.
inline std::vector<NaifPair> standard_pairs() {
  std::vector<NaifPair> pairs = {{10, 0}, {199, 1}, {1, 0}, {299, 2}, {2, 0}, {399, 3}, {3, 0}, {301, 3},
                                 {4, 0},  {5, 0},   {6, 0}, {7, 0},   {8, 0}, {9, 0}};
  for (std::uint32_t n : kPerturbingAsteroids) pairs.push_back({static_cast<std::int32_t>(2000000 + n), 10});
  return pairs;
}

// A GM for every body a Standard system needs (km^3/s^2), DE405-like.
inline kernels::GmEntries synthetic_gm_entries() {
  kernels::GmEntries e{{10, 132712440017.987}, {199, 22032.08}, {299, 324858.599}, {399, 398600.433},
                       {301, 4902.801},        {4, 42828.314},  {5, 126712767.858}, {6, 37940626.061},
                       {7, 5794549.007},       {8, 6836534.064}, {9, 981.601}};
  for (std::uint32_t n : kPerturbingAsteroids) e[static_cast<std::int32_t>(2000000 + n)] = 1.0 + n / 1000.0;
  return e;
}

// How one pair of a synthetic kernel is written.
struct SyntheticPair {
  NaifPair pair;
  double start_mjd = 60000.0;
  double end_mjd = 60100.0;
  double record_days = 100.0;   // records of this length from the start
  std::size_t coefficients = 2;  // per component
  bool hermite = false;          // a type 13 segment instead
};

// Records of distinct constant offsets per record plus a slope, so that a
// record evaluated outside its own interval gives visibly wrong states.
inline std::shared_ptr<const kernels::SPKSet> synthetic_spk(const std::vector<SyntheticPair>& pairs) {
  korvanis::testing::DafWriter writer(korvanis::testing::DafWriter::Kind::Spk);
  for (const SyntheticPair& p : pairs) {
    const double start = kernels::et_from_mjd(p.start_mjd), end = kernels::et_from_mjd(p.end_mjd);
    const double base = 1000.0 * p.pair.target + 7.0 * p.pair.center;
    if (p.hermite) {
      std::vector<std::array<double, 6>> states;
      std::vector<double> epochs;
      for (int i = 0; i < 8; ++i) {
        epochs.push_back(start + (end - start) * i / 7.0);
        states.push_back({base + i, 2.0, 3.0, 0.0, 0.0, 0.0});
      }
      writer.add_spk(p.pair.target, p.pair.center, 1, 13, start, end,
                     korvanis::testing::type13_words(states, epochs, 3));
      continue;
    }
    const double intlen = p.record_days * 86400.0;
    std::vector<korvanis::testing::ChebRecord> records;
    for (double s = start; s < end - 1e-3; s += intlen) {
      const double offset = 1e5 * static_cast<double>(records.size());
      korvanis::testing::ChebRecord r{s + intlen / 2, intlen / 2, std::vector<double>(p.coefficients, 0.0),
                                      std::vector<double>(p.coefficients, 0.0),
                                      std::vector<double>(p.coefficients, 0.0)};
      r.x[0] = base + offset;
      r.y[0] = -base / 2;
      r.z[0] = base / 8;
      if (p.coefficients > 1) {
        r.x[1] = 3.0 + p.pair.center;
        r.y[1] = 5.0;
        r.z[1] = -2.0;
      }
      for (std::size_t k = 2; k < p.coefficients; ++k) {
        r.x[k] = 1.0 / static_cast<double>(k);
        r.y[k] = -2.0 / static_cast<double>(k);
        r.z[k] = 3.0 / static_cast<double>(k);
      }
      records.push_back(std::move(r));
    }
    writer.add_spk(p.pair.target, p.pair.center, 1, 2, start, end,
                   korvanis::testing::type2_words(start, intlen, records));
  }
  auto daf = kernels::DafFile::from_bytes(writer.bytes());
  if (!daf) {
    ADD_FAILURE() << daf.error().to_string();
    return std::make_shared<const kernels::SPKSet>();
  }
  auto file = kernels::SPKSet::load_daf(std::move(*daf));
  if (!file) {
    ADD_FAILURE() << file.error().to_string();
    return std::make_shared<const kernels::SPKSet>();
  }
  return std::make_shared<const kernels::SPKSet>(kernels::spk_set_absorb_file(std::move(*file)));
}

// Every Standard pair written as `base`, with per-pair changes applied by `edit`
// (which may also drop a pair by returning false).
template <class Edit>
std::shared_ptr<const kernels::SPKSet> standard_synthetic_spk(Edit&& edit) {
  std::vector<SyntheticPair> pairs;
  for (const NaifPair& pair : standard_pairs()) {
    SyntheticPair p{pair};
    if (edit(p)) pairs.push_back(p);
  }
  return synthetic_spk(pairs);
}
inline std::shared_ptr<const kernels::SPKSet> standard_synthetic_spk() {
  return standard_synthetic_spk([](SyntheticPair&) { return true; });
}

}  // namespace korvanis::forces::testing
