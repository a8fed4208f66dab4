// What the Python module adds to a propagation: _propagate called from an
// embedded interpreter, beside korvanis_propagate called directly on the same
// records through the same loaded engine. Both run a first-order request with
// covariances on the sample data, to targets minutes after the orbit epoch so
// that integration stays small beside the conversions. The module's cost per
// orbit in is (Module - C) / orbits at one target; per row out it is
// (Module - C) / rows for one orbit and many targets. The C side includes
// freeing its result; the module's includes building the result dictionary.
// The engine's own time per row is far larger than the module's and varies
// from run to run, so the module's share is measured best against the test
// stand-in engine, whose canned results cost little: set
// KORVANIS_BENCH_ENGINE to its path (tests/libkorvanis_fake.so in the build tree).
#include <benchmark/benchmark.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvanis.h"

namespace {

constexpr double kEpoch = 60000.0;

// The embedded interpreter with the module imported and its context built;
// the engine's exports come from the library the module loaded.
struct Embedded {
  PyObject* globals = nullptr;
  decltype(&korvanis_propagate) propagate = nullptr;
  decltype(&korvanis_propagation_result_free) result_free = nullptr;
  KorvanisContext* context = nullptr;

  Embedded() {
    const char* chosen = std::getenv("KORVANIS_BENCH_ENGINE");
    const std::string engine = chosen != nullptr && *chosen != 0 ? chosen : KORVANIS_ENGINE_FILE;
    setenv("KORVANIS_LIB", engine.c_str(), 1);
    Py_InitializeEx(0);
    globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    const std::string setup = std::string("import sys\nsys.path.insert(0, '") + KORVANIS_PYTHON_MODULE_DIR +
                              "')\nimport numpy as np, _korvanis_rs as k\nk._initialize(de440_path='" +
                              KORVANIS_SAMPLE_DATA_DIR + "/de405.bsp', gm_path='" + KORVANIS_SAMPLE_DATA_DIR +
                              "/gm_de405.tpc')\n" R"(
def columns(n):
    r = np.arange(n, dtype=float)
    elements = np.tile([1.2, 0.2, 5.0, 80.0, 30.0, 120.0], (n, 1))
    elements[:, 0] += 0.001 * r
    return dict(orbit_ids=[f"orbit-{i}" for i in range(n)], object_ids=[f"object-{i}" for i in range(n)],
                epochs=np.full(n, 60000.0), elements=elements, covariances=np.tile(np.eye(6) * 1e-10, (n, 1, 1)),
                has_covariance=np.ones(n, dtype=bool), representations=np.ones(n, dtype=np.int32),
                frames=np.ones(n, dtype=np.int32), origins=np.full(n, 10, dtype=np.int32),
                a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n), phot_h=np.full(n, np.nan),
                phot_slope1=np.zeros(n), phot_system=np.full(n, -1, dtype=np.int32))

def targets(m):
    return 60000.0 + 0.01 * (1.0 + np.arange(m)) / m

def call(cols, times):
    return k._propagate(**cols, times_mjd_tdb=times, force_model=1, uncertainty_method=0, num_threads=1)
)";
    if (PyRun_String(setup.c_str(), Py_file_input, globals, globals) == nullptr) {
      PyErr_Print();
      throw std::runtime_error("embedded interpreter setup failed");
    }
    void* lib = dlopen(engine.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) throw std::runtime_error("the module has not loaded the engine");
    propagate = reinterpret_cast<decltype(propagate)>(dlsym(lib, "korvanis_propagate"));
    result_free = reinterpret_cast<decltype(result_free)>(dlsym(lib, "korvanis_propagation_result_free"));
    auto minimal =
        reinterpret_cast<decltype(&korvanis_context_new_minimal)>(dlsym(lib, "korvanis_context_new_minimal"));
    const std::string dir = KORVANIS_SAMPLE_DATA_DIR;
    context = minimal((dir + "/de405.bsp").c_str(), (dir + "/gm_de405.tpc").c_str());
    if (context == nullptr) throw std::runtime_error("no context");
  }

  PyObject* eval(const std::string& expr) {
    PyObject* v = PyRun_String(expr.c_str(), Py_eval_input, globals, globals);
    if (v == nullptr) PyErr_Print();
    return v;
  }
};

