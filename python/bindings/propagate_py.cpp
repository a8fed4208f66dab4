// _propagate: the orbit columns and knobs are read and copied with the
// interpreter lock held, the C conversion and the engine call run without it,
// and the rows, covariance series, mixtures and events come back as columns
// handed to NumPy without a further copy. The engine result lives only for the
// call: it is freed (once) whether the result dictionary was built or not.
#include "propagate_py.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "args.h"
#include "engine/files.h"
#include "engine/text.h"
#include "bindings.h"
#include "orbit_columns.h"
#include "orbit_dict.h"

namespace korvanis {

using py::Ref;

namespace {

using py::type_name;
using py::set_item;
using py::is_bool;

// Fill value for stms, stts and the two quality value columns where a row has nothing to report.
// Absent covariances are filled with 0.0 instead, so has_covariance is what tells an absent matrix
// from a zero one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the TypeError and returns nothing, so callers join it to their failure value with a comma,
// as in "return cannot_convert(...), false".
void cannot_convert(PyObject* obj, const char* to) {
  PyErr_Format(PyExc_TypeError, "'%s' object is not a %s", type_name(obj).c_str(), to);
}

// ---- argument conversions ----

bool arg_bool(const char* name, PyObject* obj, bool& out) {
  // The type is tested before the truth value because PyObject_IsTrue takes almost any object:
  // without this test a non-empty string would count as true.
  if (!is_bool(obj)) {
    py::raise_type_error_for_arg(name, "'" + type_name(obj) + "' object is not a bool");
    return false;
  }
  const int v = PyObject_IsTrue(obj);
  if (v < 0) return false;
  out = v != 0;
  return true;
}

// A list of NAIF ids: a sequence (not a str) of ints within 32 bits, converted first, then mapped.
bool naif_list(PyObject* obj, std::optional<std::vector<Body>> (*map)(const std::vector<int32_t>&),
               std::vector<Body>& out) {
  // A Python str is itself a sequence, so it would pass the PySequence_Check below and be taken
  // apart into single characters. It is refused first, with its own message.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, py::kSingleStrRefused);
    return false;
  }
  if (!PySequence_Check(obj)) return cannot_convert(obj, "sequence"), false;
  // The items are copied into a new list owned by this function. Converting an item can run Python
  // code, and with a private list that code cannot shorten or change what the loop walks, nor drop
  // the borrowed item in use.
  Ref items(PySequence_List(obj));
  if (!items) return false;
  std::vector<int32_t> ids;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    const long long v = PyLong_AsLongLong(item);
    // -1 is both a legal integer and the error return of PyLong_AsLongLong, so the pending
    // exception is what tells them apart.
    if (v == -1 && PyErr_Occurred()) return false;
    int32_t id;
    if (!py::narrow_to_i32(v, id)) return false;
    ids.push_back(id);
  }
  auto bodies = map(ids);
  if (!bodies) return false;
  // Written only after every id has been converted and mapped, so a failed call leaves the
  // caller's list as it was.
  out = std::move(*bodies);
  return true;
}

// A tolerance-like value: 0 keeps the engine default; negative or NaN is refused by name.
bool non_negative(const char* name, double v) {
  // The test is written as v >= 0.0 rather than v < 0.0 because each comparison with NaN is false:
  // NaN falls through to the error, as -1.0 does. Positive infinity passes.
  if (v >= 0.0) return true;
  // PyErr_Format has no conversion for a C double, so the value is wrapped in a Python float and
  // printed with %R. The temporary Ref lives until the end of the statement, which keeps the
  // object alive while the message is built.
  PyErr_Format(PyExc_ValueError, "%s must be a non-negative number (0 keeps the default), got %R", name,
               Ref(PyFloat_FromDouble(v)).get());
  return false;
}

// ---- result columns ----

struct RowColumns {
  // The two id lists start empty and grow by push_back, while the numeric columns are sized at
  // once and written by index. Rows must therefore be filled in ascending order, or ids and
  // numbers would no longer line up.
  std::vector<std::string> orbit_ids, object_ids;
  std::vector<double> epochs, x, y, z, vx, vy, vz;
  std::vector<int32_t> frames, origins;
  std::vector<double> covariances, stms, stts;
  std::vector<uint8_t> has_covariance, has_stm, has_stt, resolved_kind;
  WideColumns wide;

  // Matrices are stored flat, one row after the other: 36 values for a 6x6 matrix and 216 for a
  // 6x6x6 tensor. With n = 2, stms holds 72 values and those of row 1 start at 36. The has_ flags
  // start at 0.
  explicit RowColumns(std::size_t n)
      : epochs(n), x(n), y(n), z(n), vx(n), vy(n), vz(n), frames(n), origins(n), covariances(36 * n, 0.0),
        stms(36 * n, kNaN), stts(216 * n, kNaN), has_covariance(n), has_stm(n), has_stt(n), resolved_kind(n),
        wide(n) {
    orbit_ids.reserve(n), object_ids.reserve(n);
  }
};

// Moves every numeric column into its array, so c is spent afterwards. The && chain stops at the
// first entry that fails and returns false; the dictionary may then be partly filled, and the
// caller drops it.
bool rows_to_dict(PyObject* dict, RowColumns&& c) {
  // The row count must be taken before c.epochs is moved away below, as the shapes of the later
  // matrix columns depend on it.
  const auto n = static_cast<Py_ssize_t>(c.epochs.size());
  return set_item(dict, "orbit_ids", str_list(c.orbit_ids)) && set_item(dict, "object_ids", str_list(c.object_ids)) &&
         set_item(dict, "epochs", py::f64_array(std::move(c.epochs))) &&
         set_item(dict, "x", py::f64_array(std::move(c.x))) && set_item(dict, "y", py::f64_array(std::move(c.y))) &&
         set_item(dict, "z", py::f64_array(std::move(c.z))) && set_item(dict, "vx", py::f64_array(std::move(c.vx))) &&
         set_item(dict, "vy", py::f64_array(std::move(c.vy))) && set_item(dict, "vz", py::f64_array(std::move(c.vz))) &&
         set_item(dict, "frames", py::i32_array(std::move(c.frames))) &&
         set_item(dict, "origins", py::i32_array(std::move(c.origins))) &&
         set_item(dict, "covariances", py::f64_array(std::move(c.covariances), {n, 6, 6})) &&
         set_item(dict, "has_covariance", py::bool_array(std::move(c.has_covariance))) &&
         set_item(dict, "stms", py::f64_array(std::move(c.stms), {n, 6, 6})) &&
         set_item(dict, "has_stm", py::bool_array(std::move(c.has_stm))) &&
         set_item(dict, "stts", py::f64_array(std::move(c.stts), {n, 6, 6, 6})) &&
         set_item(dict, "has_stt", py::bool_array(std::move(c.has_stt))) &&
         set_item(dict, "resolved_kind", py::u8_array(std::move(c.resolved_kind))) &&
         std::move(c.wide).to_dict(dict, "");
}

// Returns a reference, so the fallback has to be a static string: a local one would be gone by the
// time the caller reads it. An index beyond the list gives an empty id instead of an error.
const std::string& id_at(const std::vector<std::string>& ids, std::size_t k) {
  static const std::string kEmpty;
  return k < ids.size() ? ids[k] : kEmpty;
}

