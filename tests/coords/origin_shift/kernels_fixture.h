// Kernel sets for the origin-shift tests: the DE405 sample and small synthetic
// kernels, with every segment wrapped so that tests count kernel evaluations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "coords/origin_shift.h"
#include "support/command_output.h"
#include "support/daf_writer.h"
#include "kernels/spk.h"

namespace korvanis::coords::testing {

// Counts every segment evaluation of the set it was wrapped into.
class CountingSegment final : public kernels::SpkSegment {
 public:
  CountingSegment(std::shared_ptr<const kernels::SpkSegment> inner, std::int64_t* count)
      : inner_(std::move(inner)), count_(count) {}
  std::expected<kernels::State, kernels::SpkError> state_at(double mjd) const override {
    ++*count_;
    return inner_->state_at(mjd);
  }
  std::expected<kernels::ChebyshevRecord, kernels::SpkError> resolve_record(double mjd) const override {
    return inner_->resolve_record(mjd);
  }

 private:
  std::shared_ptr<const kernels::SpkSegment> inner_;
  std::int64_t* count_;
};

// A kernel set whose segment evaluations are counted in `evaluations`.
struct CountedSet {
  std::unique_ptr<std::int64_t> counter = std::make_unique<std::int64_t>(0);
  kernels::SPKSet set;
  std::int64_t evaluations() const { return *counter; }
};

inline CountedSet counted(kernels::LoadedSpkFile file) {
  CountedSet out;
  for (auto& [key, list] : file.lists) {
    for (auto& segment : list.segments) {
      segment = std::make_shared<CountingSegment>(std::move(segment), out.counter.get());
    }
  }
  out.set = kernels::spk_set_absorb_file(std::move(file));
  return out;
}

inline CountedSet counted_file(const std::string& path) {
  auto file = kernels::SPKSet::load_file(path);
  if (!file) ADD_FAILURE() << path << ": " << file.error().to_string();
  return counted(std::move(*file));
}

inline std::string sample_kernel() { return std::string(KORVANIS_SAMPLE_DATA_DIR) + "/de405.bsp"; }

// One synthetic segment: linear motion p + q s over the whole span
// (s the normalized time of a single record), distinct for every pair.
struct SyntheticPair {
  std::int32_t target, center;
  double start_mjd = 60000.0, end_mjd = 60100.0;
};

inline CountedSet synthetic_set(const std::vector<SyntheticPair>& pairs) {
  korvanis::testing::DafWriter writer(korvanis::testing::DafWriter::Kind::Spk);
  for (const SyntheticPair& p : pairs) {
    const double start = kernels::et_from_mjd(p.start_mjd), end = kernels::et_from_mjd(p.end_mjd);
    const double mid = (start + end) / 2, radius = (end - start) / 2;
    const double base = 1000.0 * p.target + 7.0 * p.center;
    korvanis::testing::ChebRecord record{
        mid, radius, {base, 3.0 + p.center}, {-base / 2, 5.0}, {base / 8, -2.0 - p.target % 7}};
    writer.add_spk(p.target, p.center, 1, 2, start, end, korvanis::testing::type2_words(start, end - start, {record}));
  }
  auto daf = kernels::DafFile::from_bytes(writer.bytes());
  if (!daf) ADD_FAILURE() << daf.error().to_string();
  auto file = kernels::SPKSet::load_daf(std::move(*daf));
  if (!file) ADD_FAILURE() << file.error().to_string();
  return counted(std::move(*file));
}

// Barycentric reference states of the sample kernel from python3-jplephem,
// keyed by (NAIF id, frame code, MJD TDB).
using ReferenceKey = korvanis::testing::StateKey;
using ReferenceTable = korvanis::testing::StateTable;

inline ReferenceTable jplephem_reference() {
  return korvanis::testing::parse_state_table(
      korvanis::testing::python_output("tests/coords/origin_shift/body_state_reference.py", "--spk " + sample_kernel()));
}

}  // namespace korvanis::coords::testing
