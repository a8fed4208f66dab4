/*
 * Converts between Python objects and C++ values: call arguments become borrowed pointers, then
 * strings, paths, 64-bit counts or typed array views, and C++ vectors go back out as NumPy arrays
 * without a copy of their elements. A refusal leaves a Python exception pending and returns false
 * or null, so callers can return at once. The prefix functions rewrite a pending exception so that
 * it names the argument or key at fault. NumPy's entry points and the buffer owner's type are
 * loaded on first use into process-wide globals, so this code runs with the interpreter lock held.
 */
#include "py.h"

#include <bit>
#include <cstring>
#include <new>

namespace korvanis::py {

// PyUnicode_AsUTF8AndSize gives a buffer cached inside the str, so the text is copied and may
// outlive the object. The explicit length keeps embedded NUL characters, which labelled_path later
// looks for. A lone surrogate has no UTF-8 form and fails here with the error pending.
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

// Serves message building, so a failed lookup is swallowed and yields a fallback word. On that
// path an exception that was already pending is cleared too, so call it before raising, not after.
std::string type_name(PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  std::string out;
  if (!name || !unicode_to_utf8(name.get(), out)) {
    PyErr_Clear();
    return "object";
  }
  return out;
}

bool is_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  const std::string name = type_name(obj);
  // Both spellings occur among NumPy releases. The name alone proves nothing, since any class may
  // be called bool_, so the module decides; if it cannot be read, m stays empty and the answer is
  // false.
  if (name != "bool_" && name != "bool") return false;
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  std::string m;
  if (!module || !PyUnicode_Check(module.get()) || !unicode_to_utf8(module.get(), m)) PyErr_Clear();
  return m == "numpy";
}

// Takes ownership of value whatever happens: PyDict_SetItemString adds its own reference and v
// drops ours. A null value means the expression that built it failed, so that error is left
// pending and the dict is untouched.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref v(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

bool get_item(PyObject* dict, const char* key, PyObject*& out) {
  Ref k(PyUnicode_FromString(key));
  if (!k) return false;
  // A null result has two meanings here, absent key or failed lookup, and only the error indicator
  // tells them apart. The reference is borrowed from the dict, so it lasts no longer than the
  // entry does.
  out = PyDict_GetItemWithError(dict, k.get());
  return out != nullptr || PyErr_Occurred() == nullptr;
}

void set_error(PyObject* type, const std::string& text) {
  // Decoding by pointer and size carries the whole text into the exception, where a printf-style
  // call would stop at the first NUL. If decoding itself fails, its own error stays pending
  // instead.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
}

bool value_error(const std::string& text) {
  set_error(PyExc_ValueError, text);
  return false;
}

namespace {

std::string quoted_names(std::initializer_list<const char*> names) {
  std::string out;
  // The separator depends on whether anything has been written yet: for a and b the first pass
  // gives 'a' and the second appends , 'b', so the result is 'a', 'b'.
  for (const char* name : names) out += std::string(out.empty() ? "'" : ", '") + name + "'";
  return out;
}

}  // namespace

bool settings_dict_expected(const std::string& path, PyObject* given, std::initializer_list<const char*> known) {
  set_error(PyExc_TypeError,
            path + " must be a dict (keys: " + quoted_names(known) + "), not '" + type_name(given) + "'");
  return false;
}

bool refuse_unknown_keys(const Settings& settings, std::initializer_list<const char*> known) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // PyDict_Next gives borrowed references and requires that the dict keep its size during the
  // walk. The str check comes first in the loop because PyUnicode_CompareWithASCIIString accepts
  // nothing but a str.
  while (PyDict_Next(settings.dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      set_error(PyExc_TypeError, settings.path + " has a key of type '" + type_name(key) + "'; its keys are str");
      return false;
    }
    bool found = false;
    for (const char* name : known)
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
        found = true;
        break;
      }
    if (found) continue;
    // The repr of an exact str copy: a str subclass's own __repr__ is not run.
    Ref exact(PyUnicode_FromObject(key));
    Ref repr(exact ? PyObject_Repr(exact.get()) : nullptr);
    std::string shown;
    if (!repr || !unicode_to_utf8(repr.get(), shown)) return false;
    return value_error(settings.path + " has an unknown key " + shown + " (known keys: " + quoted_names(known) + ")");
  }
  return true;
}