// An orbit without a covariance series: no initial covariance (-3), or, for
// the sampling methods (and AUTO, which may pick one), the engine's refusals of
// a sample covariance it does not hold (-2 no chain, as for a Monte Carlo
// covariance that could not be sampled; -7, -9).
// Any other failure is a fault of the result and raises.
bool series_absent(int32_t status, bool sampling) {
  return status == -3 || (sampling && (status == -2 || status == -7 || status == -9));
}

// Adds the "tagged_covariance" dictionary, whose n rows run in the same order as the main columns:
// with e epochs per orbit, epoch i of orbit k is row k * e + i. The engine is asked once per orbit
// for the series and once per entry for the joint terms. A row that gets no entry keeps the fill
// values set here and has_tagged = 0, so the columns keep their length whatever the engine
// returns.
bool tagged_covariance_to_dict(PyObject* result, std::size_t n, const PropagateResult& r, std::size_t e,
                               bool sampling) {
  const EngineApi& api = engine_api();
  std::vector<double> matrix(36 * n, 0.0), state(6 * n, 0.0), shift_prop(6 * n, 0.0), shift_input(6 * n, 0.0);
  std::vector<double> min_eig(n, kNaN), kappa(n, kNaN);
  std::vector<uint8_t> kind(n), has_seed(n), has_prop(n), has_input(n), quality(n), non_grav(3 * n), has_tagged(n),
      functional(n);
  std::vector<uint64_t> seed(n);
  std::vector<uint32_t> segments(n), width(n);
  std::vector<int32_t> origin(n), frame(n);
  std::vector<std::optional<std::array<double, 18>>> cross(n);
  std::vector<std::optional<WideCross>> wide(n);
  // With no epochs there are no rows to fill, and the test also avoids a division by zero.
  // Otherwise n = 6 rows at e = 3 epochs make 2 orbits.
  const std::size_t orbits = e == 0 ? 0 : n / e;
  for (std::size_t k = 0; k < orbits; ++k) {
    CTaggedCovarianceSeries* series = nullptr;
    const int32_t status = api.korvanis_propagation_covariance_series_cartesian(&r.record(), k, &series);
    if (status != 0) {
      // The message is fetched directly after the failing call, before any other engine call could
      // replace the last error. It is simply dropped when the status only means that this orbit
      // has no series.
      Error err = Error::from_last_error(status);
      if (series_absent(status, sampling)) continue;
      return to_py_err(err), false;
    }
    // The entries are copied out first so that the engine's series can be freed at one place. A
    // read error is kept in bad rather than returned from inside the loop, which would skip the
    // free.
    std::vector<TaggedCovariance> entries;
    std::optional<Error> bad;
    if (series != nullptr) {
      entries.reserve(series->count);
      for (std::size_t i = 0; i < series->count && series->entries != nullptr; ++i) {
        auto t = read_tagged_covariance(series->entries[i]);
        if (!t) {
          bad = std::move(t.error());
          break;
        }
        entries.push_back(std::move(*t));
      }
      api.korvanis_tagged_covariance_series_free(series);
    }
    if (bad) return to_py_err(*bad), false;
    // An entry beyond the orbit's epochs has no row of its own: the next would be another orbit's.
    for (std::size_t i = 0; i < entries.size() && i < e; ++i) {
      // For e = 3, entry 2 of orbit 1 lands in row 1 * 3 + 2 = 5, so its matrix starts at 36 * 5 =
      // 180 and its state at 6 * 5 = 30.
      const std::size_t row = k * e + i;
      const TaggedCovariance& t = entries[i];
      std::copy(t.matrix.begin(), t.matrix.end(), matrix.begin() + static_cast<std::ptrdiff_t>(36 * row));
      std::copy(t.state.begin(), t.state.end(), state.begin() + static_cast<std::ptrdiff_t>(6 * row));
      kind[row] = t.kind;
      // The flag is needed beside the value because an unused row holds 0 in mc_seed, which could
      // just as well be a real seed. The two mean shifts have flags for the same reason.
      if (t.mc_seed) seed[row] = *t.mc_seed, has_seed[row] = 1;
      if (t.mean_shift_prop) {
        std::copy(t.mean_shift_prop->begin(), t.mean_shift_prop->end(),
                  shift_prop.begin() + static_cast<std::ptrdiff_t>(6 * row));
        has_prop[row] = 1;
      }
      if (t.mean_shift_input) {
        std::copy(t.mean_shift_input->begin(), t.mean_shift_input->end(),
                  shift_input.begin() + static_cast<std::ptrdiff_t>(6 * row));
        has_input[row] = 1;
      }
      quality[row] = t.quality;
      // An entry carries one quality_value whose meaning depends on its quality code: codes 1 and
      // 2 send it to quality_min_eig, code 3 to quality_kappa_state. The column that does not
      // apply stays NaN, and for other codes both do.
      if (t.quality == 1 || t.quality == 2) min_eig[row] = t.quality_value;
      if (t.quality == 3) kappa[row] = t.quality_value;
      // Three flags per row, stored side by side for the {rows, 3} shape given to the array below.
      non_grav[3 * row] = t.solves_a1, non_grav[3 * row + 1] = t.solves_a2, non_grav[3 * row + 2] = t.solves_a3;
      segments[row] = static_cast<uint32_t>(t.thrust_segments);
      width[row] = t.solved_width;
      functional[row] = t.target_functional;
      origin[row] = t.origin.naif_id();
      frame[row] = t.frame;
      has_tagged[row] = 1;

      COrbitCovariance joint;
      // The struct is cleared before the engine fills it, so a pointer, count or flag the call
      // leaves untouched reads as null or zero.
      std::memset(&joint, 0, sizeof joint);
      // The engine is addressed by orbit k and entry i here, not by the flat row number used for
      // the columns.
      const int32_t js = api.korvanis_propagation_joint_at(&r.record(), k, i, &joint);
      if (js != 0) return to_py_err(Error::from_last_error(js)), false;
      if (joint.has_non_grav_cross != 0) {
        std::array<double, 18> block;
        // The length comes from the C field, so that field must fit the 18 doubles of block. A
        // change of its size in the engine header has to be followed in the array types here and
        // in result_dict.
        std::memcpy(block.data(), joint.non_grav_cross, sizeof joint.non_grav_cross);
        cross[row] = block;
      } else {
        cross[row].reset();
      }
      auto terms = read_param_columns(joint.state_param_cross, joint.n_state_param_cross, joint.param_pair_cross,
                                      joint.n_param_pair_cross);
      // Freed before terms is examined, so that the failing path releases the joint covariance
      // too. As terms is used after this point, read_param_columns has to return copies and not
      // views into joint.
      api.korvanis_orbit_covariance_free(&joint);
      if (!terms) return to_py_err(terms.error()), false;
      wide[row] = std::move(*terms);
    }
  }
  // append takes no row number, so it must run exactly once per row and in order. The loop above
  // skips orbits without a series, and appending there would shift the later rows; hence this
  // second pass, in which skipped rows add empty terms.
  WideColumns joint_columns(n);
  for (std::size_t row = 0; row < n; ++row) joint_columns.append(cross[row], wide[row]);
  const auto rows = static_cast<Py_ssize_t>(n);
  Ref sub(PyDict_New());
  if (!sub || !set_item(sub.get(), "matrix", py::f64_array(std::move(matrix), {rows, 6, 6})) ||
      !set_item(sub.get(), "state", py::f64_array(std::move(state), {rows, 6})) ||
      !set_item(sub.get(), "kind", py::u8_array(std::move(kind))) ||
      !set_item(sub.get(), "mc_seed", py::u64_array(std::move(seed))) ||
      !set_item(sub.get(), "has_mc_seed", py::bool_array(std::move(has_seed))) ||
      !set_item(sub.get(), "mean_shift_prop", py::f64_array(std::move(shift_prop), {rows, 6})) ||
      !set_item(sub.get(), "has_mean_shift_prop", py::bool_array(std::move(has_prop))) ||
      !set_item(sub.get(), "mean_shift_input", py::f64_array(std::move(shift_input), {rows, 6})) ||
      !set_item(sub.get(), "has_mean_shift_input", py::bool_array(std::move(has_input))) ||
      !set_item(sub.get(), "quality", py::u8_array(std::move(quality))) ||
      !set_item(sub.get(), "quality_min_eig", py::f64_array(std::move(min_eig))) ||
      !set_item(sub.get(), "quality_kappa_state", py::f64_array(std::move(kappa))) ||
      !set_item(sub.get(), "non_grav", py::bool_array(std::move(non_grav), {rows, 3})) ||
      !set_item(sub.get(), "thrust_segments", py::u32_array(std::move(segments))) ||
      !set_item(sub.get(), "solved_width", py::u32_array(std::move(width))) ||
      !set_item(sub.get(), "target_functional", py::u8_array(std::move(functional))) ||
      !set_item(sub.get(), "origin", py::i32_array(std::move(origin))) ||
      !set_item(sub.get(), "frame", py::i32_array(std::move(frame))) ||
      !set_item(sub.get(), "has_tagged", py::bool_array(std::move(has_tagged))) ||
      !std::move(joint_columns).to_dict(sub.get(), ""))
    return false;
  // PyDict_SetItemString takes a reference of its own, so sub still gives up its reference on
  // return, whether the call succeeded or not.
  return PyDict_SetItemString(result, "tagged_covariance", sub.get()) == 0;
}

