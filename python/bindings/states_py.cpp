// _get_states, _get_observers and _transform_coordinates: arguments are read
// and copied with the interpreter lock held, the wrapper call runs without it,
// and the columns are handed to NumPy without a further copy.
#include <array>
#include <optional>
#include <vector>

#include "bindings.h"
#include "engine/bodies.h"
#include "orbit_columns.h"
#include "orbit_dict.h"
#include "engine/queries.h"

namespace korvanis {

using py::Ref;

namespace {

using py::set_item;

// The body of a NAIF id as inputs accept it; ValueError naming the argument
// (`what`: "origin", "target_naif_id", ...) otherwise.
std::optional<Body> origin_from_naif_id(int32_t id, const char* what) {
  // On an unknown id the Python error is already set when the empty optional comes back, so a
  // caller just returns null and must not raise again.
  auto b = Body::from_naif_id(id);
  if (!b) PyErr_Format(PyExc_ValueError, "unknown NAIF id for %s: %d", what, static_cast<int>(id));
  return b;
}

// One unsigned comparison covers both ends of the range: 0, 1 and 2 pass, 3 fails, and -1 turns
// into 4294967295 and fails too. The error is raised here, so callers only return null.
bool frame_in_range(int32_t frame) {
  if (static_cast<uint32_t>(frame) < 3) return true;
  to_py_err(Error::own("unknown frame code: " + std::to_string(frame)));
  return false;
}

// The state columns shared by the two queries.
struct StateColumns {
  // Parallel columns of one length: index i in each of the seven vectors belongs to the same
  // state.
  std::vector<double> epoch, x, y, z, vx, vy, vz;
  // The columns get their full length up front because set() writes by index and never appends; i
  // must stay below n.
  explicit StateColumns(std::size_t n) : epoch(n), x(n), y(n), z(n), vx(n), vy(n), vz(n) {}
  // The state array holds position in s[0] to s[2] and velocity in s[3] to s[5].
  void set(std::size_t i, double e, const std::array<double, 6>& s) {
    epoch[i] = e;
    x[i] = s[0], y[i] = s[1], z[i] = s[2], vx[i] = s[3], vy[i] = s[4], vz[i] = s[5];
  }
  // Moves the vectors out, so call it once, after the last set(). The && chain fixes the order in
  // which keys enter the dict and stops at the first failure; the dict may then be partly filled,
  // and the caller has to drop it.
  bool store(PyObject* dict) {
    return set_item(dict, "epoch", py::f64_array(std::move(epoch))) && set_item(dict, "x", py::f64_array(std::move(x))) &&
           set_item(dict, "y", py::f64_array(std::move(y))) && set_item(dict, "z", py::f64_array(std::move(z))) &&
           set_item(dict, "vx", py::f64_array(std::move(vx))) && set_item(dict, "vy", py::f64_array(std::move(vy))) &&
           set_item(dict, "vz", py::f64_array(std::move(vz)));
  }
};

PyObject* _get_states_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!py::parse_args("_get_states", args, nargs, kwnames, {"target_naif_id", "center_naif_id", "epochs_mjd_tdb", "frame"},
                      4, a))
    return nullptr;
  int32_t target_id = 0, center_id = 0, frame = 0;
  py::F64Array epochs_arr;
  // The checks run left to right and stop at the first argument that fails, so one error is
  // reported even if several arguments are bad.
  if (!arg_i32("target_naif_id", a[0], target_id) || !arg_i32("center_naif_id", a[1], center_id) ||
      !epochs_arr.acquire("epochs_mjd_tdb", a[2], 1) || !arg_i32("frame", a[3], frame))
    return nullptr;
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  // The epochs go into a vector of our own while the lock is held, so the unlocked call below
  // reads no NumPy memory.
  const std::vector<Epoch> epochs = py_tdb_epochs_from_array(epochs_arr);
  auto target = origin_from_naif_id(target_id, "target_naif_id");
  if (!target) return nullptr;
  auto center = origin_from_naif_id(center_id, "center_naif_id");
  if (!center) return nullptr;
  if (!frame_in_range(frame)) return nullptr;
  // Declared outside the block so that it outlives it. The placeholder error is overwritten by the
  // call and is never reported.
  Result<std::vector<BodyState>> states = std::unexpected(Error{});
  {
    // No Python API may be used while this object lives. The closing brace takes the lock back,
    // which must happen before to_py_err or any dict work.
    py::ReleaseGil unlocked;
    states = get_states(context, *target, *center, epochs, frame);
  }
  if (!states) return to_py_err(states.error());
  // The row count comes from the returned states rather than from the input epochs, so the columns
  // always fit what the loop reads.
  const std::size_t n = states->size();
  StateColumns cols(n);
  std::vector<int32_t> frames(n), origins(n);
  for (std::size_t i = 0; i < n; ++i) {
    const BodyState& s = (*states)[i];
    cols.set(i, s.epoch_mjd_tdb, s.state);
    frames[i] = s.frame;
    origins[i] = s.origin.naif_id();
  }
  // The Ref owns the dict: an early return frees it with whatever it holds, and release() passes
  // ownership to the caller on success.
  Ref dict(PyDict_New());
  if (!dict || !cols.store(dict.get()) || !set_item(dict.get(), "frame", py::i32_array(std::move(frames))) ||
      !set_item(dict.get(), "origin", py::i32_array(std::move(origins))))
    return nullptr;
  return dict.release();
}

