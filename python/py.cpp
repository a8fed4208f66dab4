/*
 * Moves values between Python and C++ for the bindings: call arguments become pointers or strings,
 * NumPy arrays are read in place through the buffer protocol, and vectors go out as arrays without
 * copying. A failing function leaves a Python exception set and returns false or null, so callers
 * just pass the failure on. The NumPy entry points and the owner type are loaded on first use into
 * globals that are kept from then on. All of it needs the interpreter lock.
 */
#include "py.h"

#include <bit>
#include <cstring>
#include <new>

namespace korvanis::py {

// The explicit length keeps inner zero bytes. A str with lone surrogates cannot be encoded: that
// returns false with the exception set and `out` unchanged.
bool unicode_to_utf8(PyObject* str, std::string& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

void raise_type_error_for_arg(const char* name, const std::string& message) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message.c_str());
}

namespace {

// Used while composing an error message, so its own failure is cleared and replaced by a generic
// name.
std::string type_name(PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  std::string out;
  if (!name || !unicode_to_utf8(name.get(), out)) {
    PyErr_Clear();
    return "object";
  }
  return out;
}

// A keyword that cannot be encoded counts as no match, and parse_args then reports it as
// unexpected.
bool name_matches(PyObject* kw, const char* name) {
  std::string s;
  if (!unicode_to_utf8(kw, s)) {
    PyErr_Clear();
    return false;
  }
  return s == name;
}

}  // namespace

// `args` holds the positional values followed by the keyword values in `kwnames` order. With names
// {designations, cache_dir} and a call f(x, cache_dir=y), nargs is 1, out[0] is args[0] and out[1]
// is args[1 + 0].
bool parse_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
  const std::size_t n = names.size();
  // Null means "not given"; the duplicate and missing checks below rely on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Must precede the copy, which would otherwise write past `out`.
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", func, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GetItem(kwnames, k);
    std::size_t i = 0;
    for (const char* name : names) {
      if (name_matches(kw, name)) break;
      ++i;
    }
    if (i == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, kw);
      return false;
    }
    // Filled already by a positional value or by an earlier keyword.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, names.begin()[i]);
      return false;
    }
    out[i] = args[nargs + k];
  }
  // Required names come first in the list. An explicit None counts as given.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'", func, names.begin()[i]);
      return false;
    }
  }
  return true;
}

bool optional_str(const char* name, PyObject* obj, bool& present, std::string& out) {
  present = obj != nullptr && obj != Py_None;
  if (!present) return true;
  return required_str(name, obj, out);
}

bool required_str(const char* name, PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_type_error_for_arg(name, "'" + type_name(obj) + "' object cannot be converted to 'PyString'");
    return false;
  }
  return unicode_to_utf8(obj, out);
}

// ---- arrays in ----

namespace {

PyObject* g_ndarray = nullptr;    // numpy.ndarray
PyObject* g_frombuffer = nullptr;  // numpy.frombuffer
PyObject* g_owner_type = nullptr;

// The globals are set only after both lookups succeed, so testing one of them covers both.
bool load_numpy() {
  if (g_ndarray != nullptr) return true;
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) return false;
  Ref nd(PyObject_GetAttrString(np.get(), "ndarray"));
  Ref fb(PyObject_GetAttrString(np.get(), "frombuffer"));
  if (!nd || !fb) return false;
  g_ndarray = nd.release();
  g_frombuffer = fb.release();
  return true;
}

// A struct format naming a native-order IEEE double ('>d' on a little-endian machine is not one).
bool is_native_f64(const char* format) {
  if (format == nullptr) return false;
  std::string_view f(format);
  if (f == "d" || f == "@d" || f == "=d") return true;
  if constexpr (std::endian::native == std::endian::little) return f == "<d";
  else return f == ">d" || f == "!d";
}

}  // namespace