bool warn_each(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // A nonzero return means the filter raised the warning as an exception; stopping there keeps
    // that exception pending and leaves the later texts unissued.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) return false;
  }
  return true;
}

namespace {

// Replaces the pending error by one of its own type whose text is prefix + its
// text, keeping its cause.
void prefix_pending(const std::string& prefix) {
  PyObject *type, *value, *tb;
  // Fetching clears the indicator and passes ownership to the three Refs below. Normalizing turns
  // a lazily stored value, possibly a bare message, into a real exception instance, so that str()
  // and the cause can be taken from it.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), trace(tb);
  Ref message(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  std::string text;
  if (!message || !unicode_to_utf8(message.get(), text)) {
    PyErr_Clear();
    // The text could not be had, so the original exception goes back unchanged; release is needed
    // because PyErr_Restore steals all three references.
    PyErr_Restore(t.release(), v.release(), trace.release());
    return;
  }
  set_error(t.get(), prefix + text);
  if (v) {
    PyObject *nt, *nv, *ntb;
    // set_error leaves only a pending type and value, so the new exception is fetched and
    // normalized to get an instance that a cause can be attached to, then put back as the pending
    // one.
    PyErr_Fetch(&nt, &nv, &ntb);
    PyErr_NormalizeException(&nt, &nv, &ntb);
    PyException_SetCause(nv, PyException_GetCause(v.get()));  // steals the new reference
    PyErr_Restore(nt, nv, ntb);
  }
}

}  // namespace

void prefix_type_error(const std::string& prefix) {
  // Comparing the type by identity leaves subclasses alone. They cannot in general be rebuilt from
  // one text: UnicodeEncodeError, a ValueError, needs five constructor arguments.
  if (PyErr_Occurred() == PyExc_TypeError) prefix_pending(prefix);
}

void prefix_conversion_error(const std::string& prefix) {
  PyObject* pending = PyErr_Occurred();
  if (pending == PyExc_TypeError || pending == PyExc_ValueError || pending == PyExc_OverflowError)
    prefix_pending(prefix);
}

bool index_to_u64(PyObject* obj, uint64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  // Overflow is reported through the flag, not as an exception: -1 below the range, 1 above it. A
  // result of -1 is therefore an error only with an exception pending; the int -1 itself passes on
  // to the sign test below.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  Ref shown(PyObject_Str(index.get()));
  std::string text;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    if (!shown || !unicode_to_utf8(shown.get(), text)) return false;
    set_error(PyExc_ValueError, "must be a non-negative int, got " + text);
    return false;
  }
  // Covers the upper half that long long cannot hold: 2**63 sets overflow to 1 above, yet converts
  // here to 9223372036854775808. The maximum 2**64 - 1 equals the error value, hence the
  // PyErr_Occurred test.
  const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    if (!shown || !unicode_to_utf8(shown.get(), text)) return false;
    set_error(PyExc_OverflowError, text + " is too large (at most 2**64 - 1)");
    return false;
  }
  out = u;
  return true;
}

bool arg_count(const char* name, PyObject* obj, uint64_t& out) {
  if (index_to_u64(obj, out)) return true;
  prefix_conversion_error(std::string("argument '") + name + "': ");
  return false;
}

bool same_length(std::string_view column, std::size_t length, std::string_view reference, std::size_t rows,
                 std::string_view row) {
  if (length == rows) return true;
  return value_error(std::string(column) + " has " + std::to_string(length) + " entries but " +
                     std::string(reference) + " has " + std::to_string(rows) + ": one entry per " + std::string(row));
}

void name_key_type_error(const Settings& settings, std::string_view key) {
  prefix_type_error(settings.key_path(key) + ": ");
}

// In the fast calling form args holds the positional values followed by the keyword values, and
// kwnames names the latter. For f(1, b=2), nargs is 1, args is {1, 2} and kwnames is ("b",), so b
// is args[1 + 0]. The caller's out needs room for names.size() pointers, and required must not
// exceed that count.
bool parse_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
  const std::size_t n = names.size();
  // Null doubles as the "not given" mark: the duplicate test and the required test below both rely
  // on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", func, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GetItem(kwnames, k);
    // Decoded once per keyword: the long signatures would otherwise decode it once per name.
    std::string text;
    const bool decoded = unicode_to_utf8(kw, text);
    if (!decoded) PyErr_Clear();
    // A keyword that cannot be decoded matches no name. Starting at n ends the search at once and
    // leads into the unexpected-keyword refusal, whose %U prints the str object itself.
    std::size_t i = decoded ? 0 : n;
    for (const char* name : names) {
      if (i == n || text == name) break;
      ++i;
    }
    if (i == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, kw);
      return false;
    }
    // Catches a parameter filled positionally and again by keyword, as in f(1, a=2) where a is the
    // first name: slot 0 already holds the positional value.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, names.begin()[i]);
      return false;
    }
    out[i] = args[nargs + k];
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'", func, names.begin()[i]);
      return false;
    }
  }
  return true;
}