// Flattens chains, their component groups and the components of each group into one table, one row
// per component. Group g belongs to close-approach epoch g of its chain. Groups of 2 and 3
// components give 5 rows with component indices 0, 1, 0, 1, 2. Without chains the "mixtures" entry
// is still set, with columns of length zero.
bool mixtures_to_dict(PyObject* result, const std::vector<MixtureChain>& chains,
                      const std::vector<std::string>& orbit_ids) {
  // A first pass counts the components so that the columns can be sized once; the second pass must
  // visit the same groups, or "at" would not end at k_rows.
  std::size_t k_rows = 0;
  for (const MixtureChain& c : chains)
    for (const auto& g : c.groups) k_rows += g.size();
  std::vector<uint32_t> orbit_index(k_rows), component_index(k_rows);
  std::vector<std::string> ids(k_rows);
  std::vector<double> ca(k_rows), weight(k_rows), mean(6 * k_rows), cov(36 * k_rows, 0.0);
  std::vector<int32_t> frame(k_rows), origin(k_rows);
  std::size_t at = 0;
  for (std::size_t k = 0; k < chains.size(); ++k) {
    const MixtureChain& c = chains[k];
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      // Each group needs an epoch, since ca_epochs[g] is read below. A chain with too few epochs
      // raises a RuntimeError instead of reading past the end; surplus epochs are ignored.
      if (g >= c.ca_epochs.size()) {
        PyErr_Format(PyExc_RuntimeError, "mixture chain %zu: %zu component groups but %zu CA epochs", k,
                     c.groups.size(), c.ca_epochs.size());
        return false;
      }
      const auto& group = c.groups[g];
      // "at" runs on over all groups and chains, while j restarts in each group; one addresses the
      // output row, the other becomes the component index.
      for (std::size_t j = 0; j < group.size(); ++j, ++at) {
        const MixtureComponent& m = group[j];
        orbit_index[at] = static_cast<uint32_t>(k);
        // The caller's own id is preferred, and the id stored in the chain serves when the chain
        // number lies beyond the caller's list.
        ids[at] = k < orbit_ids.size() ? orbit_ids[k] : c.orbit_id;
        ca[at] = c.ca_epochs[g];
        component_index[at] = static_cast<uint32_t>(j);
        weight[at] = m.weight;
        std::copy(m.mean.begin(), m.mean.end(), mean.begin() + static_cast<std::ptrdiff_t>(6 * at));
        std::copy(m.covariance.begin(), m.covariance.end(), cov.begin() + static_cast<std::ptrdiff_t>(36 * at));
        frame[at] = m.frame;
        origin[at] = m.origin.naif_id();
      }
    }
  }
  const auto rows = static_cast<Py_ssize_t>(k_rows);
  Ref sub(PyDict_New());
  if (!sub || !set_item(sub.get(), "mixture_orbit_index", py::u32_array(std::move(orbit_index))) ||
      !set_item(sub.get(), "mixture_orbit_id", str_list(ids)) ||
      !set_item(sub.get(), "mixture_ca_epoch_mjd_tdb", py::f64_array(std::move(ca))) ||
      !set_item(sub.get(), "mixture_component_index", py::u32_array(std::move(component_index))) ||
      !set_item(sub.get(), "mixture_weight", py::f64_array(std::move(weight))) ||
      !set_item(sub.get(), "mixture_mean", py::f64_array(std::move(mean), {rows, 6})) ||
      !set_item(sub.get(), "mixture_covariance", py::f64_array(std::move(cov), {rows, 6, 6})) ||
      !set_item(sub.get(), "mixture_frame", py::i32_array(std::move(frame))) ||
      !set_item(sub.get(), "mixture_origin", py::i32_array(std::move(origin))))
    return false;
  return PyDict_SetItemString(result, "mixtures", sub.get()) == 0;
}