PyObject* _get_observers_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!py::parse_args("_get_observers", args, nargs, kwnames, {"obs_codes", "epochs_mjd_tdb", "frame", "origin"}, 4, a))
    return nullptr;
  std::vector<std::string> codes;
  py::F64Array epochs_arr;
  int32_t frame = 0, origin_id = 0;
  if (!arg_str_list("obs_codes", a[0], codes) || !epochs_arr.acquire("epochs_mjd_tdb", a[1], 1) ||
      !arg_i32("frame", a[2], frame) || !arg_i32("origin", a[3], origin_id))
    return nullptr;
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  // As in _get_states, the input is copied before the lock is released; the codes are already C++
  // strings by now.
  const std::vector<Epoch> epochs = py_tdb_epochs_from_array(epochs_arr);
  if (!frame_in_range(frame)) return nullptr;
  auto origin = origin_from_naif_id(origin_id, "origin");
  if (!origin) return nullptr;
  Result<std::vector<ObserverState>> states = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    states = get_observers(context, codes, epochs, frame, *origin);
  }
  if (!states) return to_py_err(states.error());
  const std::size_t n = states->size();
  std::vector<std::string> names(n);
  StateColumns cols(n);
  std::vector<int32_t> nights(n), frames(n), origins(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Not const, because the observatory code is moved out of the result instead of copied.
    ObserverState& s = (*states)[i];
    names[i] = std::move(s.obs_code);
    cols.set(i, s.epoch, s.state);
    // A state without an observing night is written as -1, since an int32 column has no null.
    nights[i] = s.observing_night.value_or(-1);
    frames[i] = s.frame;
    origins[i] = s.origin.naif_id();
  }
  Ref dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "obs_code", str_list(names)) || !cols.store(dict.get()) ||
      !set_item(dict.get(), "observing_night", py::i32_array(std::move(nights))) ||
      !set_item(dict.get(), "frame", py::i32_array(std::move(frames))) ||
      !set_item(dict.get(), "origin", py::i32_array(std::move(origins))))
    return nullptr;
  return dict.release();
}