// Call once per object: view_ is filled without releasing an earlier view.
bool F64Array::acquire(const char* name, PyObject* obj, int ndim) {
  if (!load_numpy()) return false;
  const std::string expected = "PyArray<f64, Ix" + std::to_string(ndim) + ">";
  auto refuse = [&] {
    raise_type_error_for_arg(name, "'" + type_name(obj) + "' object cannot be converted to '" + expected + "'");
    return false;
  };
  // A negative result means the check itself raised; that exception is passed on, not replaced.
  const int is_array = PyObject_IsInstance(obj, g_ndarray);
  if (is_array < 0) return false;
  if (is_array == 0) return refuse();
  // Asking for strides admits sliced and transposed arrays, and not asking for write access admits
  // read-only ones.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return refuse();
  }
  // Set before the checks, so the destructor also releases a view that is refused.
  held_ = true;
  if (view_.ndim != ndim || view_.itemsize != 8 || !is_native_f64(view_.format)) return refuse();
  return true;
}

Py_ssize_t F64Array::size() const {
  Py_ssize_t n = 1;
  for (int d = 0; d < view_.ndim; ++d) n *= view_.shape[d];
  return n;
}

// Strides are in bytes and may be negative: with stride 16, i = 3 reads at byte 48. memcpy copes
// with unaligned data. The index is not checked.
double F64Array::at(Py_ssize_t i) const {
  double v;
  std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof v);
  return v;
}

double F64Array::at(Py_ssize_t i, Py_ssize_t j) const {
  double v;
  std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1], sizeof v);
  return v;
}

// ---- arrays out ----

namespace {

// Owns the vector behind an array made by f64_array; NumPy keeps it alive as the array's base.
struct Owner {
  PyObject_HEAD
  std::vector<double>* data;
  // Stored in the object because the exported view points at it.
  Py_ssize_t shape;
};

// The new reference in view->obj keeps the vector alive until the consumer releases the view.
int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<Owner*>(self);
  view->obj = Py_NewRef(self);
  view->buf = o->data->data();
  view->len = static_cast<Py_ssize_t>(o->data->size() * sizeof(double));
  view->readonly = 0;
  view->itemsize = sizeof(double);
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) ? &o->shape : nullptr;
  // For one contiguous dimension the stride equals the item size, so that field serves as the
  // array.
  view->strides = (flags & PyBUF_STRIDES) ? &view->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// `data` may still be null if f64_array failed midway; delete accepts that. Instances of a heap
// type own a reference to it, dropped last because the type is needed to find the free function.
void owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<Owner*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  delete o->data;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyType_Slot kOwnerSlots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(owner_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {0, nullptr},
};
PyType_Spec kOwnerSpec = {"_korvanis_rs.ArrayOwner", sizeof(Owner), 0, Py_TPFLAGS_DEFAULT, kOwnerSlots};

}  // namespace

bool init_array_owner() {
  if (g_owner_type != nullptr) return true;
  g_owner_type = PyType_FromSpec(&kOwnerSpec);
  return g_owner_type != nullptr;
}

PyObject* f64_array(std::vector<double>&& data, std::initializer_list<Py_ssize_t> shape) {
  if (!load_numpy() || !init_array_owner()) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(g_owner_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  // The allocator zero-fills, so `data` is null until set and an early return can destroy the
  // owner.
  Ref owner(alloc(tp, 0));
  if (!owner) return nullptr;
  auto* o = reinterpret_cast<Owner*>(owner.get());
  o->data = new (std::nothrow) std::vector<double>(std::move(data));
  if (o->data == nullptr) return PyErr_NoMemory();
  o->shape = static_cast<Py_ssize_t>(o->data->size());
  Ref dtype(PyUnicode_FromString("float64"));
  if (!dtype) return nullptr;
  // The array holds the owner through its buffer, so our reference may go at return.
  Ref flat(PyObject_CallFunctionObjArgs(g_frombuffer, owner.get(), dtype.get(), nullptr));
  if (!flat || shape.size() == 0) return flat.release();
  Ref dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return nullptr;
  Py_ssize_t k = 0;
  for (Py_ssize_t d : shape) {
    PyObject* v = PyLong_FromSsize_t(d);
    if (v == nullptr) return nullptr;
    // Steals `v`, so it is not released here.
    PyTuple_SetItem(dims.get(), k++, v);
  }
  // The product of the dimensions must equal the length: 12 values fit {2, 6}, while {5, 2} makes
  // NumPy raise and returns null.
  return PyObject_CallMethod(flat.get(), "reshape", "O", dims.get());
}

}  // namespace korvanis::py