// Builds the event columns and returns a new reference, or nullptr on failure. Optional integers
// use -1 for "none" and a missing body gives an empty name, so every column has one value per
// event.
PyObject* events_dict(const std::vector<PropagateEvent>& events, const std::vector<std::string>& orbit_ids,
                      const std::vector<std::string>& object_ids) {
  const std::size_t m = events.size();
  std::vector<std::string> oids, objs, types, bodies;
  oids.reserve(m), objs.reserve(m), types.reserve(m), bodies.reserve(m);
  std::vector<int32_t> naif(m), periapses(m, -1);
  std::vector<double> epochs(m);
  constexpr std::size_t kFloats = std::size(kEventFloatColumns);
  // Held column by column, floats[f][j] being column f of event j, so that each inner vector can
  // be moved whole into its own array.
  std::vector<std::vector<double>> floats(kFloats, std::vector<double>(m));
  std::vector<int16_t> previous(m, -1), resolved(m, -1);
  for (std::size_t j = 0; j < m; ++j) {
    const PropagateEvent& e = events[j];
    // An engine id such as "orbit_2" is turned back into index 2 and so into the caller's id. If
    // the id has another form or the index is out of range, the engine's id is kept and the object
    // id is left empty.
    const auto k = orbit_index_from_id(e.orbit_id);
    oids.push_back(k && *k < orbit_ids.size() ? orbit_ids[*k] : e.orbit_id);
    objs.push_back(k && *k < object_ids.size() ? object_ids[*k] : std::string());
    types.push_back(e.event_type);
    bodies.push_back(e.body ? e.body->display_name() : std::string());
    naif[j] = e.body ? e.body->naif_id() : -1;
    epochs[j] = e.numbers.epoch_mjd_tdb;
    // Each table entry pairs a dictionary key with a pointer to a member of e.numbers, so a new
    // float column needs a table entry rather than code in this loop. The two counts that split
    // the table for output must still fit.
    for (std::size_t f = 0; f < kFloats; ++f) floats[f][j] = e.numbers.*kEventFloatColumns[f].field;
    if (e.n_periapses) periapses[j] = *e.n_periapses;
    if (e.previous_kind) previous[j] = *e.previous_kind;
    if (e.resolved_kind) resolved[j] = *e.resolved_kind;
  }
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "orbit_ids", str_list(oids)) || !set_item(d.get(), "object_ids", str_list(objs)) ||
      !set_item(d.get(), "event_types", str_list(types)) || !set_item(d.get(), "bodies", str_list(bodies)) ||
      !set_item(d.get(), "body_naif_ids", py::i32_array(std::move(naif))) ||
      !set_item(d.get(), "epochs", py::f64_array(std::move(epochs))))
    return nullptr;
  // Puts the float columns from "from" up to but not including "to" into the dictionary, emptying
  // each as it goes. The three calls below must cover the table without overlap: a range used
  // twice would hand over moved-from vectors, and a gap would drop keys. They are split because a
  // Python dict keeps insertion order, and the integer columns sit between the floats.
  auto put_floats = [&](std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to; ++f)
      if (!set_item(d.get(), kEventFloatColumns[f].key, py::f64_array(std::move(floats[f])))) return false;
    return true;
  };
  if (!put_floats(0, kEventFloatsBeforePeriapses) ||
      !set_item(d.get(), "n_periapses", py::i32_array(std::move(periapses))) ||
      !put_floats(kEventFloatsBeforePeriapses, kFloats - kEventFloatsAfterKinds) ||
      !set_item(d.get(), "previous_kind", py::i16_array(std::move(previous))) ||
      !set_item(d.get(), "regime_resolved_kind", py::i16_array(std::move(resolved))) ||
      !put_floats(kFloats - kEventFloatsAfterKinds, kFloats))
    return nullptr;
  return d.release();
}

// Assembles the whole result: row columns, then the tagged covariances if asked for, then mixtures
// and events. Any failure returns nullptr, and the Ref drops the partly built dictionary.
PyObject* result_dict(const PropagateResult& r, const std::vector<std::string>& orbit_ids,
                      const std::vector<std::string>& object_ids, std::size_t n_epochs, bool with_tagged,
                      bool sampling) {
  const std::size_t n = r.row_count();
  RowColumns c(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CPropagationRow& row = r.row(i);
    // Rows lie orbit by orbit with n_epochs rows each, so integer division recovers the orbit:
    // with 3 epochs, row 7 belongs to orbit 2. The test avoids dividing by zero.
    const std::size_t k = n_epochs == 0 ? 0 : i / n_epochs;
    c.orbit_ids.push_back(id_at(orbit_ids, k));
    c.object_ids.push_back(id_at(object_ids, k));
    c.epochs[i] = row.epoch_mjd_tdb;
    c.x[i] = row.state[0], c.y[i] = row.state[1], c.z[i] = row.state[2];
    c.vx[i] = row.state[3], c.vy[i] = row.state[4], c.vz[i] = row.state[5];
    c.frames[i] = static_cast<int32_t>(row.frame);
    c.origins[i] = row.origin_naif_id;
    if (row.has_covariance != 0) {
      c.has_covariance[i] = 1;
      // The offset is counted in doubles but the length in bytes, taken from the engine's field.
      // That field must hold exactly 36 doubles; a larger one would write into the next row. The
      // stm and stt copies below depend on the same match, with 36 and 216.
      std::memcpy(c.covariances.data() + 36 * i, row.covariance, sizeof row.covariance);
    }
    if (row.has_stm != 0) {
      c.has_stm[i] = 1;
      std::memcpy(c.stms.data() + 36 * i, row.stm, sizeof row.stm);
    }
    if (row.has_stt != 0) {
      c.has_stt[i] = 1;
      std::memcpy(c.stts.data() + 216 * i, row.stt, sizeof row.stt);
    }
    c.resolved_kind[i] = row.resolved_kind;
    std::optional<std::array<double, 18>> cross;
    if (row.has_non_grav_cross != 0) {
      std::array<double, 18> block;
      std::memcpy(block.data(), row.non_grav_cross, sizeof row.non_grav_cross);
      cross = block;
    }
    // Called for every row, also when cross is empty, because append adds the next row in order.
    // Skipping a row would attach later terms to the wrong one.
    c.wide.append(cross, r.wide[i]);
  }
  Ref dict(PyDict_New());
  // c is emptied by this call, so the code after it uses n and r and no longer the columns.
  if (!dict || !rows_to_dict(dict.get(), std::move(c))) return nullptr;
  if (with_tagged && !tagged_covariance_to_dict(dict.get(), n, r, n_epochs, sampling)) return nullptr;
  if (!mixtures_to_dict(dict.get(), r.chains, orbit_ids)) return nullptr;
  Ref events(events_dict(r.events, orbit_ids, object_ids));
  if (!events || PyDict_SetItemString(dict.get(), "events", events.get()) != 0) return nullptr;
  return dict.release();
}

// The engine answers an orbit that starts on a perturber from that body's own
// ephemeris, which is right for an asteroid the force model carries and
// nonsense for the Sun, a planet or the Moon: a start at such a body's centre
// lies below its surface, which the engine refuses a little way off centre.
// So it is refused here too, in the same words; false with RuntimeError set.
bool no_start_inside_a_body(const std::vector<PropagateEvent>& events, const std::vector<std::string>& orbit_ids) {
  for (const PropagateEvent& e : events) {
    // Only an overlap with a known body that is not an asteroid is refused; other events are
    // passed over. The first match ends the loop, so one bad orbit fails the whole call.
    if (e.event_type != "ephemeris_overlap" || !e.body || e.body->kind == Body::Asteroid) continue;
    const auto k = orbit_index_from_id(e.orbit_id);
    const std::string& id = k && *k < orbit_ids.size() ? orbit_ids[*k] : e.orbit_id;
    py::set_error(PyExc_RuntimeError,
                  "orbit " + id + ": the initial state at MJD TDB " + plain_number(e.numbers.epoch_mjd_tdb) +
                      " lies " + fixed_decimals(e.numbers.distance_km, 3) + " km from the centre of " +
                      e.body->display_name() +
                      " \u2014 no trajectory starts below a body's surface, and the body's own ephemeris is not "
                      "the orbit's");
    return false;
  }
  return true;
}