Embedded& embedded() {
  static Embedded e;
  return e;
}

// The records _propagate builds from the columns above.
std::vector<COrbit> orbit_records(std::size_t n) {
  std::vector<COrbit> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    COrbit& o = out[i];
    std::memset(&o, 0, sizeof o);
    o.state.epoch_mjd_tdb = kEpoch;
    const double elements[6] = {1.2 + 0.001 * static_cast<double>(i), 0.2, 5.0, 80.0, 30.0, 120.0};
    std::memcpy(o.state.elements, elements, sizeof elements);
    o.state.representation = 1;
    o.state.frame = 1;
    o.state.origin = 10;
    for (int k = 0; k < 6; ++k) o.state.covariance[7 * k] = 1e-10;
    o.state.has_covariance = 1;
    o.orbit_id = "";
    o.object_id = "";
    o.non_grav_dt = NAN;
    o.non_grav_dt_variance = NAN;
    o.phot_system = -1;
    o.h_mag = NAN;
    o.srp_amrat_variance = NAN;
  }
  return out;
}

CPropagationOptions options() {
  CPropagationOptions o;
  std::memset(&o, 0, sizeof o);
  o.force_model = 1;
  o.events.close_approaches = o.events.impacts = o.events.atmospheric = o.events.possible_impacts =
      o.events.shadow_events = 1;
  o.events.dense_output_cadence_days = 5.0 / 1440.0;
  o.diagnostics.sensitivity_threshold = o.diagnostics.lyapunov_threshold = o.diagnostics.nonlinearity_threshold = NAN;
  o.num_threads = 1;
  o.advanced.epsilon = 1e-9;
  o.advanced.dt_initial = o.advanced.dt_min = NAN;
  o.advanced.encounter_timescale_divisor = 1000.0;
  o.advanced.max_steps = 10000000;
  o.advanced.max_dense_steps = 100000;
  o.advanced.origin_switching.enabled = 1;
  o.advanced.origin_switching.hysteresis = 0.2;
  return o;
}

std::vector<double> targets(std::size_t m) {
  std::vector<double> t(m);
  for (std::size_t j = 0; j < m; ++j) t[j] = kEpoch + 0.01 * (1.0 + static_cast<double>(j)) / static_cast<double>(m);
  return t;
}

void report(benchmark::State& state, std::size_t n, std::size_t m) {
  state.counters["orbits"] = static_cast<double>(n);
  state.counters["rows"] = static_cast<double>(n * m);
}

void BM_C(benchmark::State& state) {
  Embedded& e = embedded();
  const auto n = static_cast<std::size_t>(state.range(0)), m = static_cast<std::size_t>(state.range(1));
  const std::vector<COrbit> records = orbit_records(n);
  const std::vector<double> t = targets(m);
  const CPropagationOptions opts = options();
  for (auto _ : state) {
    CPropagationResult r;
    std::memset(&r, 0, sizeof r);
    if (e.propagate(e.context, records.data(), n, t.data(), m, &opts, &r) != 0) {
      state.SkipWithError("propagation failed");
      break;
    }
    benchmark::DoNotOptimize(r.rows);
    e.result_free(&r);
  }
  report(state, n, m);
}

void BM_Module(benchmark::State& state) {
  Embedded& e = embedded();
  const auto n = state.range(0), m = state.range(1);
  PyObject* cols = e.eval("columns(" + std::to_string(n) + ")");
  PyObject* times = e.eval("targets(" + std::to_string(m) + ")");
  PyObject* call = e.eval("call");
  for (auto _ : state) {
    PyObject* d = PyObject_CallFunctionObjArgs(call, cols, times, nullptr);
    if (d == nullptr) {
      PyErr_Print();
      state.SkipWithError("_propagate failed");
      break;
    }
    Py_DECREF(d);
  }
  Py_XDECREF(cols);
  Py_XDECREF(times);
  Py_XDECREF(call);
  report(state, static_cast<std::size_t>(n), static_cast<std::size_t>(m));
}

// Orbits in at one target, then rows out for one orbit.
#define SHAPES ->Args({1, 1})->Args({256, 1})->Args({1, 2048})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_C) SHAPES;
BENCHMARK(BM_Module) SHAPES;

}  // namespace