PyObject* _transform_coordinates_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[10];
  if (!py::parse_args("_transform_coordinates", args, nargs, kwnames,
                      {"epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins",
                       "target_rep", "target_frame", "target_origin"},
                      10, a))
    return nullptr;
  // The rows as _propagate and the orbit readers take and give them.
  OrbitColumns cols;
  int32_t target_rep = 0, target_frame = 0, target_origin = 0;
  // read_state_columns takes the table columns from the front of the argument array; the three
  // targets sit after them at indexes 7 to 9.
  if (!read_state_columns(a, cols) || !arg_i32("target_rep", a[7], target_rep) ||
      !arg_i32("target_frame", a[8], target_frame) || !arg_i32("target_origin", a[9], target_origin))
    return nullptr;
  KorvanisContext* context = context_or_raise();
  if (context == nullptr) return nullptr;
  // The epochs column sets the row count that the loop and the size check on the output rely on.
  const Py_ssize_t n = cols.epochs.shape(0);
  // Representation codes run from 0 to 3, one more than frame codes; the unsigned cast also
  // rejects negative values.
  if (static_cast<uint32_t>(target_rep) > 3)
    return to_py_err(Error::own("unknown representation code: " + std::to_string(target_rep)));
  if (static_cast<uint32_t>(target_frame) > 2)
    return to_py_err(Error::own("unknown frame code: " + std::to_string(target_frame)));
  auto target = origin_from_naif_id(target_origin, "target_origin");
  if (!target) return nullptr;
  // Every column must hold the table's rows before anything is read.
  if (!check_state_shapes(cols)) return nullptr;
  std::vector<CoordinateRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    CoordinateRow row;
    for (Py_ssize_t j = 0; j < 6; ++j) row.elements[static_cast<std::size_t>(j)] = cols.elements.at(i, j);
    // Where the flag is 0 the covariance stays empty and the numbers in that row's 6 by 6 block
    // are ignored.
    if (cols.has_covariance[k] != 0) {
      auto& m = row.covariance.emplace();
      // The matrix is flattened row by row: r = 2, c = 3 lands at index 15.
      for (Py_ssize_t r = 0; r < 6; ++r)
        for (Py_ssize_t c = 0; c < 6; ++c)
          m[static_cast<std::size_t>(6 * r + c)] = cols.covariances.get<double>({i, r, c});
    }
    row.epoch_mjd_tdb = cols.epochs.at(i);
    row.representation = cols.representations[k];
    // One bad row fails the whole call, before the engine has been given anything.
    if (static_cast<uint32_t>(row.representation) > 3)
      return to_py_err(Error::own("unknown representation code: " + std::to_string(row.representation)));
    row.frame = cols.frames[k];
    if (static_cast<uint32_t>(row.frame) > 2)
      return to_py_err(Error::own("unknown frame code: " + std::to_string(row.frame)));
    auto origin = origin_from_naif_id(cols.origins.get<int32_t>({i}), "origin");
    if (!origin) return nullptr;
    row.origin = *origin;
    rows.push_back(std::move(row));
  }
  Result<std::vector<CoordinateRow>> out = std::unexpected(Error{});
  {
    py::ReleaseGil unlocked;
    out = transform_states(context, rows, target_rep, target_frame, *target);
  }
  if (!out) return to_py_err(out.error());
  const std::size_t m = static_cast<std::size_t>(n);
  // Output rows are matched to input rows by position alone, so a different count is an error. The
  // check also keeps the loop below within the vectors, which are sized from m.
  if (out->size() != m)
    return to_py_err(Error::own("batch transform returned " + std::to_string(out->size()) + " state(s) for " +
                                std::to_string(m) +
                                " input(s) \u2014 the row correspondence the caller's table depends on is broken"));
  // Flat buffers, reshaped when handed to NumPy: row 2 has its elements at 12 to 17 and its
  // covariance at 72 to 107.
  std::vector<double> ep(m), el(m * 6), cov(m * 36, 0.0);
  std::vector<uint8_t> has(m, 0);
  std::vector<int32_t> rep_out(m), frame_out(m), origin_out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const CoordinateRow& r = (*out)[i];
    ep[i] = r.epoch_mjd_tdb;
    std::copy(r.elements.begin(), r.elements.end(), el.begin() + static_cast<std::ptrdiff_t>(6 * i));
    // A row without a covariance keeps its zeros and a flag of 0, so readers must check
    // has_covariance before using the block.
    if (r.covariance) {
      has[i] = 1;
      std::copy(r.covariance->begin(), r.covariance->end(), cov.begin() + static_cast<std::ptrdiff_t>(36 * i));
    }
    rep_out[i] = r.representation;
    frame_out[i] = r.frame;
    origin_out[i] = r.origin.naif_id();
  }
  const auto nn = static_cast<Py_ssize_t>(m);
  Ref dict(PyDict_New());
  // The keys repeat the names and order of the first seven parameters, so the result has the same
  // table layout as the input.
  if (!dict || !set_item(dict.get(), "epochs", py::f64_array(std::move(ep))) ||
      !set_item(dict.get(), "elements", py::f64_array(std::move(el), {nn, 6})) ||
      !set_item(dict.get(), "covariances", py::f64_array(std::move(cov), {nn, 6, 6})) ||
      !set_item(dict.get(), "has_covariance", py::bool_array(std::move(has))) ||
      !set_item(dict.get(), "representations", py::i32_array(std::move(rep_out))) ||
      !set_item(dict.get(), "frames", py::i32_array(std::move(frame_out))) ||
      !set_item(dict.get(), "origins", py::i32_array(std::move(origin_out))))
    return nullptr;
  return dict.release();
}

}  // namespace

KORVANIS_FAST(_get_states)
KORVANIS_FAST(_get_observers)
KORVANIS_FAST(_transform_coordinates)

}  // namespace korvanis