// The order is the contract of this binding: _propagate_impl reads a[n] by position and hands
// whole runs to helpers, such as a + 22, a + 37 and a + 43. Inserting a name in the middle shifts
// each later index, so all of them must be changed together with this list.
constexpr const char* kPropagateArgs[] = {
    "orbit_ids", "object_ids", "epochs", "elements", "covariances", "has_covariance", "representations", "frames",
    "origins", "times_mjd_tdb", "force_model", "uncertainty_method", "a1s", "a2s", "a3s", "phot_h", "phot_slope1",
    "phot_system", "phot_slope2", "num_threads", "epsilon", "thrust_arcs", "ng_alphas", "ng_r0s", "ng_ms", "ng_ns",
    "ng_ks", "non_grav_dts", "non_grav_dt_variances", "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance",
    "has_non_grav_cov", "non_grav_cov", "has_phot_cov", "phot_cov", "non_grav_cross", "wide_columns", "wide_state",
    "wide_pair_a", "wide_pair_b", "wide_pair_value", "gm_threshold", "gm_max_depth", "gm_components_per_split",
    "sigma_n_sigma", "sigma_samples_per_plane", "mc_n_samples", "mc_seed", "auto_threshold_first",
    "auto_threshold_mixture", "auto_threshold_ip_skip", "auto_gmm_max_depth", "auto_gmm_components_per_split",
    "propagation_config_dict", "with_tagged_covariance", "builtsystem"};
constexpr std::size_t kNumArgs = std::size(kPropagateArgs);
// Catches a name added or lost, but not two names exchanged; the order has to be checked by hand.
static_assert(kNumArgs == 58);

// Converts the arguments, builds orbits and configuration, runs the engine and returns the
// dictionary, or nullptr with an exception set. The steps are numbered because their order decides
// which error a caller sees when several arguments are wrong.
PyObject* _propagate_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[kNumArgs];
  if (!py::parse_args("_propagate", args, nargs, kwnames,
                      {kPropagateArgs[0],  kPropagateArgs[1],  kPropagateArgs[2],  kPropagateArgs[3],
                       kPropagateArgs[4],  kPropagateArgs[5],  kPropagateArgs[6],  kPropagateArgs[7],
                       kPropagateArgs[8],  kPropagateArgs[9],  kPropagateArgs[10], kPropagateArgs[11],
                       kPropagateArgs[12], kPropagateArgs[13], kPropagateArgs[14], kPropagateArgs[15],
                       kPropagateArgs[16], kPropagateArgs[17], kPropagateArgs[18], kPropagateArgs[19],
                       kPropagateArgs[20], kPropagateArgs[21], kPropagateArgs[22], kPropagateArgs[23],
                       kPropagateArgs[24], kPropagateArgs[25], kPropagateArgs[26], kPropagateArgs[27],
                       kPropagateArgs[28], kPropagateArgs[29], kPropagateArgs[30], kPropagateArgs[31],
                       kPropagateArgs[32], kPropagateArgs[33], kPropagateArgs[34], kPropagateArgs[35],
                       kPropagateArgs[36], kPropagateArgs[37], kPropagateArgs[38], kPropagateArgs[39],
                       kPropagateArgs[40], kPropagateArgs[41], kPropagateArgs[42], kPropagateArgs[43],
                       kPropagateArgs[44], kPropagateArgs[45], kPropagateArgs[46], kPropagateArgs[47],
                       kPropagateArgs[48], kPropagateArgs[49], kPropagateArgs[50], kPropagateArgs[51],
                       kPropagateArgs[52], kPropagateArgs[53], kPropagateArgs[54], kPropagateArgs[55],
                       kPropagateArgs[56], kPropagateArgs[57]},
                      18, a))
    return nullptr;
  using py::Dtype;
  // 1. Conversions, in parameter order.
  std::vector<std::string> orbit_ids, object_ids;
  OrbitColumns cols;
  // photometry is optional in OrbitColumns, so it is created here before anything is read into it.
  // phot refers to the object inside cols and would dangle if photometry were emplaced again or
  // reset.
  auto& phot = cols.photometry.emplace();
  py::F64Array times;
  int32_t force_model = 0, method_code = 0;
  if (!read_text_column("orbit_ids", a[0], orbit_ids) || !read_text_column("object_ids", a[1], object_ids) ||
      !read_state_columns(a + 2, cols) ||
      !times.acquire("times_mjd_tdb", a[9], 1) || !arg_i32("force_model", a[10], force_model) ||
      !arg_i32("uncertainty_method", a[11], method_code) || !cols.a1s.acquire("a1s", a[12], 1) ||
      !cols.a2s.acquire("a2s", a[13], 1) || !cols.a3s.acquire("a3s", a[14], 1) ||
      !phot.h.acquire("phot_h", a[15], 1) || !phot.slope1.acquire("phot_slope1", a[16], 1) ||
      !read_code_column("phot_system", a[17], CodeKind::phot_system, phot.system) ||
      !acquire_optional(phot.slope2, "phot_slope2", a[18], 1))
    return nullptr;
  std::optional<uint64_t> num_threads;
  std::optional<double> epsilon;
  if (!extract_num_threads(a[19], num_threads)) return nullptr;
  if (given(a[20])) {
    double v;
    if (!arg_f64("epsilon", a[20], v)) return nullptr;
    epsilon = v;
  }
  PyObject* thrust_arcs = a[21];
  std::optional<std::vector<std::optional<py::Ref>>> thrust_objects;  // kind check only; read after the context
  if (!extract_thrust_arcs(thrust_arcs, thrust_objects)) return nullptr;
  // Each helper gets a pointer to its first argument and reads on from there: the
  // non-gravitational columns start at 22, has_phot_cov and phot_cov are 35 and 36, the wide
  // columns start at 37 and the method knobs at 43, ending before the configuration dictionary at
  // 55.
  if (!read_non_grav_columns(a + 22, cols) ||
      !acquire_optional(phot.has_cov, "has_phot_cov", a[35], 1, Dtype::boolean) ||
      !acquire_optional(phot.cov, "phot_cov", a[36], 3) || !read_wide_columns(a + 37, cols.wide))
    return nullptr;
  MethodKnobs knobs;
  knobs.code = method_code;
  if (!read_method_knobs(a + 43, knobs)) return nullptr;
  PyObject* config_dict = given(a[55]) ? a[55] : nullptr;
  if (config_dict != nullptr && !PyDict_Check(config_dict)) {
    py::raise_type_error_for_arg("propagation_config_dict",
                                 "'" + type_name(config_dict) + "' object is not a dict");
    return nullptr;
  }
  // Compared with nullptr rather than tested with given(), so whatever the caller passed goes
  // through the type check of arg_bool.
  bool with_tagged = false;
  if (a[56] != nullptr && !arg_bool("with_tagged_covariance", a[56], with_tagged)) return nullptr;
  // Stays null when no built system is passed. The engine call receives it either way, and it also
  // selects how an engine error is translated below.
  KorvanisBuiltSystem* handle = nullptr;
  if (given(a[57]) && !builtsystem_arg("builtsystem", a[57], handle)) return nullptr;

  // 2. The context.
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  // 4-6. Thrust objects, the per-orbit lists and the orbits.
  if (!read_thrust_arcs(thrust_arcs, cols.count(), cols.thrust)) return nullptr;
  // The id lists were read separately from the orbit columns, so their lengths are checked against
  // the orbit count here. Later code indexes them by orbit number.
  auto orbits = py_orbits_from_columns(cols);
  if (!orbits || !per_orbit_length("orbit_ids", orbit_ids.size(), cols.count()) ||
      !per_orbit_length("object_ids", object_ids.size(), cols.count()))
    return nullptr;
  // 7. The tier.
  if (force_model < 0 || force_model > 2) {
    PyErr_Format(PyExc_RuntimeError, "unknown or unsupported force model tier: %d", static_cast<int>(force_model));
    return nullptr;
  }
  // 8-9. The method and the configuration; the arguments' method wins over the dictionary's.
  auto method = uncertainty_method_from_args(knobs);
  if (!method) return nullptr;
  // Filled in layers: the defaults of the struct, then the separate arguments, then the
  // dictionary. Force model and method are exceptions, as they must agree in both places.
  PropagationConfig config;
  config.force_model = force_model;
  config.uncertainty_method = *method;
  config.num_threads = num_threads.value_or(0);
  if (epsilon) {
    if (!non_negative("epsilon", *epsilon)) return nullptr;
    // Zero passes non_negative but is not stored, which leaves the struct's default in place.
    if (*epsilon > 0.0) config.advanced.epsilon = *epsilon;
  }
  // Runs after the arguments were stored, so a dictionary value replaces them where there is no
  // agreement check: num_threads=4 as an argument with "num_threads": 8 in the dictionary gives 8.
  if (config_dict != nullptr &&
      !propagation_settings_agreeing(config, {config_dict, "propagation_config_dict"}, force_model, method_code,
                                     std::nullopt))
    return nullptr;
  // Both fields have to be restored: the agreement check overwrites them with marker values, which
  // remain if the dictionary names neither. If it does name the method, it has put in a preset
  // without the caller's knobs, such as the sample count or seed.
  config.force_model = force_model;
  config.uncertainty_method = *method;
  // 10. The target epochs, as given.
  std::vector<double> targets = times.values();

  // 11. The engine call.
  const std::size_t n_epochs = targets.size();
  // A placeholder error, needed because result must be declared outside the block that releases
  // the lock and be assigned inside it.
  Result<PropagateResult> result = std::unexpected(Error{});
  {
    // The lock is released for the lifetime of this object and taken back at the closing brace. No
    // Python object may be touched inside the block, and building exceptions has to wait until
    // after it.
    py::ReleaseGil unlocked;
    result = propagate_orbits(context, handle, *orbits, targets, config);
  }
  if (!result) return handle != nullptr ? od_error_to_py_err(result.error()) : to_py_err(result.error());
  if (!no_start_inside_a_body(result->events, orbit_ids)) return nullptr;
  // 12. The result dictionary; the engine result is freed when `result` goes.
  const uint8_t tag = config.uncertainty_method.c.tag;
  const bool sampling = tag == KORVANIS_UNCERTAINTY_SIGMA_POINT || tag == KORVANIS_UNCERTAINTY_MONTE_CARLO ||
                        tag == KORVANIS_UNCERTAINTY_AUTO;
  return result_dict(*result, orbit_ids, object_ids, n_epochs, with_tagged, sampling);
}

}  // namespace