bool parse_new_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out) {
  // Rebuilds the fast-form layout, positionals first and then keyword values in the order of
  // kwnames. The vector dies on return, but out receives the pointers themselves, borrowed from
  // args and kwargs, which must outlive their use.
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  Ref kwnames;
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    Ref keys(PyDict_Keys(kwargs));
    if (!keys) return false;
    kwnames = Ref(PyList_AsTuple(keys.get()));
    if (!kwnames) return false;
    for (Py_ssize_t i = 0; i < PyTuple_Size(kwnames.get()); ++i)
      flat.push_back(PyDict_GetItem(kwargs, PyTuple_GetItem(kwnames.get(), i)));
  }
  return parse_args(func, flat.data(), nargs, kwnames.get(), names, required, out);
}

// Absent and None are treated alike: both report present as false, succeed and leave out
// untouched, so a default placed there beforehand survives.
bool optional_str(const char* name, PyObject* obj, bool& present, std::string& out) {
  present = obj != nullptr && obj != Py_None;
  if (!present) return true;
  return required_str(name, obj, out);
}

bool required_str(const char* name, PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_type_error_for_arg(name, "'" + type_name(obj) + "' object is not a str");
    return false;
  }
  return unicode_to_utf8(obj, out);
}

namespace {

// A str, or what an os.PathLike's __fspath__ gives; false with no error set
// for anything else.
bool path_text(PyObject* obj, std::string& out, const std::string& label) {
  if (PyUnicode_Check(obj)) return unicode_to_utf8(obj, out);
  // Only an os.PathLike is asked: what its own __fspath__ raises passes unchanged.
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__")) return false;
  Ref path(PyOS_FSPath(obj));
  if (!path) return false;
  if (!PyUnicode_Check(path.get())) {
    set_error(PyExc_TypeError, label + ": '" + type_name(obj) + "'.__fspath__() gave '" + type_name(path.get()) +
                                   "'; a path is taken as str");
    return false;
  }
  return unicode_to_utf8(path.get(), out);
}

}  // namespace

bool labelled_path(const std::string& label, PyObject* obj, std::string& out) {
  if (!path_text(obj, out, label)) {
    // No pending error means path_text did not recognise the object. Anything already pending,
    // such as what __fspath__ raised, is more specific and must not be overwritten.
    if (!PyErr_Occurred())
      set_error(PyExc_TypeError, label + ": '" + type_name(obj) + "' object is not a path (expected str or os.PathLike)");
    return false;
  }
  // File functions that take C strings would stop at the NUL and address a different, shorter
  // name, so such a path is refused.
  if (out.find('\0') == std::string::npos) return true;
  set_error(PyExc_ValueError, label + ": embedded null byte");
  return false;
}

bool required_path(const char* name, PyObject* obj, std::string& out) {
  return labelled_path(std::string("argument '") + name + "'", obj, out);
}

bool optional_path(const char* name, PyObject* obj, bool& present, std::string& out) {
  present = obj != nullptr && obj != Py_None;
  return !present || required_path(name, obj, out);
}

// ---- arrays in ----

namespace {

PyObject* g_ndarray = nullptr;    // numpy.ndarray
PyObject* g_frombuffer = nullptr;  // numpy.frombuffer
PyObject* g_owner_type = nullptr;

// Both globals are set together, after both lookups succeeded, so a non-null g_ndarray implies
// that g_frombuffer is usable. A failed import leaves them null and the next call tries again. The
// references are kept for good.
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

// Whether a struct format names `dtype` in native byte order ('>d' on a
// little-endian machine does not; NumPy writes int32 as 'i' and bool as '?').
bool format_matches(const char* format, Dtype dtype) {
  if (format == nullptr) return false;
  std::string_view f(format);
  const bool little = std::endian::native == std::endian::little;
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == (little ? '<' : '>') || (!little && f[0] == '!')))
    f.remove_prefix(1);
  switch (dtype) {
    case Dtype::f64: return f == "d";
    // The format letter l means C long, which has four bytes on Windows and eight on most 64-bit
    // Unix systems; it counts as int32 only where the size fits.
    case Dtype::i32: return f == "i" || (sizeof(long) == 4 && f == "l");
    case Dtype::u8: return f == "B";
    case Dtype::boolean: return f == "?";
    case Dtype::i8: return f == "b";
    case Dtype::i16: return f == "h";
  }
  return false;
}

