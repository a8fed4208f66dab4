// Owners of what the C interface hands out, for the C++ tests of its
// orbit-determination calls: each result record and handle is released once,
// by its own release function.
#pragma once

#include <cstring>

#include "korvanis.h"

namespace korvanis::testing {

// A caller-allocated result record, zeroed as the engine expects it.
template <class Record, void (*Release)(Record*)>
struct CResult {
  Record r;
  CResult() { std::memset(&r, 0, sizeof r); }
  ~CResult() { Release(&r); }
  CResult(const CResult&) = delete;
  CResult& operator=(const CResult&) = delete;
};
using OdResultOwner = CResult<COdResult, korvanis_od_result_free>;
using EvaluateResultOwner = CResult<CEvaluateResult, korvanis_evaluate_result_free>;
using DetermineResultsOwner = CResult<CDetermineResults, korvanis_determine_results_free>;

struct BuiltSystemOwner {
  KorvanisBuiltSystem* h = nullptr;
  BuiltSystemOwner() = default;
  ~BuiltSystemOwner() { korvanis_builtsystem_free(h); }
  BuiltSystemOwner(const BuiltSystemOwner&) = delete;
  BuiltSystemOwner& operator=(const BuiltSystemOwner&) = delete;
};

}  // namespace korvanis::testing