KORVANIS_FAST(_propagate)

// ---- configuration dictionary ----

// Each lookup names its key in a TypeError of the value's type.
bool dict_get_opt_f64(const py::Settings& dict, const char* key, std::optional<double>& out) {
  // The dict_get_opt_ functions share one contract: false means the lookup or conversion failed,
  // true with an empty out means that no value was given. out is cleared first, so a reused
  // variable cannot carry over the value of an earlier key.
  out.reset();
  PyObject* v = nullptr;
  if (!py::get_item(dict.dict, key, v)) return false;
  // For numbers None counts as not given. The string and section lookups below make no such
  // exception: there None fails the type check like any other wrong type.
  if (v == nullptr || v == Py_None) return true;
  const double x = PyFloat_AsDouble(v);
  // -1.0 can be a real value as well as the error return, so the pending exception decides. A type
  // error is then extended with the name of the key.
  if (x == -1.0 && PyErr_Occurred()) return py::name_key_type_error(dict, key), false;
  out = x;
  return true;
}

bool dict_get_opt_u64(const py::Settings& dict, const char* key, std::optional<uint64_t>& out) {
  out.reset();
  PyObject* v = nullptr;
  if (!py::get_item(dict.dict, key, v)) return false;
  if (v == nullptr || v == Py_None) return true;
  uint64_t x = 0;
  // The conversion error says nothing about where the value came from, so the full key path is put
  // in front of it.
  if (!py::index_to_u64(v, x)) return py::prefix_conversion_error(dict.key_path(key) + ": "), false;
  out = x;
  return true;
}

bool dict_get_opt_bool(const py::Settings& dict, const char* key, std::optional<bool>& out) {
  out.reset();
  PyObject* v = nullptr;
  if (!py::get_item(dict.dict, key, v)) return false;
  if (v == nullptr) return true;
  if (!is_bool(v)) return cannot_convert(v, "bool"), py::name_key_type_error(dict, key), false;
  const int t = PyObject_IsTrue(v);
  if (t < 0) return false;
  out = t != 0;
  return true;
}

bool dict_get_opt_str(const py::Settings& dict, const char* key, std::optional<std::string>& out) {
  out.reset();
  PyObject* v = nullptr;
  if (!py::get_item(dict.dict, key, v)) return false;
  if (v == nullptr) return true;
  if (!PyUnicode_Check(v)) return cannot_convert(v, "str"), py::name_key_type_error(dict, key), false;
  std::string s;
  if (!py::unicode_to_utf8(v, s)) return false;
  out = std::move(s);
  return true;
}

bool dict_get_opt_dict(const py::Settings& dict, const char* key, std::initializer_list<const char*> known, Ref& out) {
  out = Ref();
  PyObject* v = nullptr;
  if (!py::get_item(dict.dict, key, v)) return false;
  if (v == nullptr) return true;
  if (!PyDict_Check(v)) return py::settings_dict_expected(dict.key_path(key), v, known);
  // The value found is only borrowed from the outer dictionary, so a reference of its own is
  // taken. The section then stays alive while its entries are read, even if converting one runs
  // Python code that changes the outer dictionary.
  out = Ref(Py_NewRef(v));
  return true;
}