constexpr Py_ssize_t item_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::f64: return 8;
    case Dtype::i32: return 4;
    case Dtype::i16: return 2;
    case Dtype::u8:
    case Dtype::i8:
    case Dtype::boolean: return 1;
  }
  return 0;
}

constexpr const char* numpy_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::f64: return "float64";
    case Dtype::i32: return "int32";
    case Dtype::u8: return "uint8";
    case Dtype::boolean: return "bool";
    case Dtype::i8: return "int8";
    case Dtype::i16: return "int16";
  }
  return "?";
}

}  // namespace

char array_kind(PyObject* obj) {
  if (!load_numpy()) return PyErr_Clear(), '\0';
  if (PyObject_IsInstance(obj, g_ndarray) != 1) return PyErr_Clear(), '\0';
  Ref dtype(PyObject_GetAttrString(obj, "dtype"));
  Ref kind(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
  std::string k;
  if (!kind || !PyUnicode_Check(kind.get()) || !unicode_to_utf8(kind.get(), k) || k.size() != 1) {
    PyErr_Clear();
    // The object is an array whose kind could not be read. Returning something other than NUL
    // keeps describe from treating it as a non-array.
    return '?';
  }
  return k[0];
}

std::string describe(PyObject* obj) {
  if (array_kind(obj) != '\0') {
    Ref ndim(PyObject_GetAttrString(obj, "ndim"));
    Ref dtype(PyObject_GetAttrString(obj, "dtype"));
    Ref dtype_text(dtype ? PyObject_Str(dtype.get()) : nullptr);
    std::string d;
    const long n = ndim ? PyLong_AsLong(ndim.get()) : -1;
    if (n >= 0 && dtype_text && unicode_to_utf8(dtype_text.get(), d))
      return "a " + std::to_string(n) + "-D " + d + " numpy array";
    PyErr_Clear();
  }
  return "'" + type_name(obj) + "'";
}

bool Array::acquire(const char* name, PyObject* obj, int ndim, std::initializer_list<Dtype> dtypes) {
  if (!load_numpy()) return false;
  const int is_array = PyObject_IsInstance(obj, g_ndarray);
  if (is_array < 0) return false;
  auto refuse = [&] {
    std::string wanted;
    for (Dtype d : dtypes) wanted += (wanted.empty() ? "" : " or ") + std::string(numpy_name(d));
    raise_type_error_for_arg(name, "expected a " + std::to_string(ndim) + "-D " + wanted + " numpy array, got " +
                                       describe(obj));
    return false;
  };
  if (is_array == 0) return refuse();
  // A reused Array must give back its earlier buffer first; overwriting view_ would lose the only
  // record of that export and keep the old array pinned.
  if (held_) {
    PyBuffer_Release(&view_);
    held_ = false;
  }
  // Strides are requested so that slices and transposed arrays are accepted without a copy; get()
  // steps by them. Writability is not requested, so read-only arrays pass. An export failure is
  // reworded as the ordinary type refusal.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return refuse();
  }
  held_ = true;
  if (view_.ndim == ndim)
    for (Dtype d : dtypes)
      if (view_.itemsize == item_size(d) && format_matches(view_.format, d)) {
        dtype_ = d;
        return true;
      }
  return refuse();
}

// The element count is the product of the dimensions: shape (3, 4) gives 12, a zero-length
// dimension gives 0, and a 0-dimensional view gives the empty product, 1.
Py_ssize_t Array::size() const {
  Py_ssize_t n = 1;
  for (int d = 0; d < view_.ndim; ++d) n *= view_.shape[d];
  return n;
}

// ---- arrays out ----