// Reads the index out of an id made of "orbit_" and decimal digits. "orbit_12" gives 12 and
// "orbit_+7" gives 7; "orbit_", "orbit_+", "orbit_-1" and "orbit_1a" give nothing. Callers must
// still compare the index with their own list.
std::optional<uint64_t> orbit_index_from_id(std::string_view id) {
  constexpr std::string_view kPrefix = "orbit_";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  if (!id.empty() && id[0] == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a digit 5 is accepted and gives the largest 64-bit value, while a digit
    // 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// The read_ helpers write to the field only when the key holds a value. That is what lets the
// dictionary act as an overlay: defaults and values already set from arguments survive a key that
// is left out.
bool read_bool(const py::Settings& d, const char* key, bool& field) {
  std::optional<bool> v;
  if (!dict_get_opt_bool(d, key, v)) return false;
  if (v) field = *v;
  return true;
}

// checked_name does two jobs: when given, it turns on the check against negative and NaN values,
// and it is the name shown in that error. Without it a float is stored as it comes.
bool read_f64(const py::Settings& d, const char* key, double& field, const char* checked_name = nullptr) {
  std::optional<double> v;
  if (!dict_get_opt_f64(d, key, v)) return false;
  if (!v) return true;
  if (checked_name != nullptr && !non_negative(checked_name, *v)) return false;
  field = *v;
  return true;
}

bool read_opt_f64(const py::Settings& d, const char* key, std::optional<double>& field) {
  std::optional<double> v;
  if (!dict_get_opt_f64(d, key, v)) return false;
  if (v) field = v;
  return true;
}

bool read_u64(const py::Settings& d, const char* key, uint64_t& field) {
  std::optional<uint64_t> v;
  if (!dict_get_opt_u64(d, key, v)) return false;
  if (v) field = *v;
  return true;
}

bool read_bodies(const py::Settings& d, const char* key,
                 std::optional<std::vector<Body>> (*map)(const std::vector<int32_t>&), std::vector<Body>& field) {
  PyObject* v = nullptr;
  if (!py::get_item(d.dict, key, v)) return false;
  if (v == nullptr) return true;
  // The list is built aside and then replaces the field as a whole; it is not merged with the
  // bodies already there. The two callers differ only in the map function that turns ids into
  // bodies.
  std::vector<Body> bodies;
  if (!naif_list(v, map, bodies)) return py::name_key_type_error(d, key), false;
  field = std::move(bodies);
  return true;
}

std::optional<UncertaintyMethodConfig> preset_method(const std::string& name) {
  // Knobs keep their defaults here apart from the code, since the dictionary gives a method by
  // name alone. The position in kNames is the code, so "sigma_point" gives 2. The comparison is
  // exact, and the caller has to lower the name first.
  MethodKnobs k;
  static constexpr const char* kNames[] = {"first_order", "second_order", "sigma_point",
                                           "monte_carlo", "auto",         "gaussian_mixture"};
  for (int32_t code = 0; code < 6; ++code)
    if (name == kNames[code]) {
      k.code = code;
      // Monte Carlo gets a fixed seed, because none is read from the dictionary in this path.
      if (code == 3) k.seed = 42;
      return uncertainty_method_from_args(k);
    }
  PyErr_Format(PyExc_ValueError, "unknown uncertainty_method: %s", name.c_str());
  return std::nullopt;
}

}  // namespace

// The keys of the propagation settings and of their sections.
constexpr std::initializer_list<const char*> kEventKeys = {
    "close_approaches", "impacts", "atmospheric", "possible_impacts", "shadow_events", "body_filter_naif",
    "dense_output", "dense_output_cadence_days"};
// Each section's key list has to match the reads in propagation_config_from_dict. A key that is
// read but not listed would be refused as unknown, and one listed but not read would be accepted
// without any effect.
constexpr std::initializer_list<const char*> kDiagnosticKeys = {
    "sensitivity", "nonlinearity", "lyapunov", "keyholes", "bifurcations", "sample_stride", "sensitivity_threshold",
    "lyapunov_threshold", "nonlinearity_threshold"};
constexpr std::initializer_list<const char*> kSwitchingKeys = {"enabled", "hysteresis"};
constexpr std::initializer_list<const char*> kAdvancedKeys = {
    "integrator", "epsilon", "dt_initial", "dt_min", "encounter_timescale_divisor", "max_steps", "max_dense_steps",
    "cache_integrator_steps", "origin_switching"};

// Applies the dictionary and refuses it where it contradicts the arguments. Tier, method and a
// fixed frame are first set to marks, so that afterwards "not mentioned" differs from "mentioned
// with the same value": with force_model 2, a dictionary saying "basic" gives 1 and is refused,
// while a silent one leaves -1 and passes. On success tier and method may still hold marks, so the
// caller must set both again; the fixed frame is put back here.
bool propagation_settings_agreeing(PropagationConfig& config, const py::Settings& dict, int32_t force_model,
                                   int32_t method_code, std::optional<int32_t> fixed_frame) {
  // Marks that no code takes: what the dict leaves out stays marked.
  constexpr int32_t kUnset = -1;
  // The tag is a uint8_t, so it cannot hold -1 and needs a mark of its own, one outside the six
  // method codes.
  constexpr uint8_t kUnsetTag = 255;
  config.force_model = kUnset;
  config.uncertainty_method.c.tag = kUnsetTag;
  // Without a fixed frame there is nothing to agree with, so the frame keeps its present value
  // unless the dictionary sets one.
  if (fixed_frame) config.frame = kUnset;
  if (!propagation_config_from_dict(config, dict)) return false;
  auto refuse = [&](const char* key, const std::string& given, const std::string& argument) {
    return py::value_error(dict.key_path(key) + " is " + given + " but " + argument +
                           "; give it once, or the same in both places");
  };
  // Indexed by tier code. The lookup below happens only when the mark is gone, which means the
  // parser has stored 0, 1 or 2. The order must match the codes that propagation_config_from_dict
  // assigns.
  static constexpr const char* kTiers[] = {"approximate", "basic", "standard"};
  static constexpr const char* kMethods[] = {"first_order", "second_order", "sigma_point",
                                             "monte_carlo", "auto",         "gaussian_mixture"};
  if (config.force_model != kUnset && config.force_model != force_model)
    return refuse("force_model", std::string("'") + kTiers[config.force_model] + "' (" +
                                     std::to_string(config.force_model) + ")",
                  "the force_model argument is " + std::to_string(force_model));
  const uint8_t tag = config.uncertainty_method.c.tag;
  // Only the kind of method is compared, not its settings, so naming "monte_carlo" in the
  // dictionary agrees with a Monte Carlo argument of any sample count. This relies on the engine
  // tags being numbered like the method codes.
  if (tag != kUnsetTag && tag != method_code)
    return refuse("uncertainty_method", std::string("'") + kMethods[tag] + "' (" + std::to_string(tag) + ")",
                  "the uncertainty_method argument is " + std::to_string(method_code));
  if (fixed_frame && config.frame != kUnset && config.frame != *fixed_frame)
    return refuse("frame", std::to_string(config.frame),
                  "this call propagates in frame " + std::to_string(*fixed_frame) + " (EclipticJ2000)");
  if (fixed_frame) config.frame = *fixed_frame;
  return true;
}

// Lays the dictionary over p: keys left out change nothing, and sections are read through their
// own Settings so that errors carry the full key path. Fields are written as they are read, so
// after a failure p may be half updated and must not be used.
bool propagation_config_from_dict(PropagationConfig& p, const py::Settings& d) {
  std::optional<std::string> s;
  if (!dict_get_opt_str(d, "force_model", s)) return false;
  if (s) {
    // Names are compared in lower case, so "Standard" selects tier 2. An unknown name is reported
    // in its lowered form.
    const std::string v = ascii_lower(*s);
    if (v == "approximate") p.force_model = 0;
    else if (v == "basic") p.force_model = 1;
    else if (v == "standard") p.force_model = 2;
    else return PyErr_Format(PyExc_ValueError, "unknown force_model: %s", v.c_str()), false;
  }
  if (!read_bodies(d, "excluded_perturbers_naif", py_excluded_perturbers, p.excluded_perturbers)) return false;
  if (!dict_get_opt_str(d, "uncertainty_method", s)) return false;
  if (s) {
    auto m = preset_method(ascii_lower(*s));
    if (!m) return false;
    // Replaces the whole method, including any knobs p already held, with the preset for that
    // name.
    p.uncertainty_method = *m;
  }
  if (!read_bool(d, "compute_stm", p.compute_stm)) return false;
  if (!dict_get_opt_str(d, "frame", s)) return false;
  if (s) {
    const std::string v = ascii_lower(*s);
    const auto frame = frame_code_from_name(v);
    if (!frame) return PyErr_Format(PyExc_ValueError, "unknown frame: %s", v.c_str()), false;
    p.frame = *frame;
  }
  // Settings holds a plain pointer to the section, so this Ref must outlive e. The diagnostics,
  // advanced and origin_switching sections follow the same pattern.
  Ref events;
  if (!dict_get_opt_dict(d, "events", kEventKeys, events)) return false;
  if (events) {
    const py::Settings e{events.get(), d.key_path("events")};
    auto& ev = p.events;
    if (!read_bool(e, "close_approaches", ev.close_approaches) || !read_bool(e, "impacts", ev.impacts) ||
        !read_bool(e, "atmospheric", ev.atmospheric) || !read_bool(e, "possible_impacts", ev.possible_impacts) ||
        !read_bool(e, "shadow_events", ev.shadow_events) ||
        !read_bodies(e, "body_filter_naif", py_body_filter_from_config, ev.body_filter) ||
        !read_bool(e, "dense_output", ev.dense_output) ||
        !read_f64(e, "dense_output_cadence_days", ev.dense_output_cadence_days, "events.dense_output_cadence_days") ||
        !py::refuse_unknown_keys(e, kEventKeys))
      return false;
  }
  Ref diagnostics;
  if (!dict_get_opt_dict(d, "diagnostics", kDiagnosticKeys, diagnostics)) return false;
  if (diagnostics) {
    const py::Settings g{diagnostics.get(), d.key_path("diagnostics")};
    auto& dg = p.diagnostics;
    if (!read_bool(g, "sensitivity", dg.sensitivity) || !read_bool(g, "nonlinearity", dg.nonlinearity) ||
        !read_bool(g, "lyapunov", dg.lyapunov) || !read_bool(g, "keyholes", dg.keyholes) ||
        !read_bool(g, "bifurcations", dg.bifurcations) || !read_u64(g, "sample_stride", dg.sample_stride) ||
        !read_opt_f64(g, "sensitivity_threshold", dg.sensitivity_threshold) ||
        !read_opt_f64(g, "lyapunov_threshold", dg.lyapunov_threshold) ||
        !read_opt_f64(g, "nonlinearity_threshold", dg.nonlinearity_threshold) ||
        !py::refuse_unknown_keys(g, kDiagnosticKeys))
      return false;
  }
  if (!read_u64(d, "num_threads", p.num_threads)) return false;
  Ref advanced;
  if (!dict_get_opt_dict(d, "advanced", kAdvancedKeys, advanced)) return false;
  if (advanced) {
    const py::Settings v{advanced.get(), d.key_path("advanced")};
    auto& ad = p.advanced;
    PyObject* integrator = nullptr;
    if (!dict_get_opt_str(v, "integrator", s)) return false;
    // The typed lookup above has already proved that the value is a str. The Python object itself
    // is fetched again because lower() is called on it below.
    if (s && !py::get_item(v.dict, "integrator", integrator)) return false;
    if (s) {
      // Uses Python's own lower() instead of ascii_lower, so letters outside ASCII are lowered as
      // well. "GR15" and "gr15" both select the default integrator, and an unknown name is quoted
      // in the error as Python lowered it.
      Ref lower(PyObject_CallMethod(integrator, "lower", nullptr));
      std::string text;
      if (!lower || !py::unicode_to_utf8(lower.get(), text)) return false;
      if (text == "gr15") ad.dop853 = false;
      else if (text == "dop853") ad.dop853 = true;
      else {
        const std::string msg = "advanced.integrator = " + debug_quoted(text) +
                                "; valid choices are \"GR15\" (default) and \"DOP853\". IAS15 is not built into the "
                                "korvanis distribution.";
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return false;
      }
    }
    // The check names are written out in full because non_negative sees only the number and cannot
    // work out the key path. An epsilon given here replaces the one set from the separate
    // argument.
    if (!read_f64(v, "epsilon", ad.epsilon, "advanced.epsilon") || !read_opt_f64(v, "dt_initial", ad.dt_initial) ||
        !read_opt_f64(v, "dt_min", ad.dt_min) ||
        !read_f64(v, "encounter_timescale_divisor", ad.encounter_timescale_divisor) ||
        !read_u64(v, "max_steps", ad.max_steps) || !read_u64(v, "max_dense_steps", ad.max_dense_steps) ||
        !read_bool(v, "cache_integrator_steps", ad.cache_integrator_steps))
      return false;
    Ref switching;
    if (!dict_get_opt_dict(v, "origin_switching", kSwitchingKeys, switching)) return false;
    if (switching) {
      // The path is built from that of the advanced section, so errors name the key through both
      // levels.
      const py::Settings o{switching.get(), v.key_path("origin_switching")};
      if (!read_bool(o, "enabled", ad.origin_switching) ||
          !read_f64(o, "hysteresis", ad.hysteresis, "advanced.origin_switching.hysteresis") ||
          !py::refuse_unknown_keys(o, kSwitchingKeys))
        return false;
    }
    // Done after the nested section has been read, so a wrong value inside origin_switching is
    // reported before an unknown key beside it.
    if (!py::refuse_unknown_keys(v, kAdvancedKeys))
      return false;
  }
  if (!dict_get_opt_str(d, "ephemeris_overlap_policy", s)) return false;
  if (s) {
    const std::string v = ascii_lower(*s);
    // The two policies are stored as one flag, so a third choice would need a different field as
    // well as another branch here.
    if (v == "substitute_spk") p.exclude_and_integrate = false;
    else if (v == "exclude_and_integrate") p.exclude_and_integrate = true;
    else {
      const std::string msg = "unknown ephemeris_overlap_policy: " + debug_quoted(v) +
                              "; valid choices are \"substitute_spk\" and \"exclude_and_integrate\"";
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return false;
    }
  }
  // Comes last, so a bad value under a known key is reported before a misspelled key. A dictionary
  // with an unknown key still fails, although p has by then taken on all its known values.
  return py::refuse_unknown_keys(d, kPropagationConfigKeys);
}

}  // namespace korvanis