namespace {

// Owns the buffer behind an array made here; NumPy keeps it alive as the array's base.
struct Owner {
  PyObject_HEAD
  void* data;    // the elements
  Py_ssize_t bytes;
  void* holder;  // the vector owning them
  // Knows the vector's real element type, which holder has lost. It is null until the vector is
  // attached, and owner_dealloc tests for that.
  void (*destroy)(void*);
};

// Stands in for the data pointer of an empty vector, which may be null.
char g_empty_buffer[8];

int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* o = reinterpret_cast<Owner*>(self);
  // The 0 before flags marks the buffer as writable, which makes the resulting ndarray writeable.
  // FillInfo also stores a new reference to self in the view, so the elements live as long as a
  // consumer holds it.
  return PyBuffer_FillInfo(view, self, o->bytes != 0 ? o->data : g_empty_buffer, o->bytes, 0, flags);
}

void owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<Owner*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  if (o->destroy != nullptr) o->destroy(o->holder);
  // The type is read before the memory goes, since self cannot be touched after free_fn. An
  // instance of a heap type holds a reference to its type, which is given back last.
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

template <class T>
PyObject* array_over(std::vector<T>&& data, const char* dtype_name, std::initializer_list<Py_ssize_t> shape) {
  if (!load_numpy() || !init_array_owner()) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(g_owner_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  Ref owner(alloc(tp, 0));
  if (!owner) return nullptr;
  auto* o = reinterpret_cast<Owner*>(owner.get());
  // The vector is moved to the heap so that its element buffer has a stable owner. If this
  // allocation fails, the owner is dropped with destroy still null, as the type's allocator
  // zero-fills new objects.
  auto* held = new (std::nothrow) std::vector<T>(std::move(data));
  if (held == nullptr) return PyErr_NoMemory();
  o->data = held->data();
  o->bytes = static_cast<Py_ssize_t>(held->size() * sizeof(T));
  o->holder = held;
  o->destroy = [](void* p) { delete static_cast<std::vector<T>*>(p); };
  Ref dtype(PyUnicode_FromString(dtype_name));
  if (!dtype) return nullptr;
  // frombuffer makes a 1-D array over the owner's memory and keeps the owner alive. The local
  // reference can then go: the vector is freed when the last array over it dies.
  Ref flat(PyObject_CallFunctionObjArgs(g_frombuffer, owner.get(), dtype.get(), nullptr));
  if (!flat || shape.size() == 0) return flat.release();
  Ref dims(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return nullptr;
  Py_ssize_t k = 0;
  for (Py_ssize_t d : shape) {
    PyObject* v = PyLong_FromSsize_t(d);
    if (v == nullptr) return nullptr;
    // PyTuple_SetItem steals v, so it is not released here.
    PyTuple_SetItem(dims.get(), k++, v);
  }
  // Reshaping gives a view on the same elements, and the shape's product has to equal their
  // number: 6 values fit {2, 3}, while {2, 4} makes NumPy raise ValueError.
  return PyObject_CallMethod(flat.get(), "reshape", "O", dims.get());
}

}  // namespace

bool init_array_owner() {
  if (g_owner_type != nullptr) return true;
  g_owner_type = PyType_FromSpec(&kOwnerSpec);
  return g_owner_type != nullptr;
}

PyObject* f64_array(std::vector<double>&& data, std::initializer_list<Py_ssize_t> shape) {
  return array_over(std::move(data), "float64", shape);
}
PyObject* i32_array(std::vector<int32_t>&& data) { return array_over(std::move(data), "int32", {}); }
PyObject* i8_array(std::vector<int8_t>&& data) { return array_over(std::move(data), "int8", {}); }
PyObject* bool_array(std::vector<uint8_t>&& data) { return array_over(std::move(data), "bool", {}); }
PyObject* bool_array(std::vector<uint8_t>&& data, std::initializer_list<Py_ssize_t> shape) {
  return array_over(std::move(data), "bool", shape);
}
PyObject* u8_array(std::vector<uint8_t>&& data) { return array_over(std::move(data), "uint8", {}); }
PyObject* i16_array(std::vector<int16_t>&& data) { return array_over(std::move(data), "int16", {}); }
PyObject* u32_array(std::vector<uint32_t>&& data) { return array_over(std::move(data), "uint32", {}); }
PyObject* u64_array(std::vector<uint64_t>&& data) { return array_over(std::move(data), "uint64", {}); }

}  // namespace korvanis::py
