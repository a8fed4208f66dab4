// Helpers of the binding layer: owned references, the interpreter lock,
// argument parsing for the fast calling form, array views through the buffer
// protocol and arrays handed back over our own vectors. Limited API 3.11 only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis::py {

// An integer narrowed to 32 bits, or OverflowError with Python's own text.
inline bool narrow_to_i32(long long x, int32_t& out) {
  if (x < INT32_MIN || x > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<int32_t>(x);
  return true;
}

// An owned reference (or null).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) { Py_XDECREF(p_); p_ = o.release(); }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Lets other Python threads run; taken back on every path out, faults included.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Fills out[0..names.size()) from the fast calling form (borrowed references,
// null for an absent optional argument). False with TypeError set on a bad call.
bool parse_args(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out);
// The same for a constructor's argument tuple and keyword dict (either may
// be null), laid out as the fast calling form first.
bool parse_new_args(const char* func, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out);

// None or a str; false with "argument '{}': ..." TypeError otherwise.
bool optional_str(const char* name, PyObject* obj, bool& present, std::string& out);
bool required_str(const char* name, PyObject* obj, std::string& out);
bool unicode_to_utf8(PyObject* str, std::string& out);
// The refusal of a lone str where a sequence of values is taken: a str is
// itself a sequence, of characters, and would read as one value per letter.
inline constexpr const char* kSingleStrRefused = "expected a sequence such as a list, not a single str";
// The name of a file or folder: a str or an os.PathLike (pathlib.Path) giving
// a str; false with "argument '{}': ..." TypeError otherwise. What an
// os.PathLike's own __fspath__ raises passes unchanged; a NUL character is a
// ValueError "argument '{}': embedded null byte", as open() has it.
bool required_path(const char* name, PyObject* obj, std::string& out);
// The same with `label` ("config_dict['debiasing']['bias_dat_path']") in place of "argument '{}'".
bool labelled_path(const std::string& label, PyObject* obj, std::string& out);
bool optional_path(const char* name, PyObject* obj, bool& present, std::string& out);

// A count or index through __index__ (NumPy integers included), with the
// argument's name in every refusal: TypeError "argument '{}': '{}' object
// cannot be interpreted as an integer", ValueError "argument '{}': must be a
// non-negative int, got {}", OverflowError "argument '{}': {} is too large".
bool arg_count(const char* name, PyObject* obj, uint64_t& out);
// The same with the refusal unnamed, for items and dict values whose callers name them.
bool index_to_u64(PyObject* obj, uint64_t& out);

// One check of every per-row column: a column of `length` entries beside
// `reference`, which sets `rows` (an orbit's epochs, an observer's obs_epochs,
// a table's first column). Extra entries would be dropped without a word and
// missing ones read past the end, so any other length is a ValueError
// "{column} has {length} entries but {reference} has {rows}: one entry per {row}".
bool same_length(std::string_view column, std::size_t length, std::string_view reference, std::size_t rows,
                 std::string_view row);

// The name of the object's type ("object" when it cannot be had).
std::string type_name(PyObject* obj);
// A Python bool or NumPy's boolean scalar (no Python bool, so known by its
// module and type name); ints and anything else are not.
bool is_bool(PyObject* obj);
// Stores `value` (a new reference, null on failure) under `key`; false with the error set.
bool set_item(PyObject* dict, const char* key, PyObject* value);
inline bool set_item(PyObject* dict, const std::string& key, PyObject* value) {
  return set_item(dict, key.c_str(), value);
}
// Borrowed value under `key`, null when absent; false with the lookup's error.
bool get_item(PyObject* dict, const char* key, PyObject*& out);
// A shallow copy of a caller's dict, null with the error set. Read a dict
// through it whenever reading runs the caller's code (__getitem__, __float__,
// __index__): the copy holds every value for as long as it lives, and that
// code, reaching only the original, cannot pop or clear a value still in use.
inline Ref private_copy(PyObject* dict) { return Ref(PyDict_Copy(dict)); }
// A settings dict and the path that messages name it by: "config_dict",
// "config_dict['advanced']", "config_dict['weighting']['additional_layers'][0]".
// Data dicts (columns) pass further keys over and are never read through this.
struct Settings {
  PyObject* dict;
  std::string path;
  std::string key_path(std::string_view key) const { return path + "['" + std::string(key) + "']"; }
};
// Checked after a settings dict's known keys are read, so a misspelt key
// never runs silently with the default: false with ValueError
// "{path} has an unknown key 'x' (known keys: 'a', 'b')" for the first such
// key in the dict's order, or TypeError "{path} has a key of type 'int'; its
// keys are str". Runs none of the caller's code.
bool refuse_unknown_keys(const Settings& settings, std::initializer_list<const char*> known);
// TypeError "{path} must be a dict (keys: 'a', 'b'), not 'float'" for a
// settings section or entry given as something else; always false.
bool settings_dict_expected(const std::string& path, PyObject* given, std::initializer_list<const char*> known);
// Replaces a pending TypeError (exactly that type) by prefix + its text,
// keeping its cause; any other pending error is left as it is.
void prefix_type_error(const std::string& prefix);
// The same for a pending TypeError, ValueError or OverflowError, each kept as
// its own type: the refusals of a value's conversion, named by the caller.
void prefix_conversion_error(const std::string& prefix);
// The same with "{path}['{key}']: ", so that a wrong value type names its key.
void name_key_type_error(const Settings& settings, std::string_view key);
// An exception of `type` whose text is all of `text`, a NUL byte and what
// follows it included (invalid UTF-8 replaced).
void set_error(PyObject* type, const std::string& text);
// ValueError with `text`; always false.
bool value_error(const std::string& text);
// Each text as a UserWarning, in order; false when a warning filter turned one
// into an exception, which is then set.
bool warn_each(const std::vector<std::string>& texts);

// What an argument was, for a refusal: "a 2-D int64 numpy array" or "'list'".
std::string describe(PyObject* obj);
// The dtype kind of a NumPy array ('f', 'i', 'U', ...); '\0' for anything else.
char array_kind(PyObject* obj);

// Element kinds of the arrays the module takes and hands back.
enum class Dtype { f64, i32, u8, boolean, i8, i16 };

// A read-only NumPy array of `ndim` dimensions held through the buffer protocol.
class Array {
 public:
  Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { if (held_) PyBuffer_Release(&view_); }
  // False with TypeError "argument '{name}': expected a {ndim}-D {dtype} numpy
  // array, got {what was given}" when obj is no ndarray of that many
  // dimensions with a dtype equivalent to `dtype` (or to one of `dtypes`).
  bool acquire(const char* name, PyObject* obj, int ndim, Dtype dtype) { return acquire(name, obj, ndim, {dtype}); }
  bool acquire(const char* name, PyObject* obj, int ndim, std::initializer_list<Dtype> dtypes);
  // Which of the dtypes was taken (the view's element kind).
  Dtype dtype() const { return dtype_; }
  bool present() const { return held_; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int d) const { return view_.shape[d]; }
  Py_ssize_t size() const;
  template <class T>
  T get(std::initializer_list<Py_ssize_t> index) const {
    const char* p = static_cast<const char*>(view_.buf);
    int d = 0;
    for (Py_ssize_t i : index) p += i * view_.strides[d++];
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  Dtype dtype_ = Dtype::f64;
};

// The float64 view most arguments are.
class F64Array : public Array {
 public:
  bool acquire(const char* name, PyObject* obj, int ndim) { return Array::acquire(name, obj, ndim, Dtype::f64); }
  double at(Py_ssize_t i) const { return get<double>({i}); }
  double at(Py_ssize_t i, Py_ssize_t j) const { return get<double>({i, j}); }
  // The entries of a 1-D view, copied in order.
  std::vector<double> values() const {
    std::vector<double> out(static_cast<std::size_t>(shape(0)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(static_cast<Py_ssize_t>(i));
    return out;
  }
};

// A new writeable ndarray over `data` (taken over, no copy), reshaped to
// `shape` when given (2 to 4 dimensions). Booleans travel as bytes 0 or 1.
PyObject* f64_array(std::vector<double>&& data, std::initializer_list<Py_ssize_t> shape = {});
PyObject* i32_array(std::vector<int32_t>&& data);
PyObject* i8_array(std::vector<int8_t>&& data);
PyObject* bool_array(std::vector<uint8_t>&& data);
PyObject* bool_array(std::vector<uint8_t>&& data, std::initializer_list<Py_ssize_t> shape);
PyObject* u8_array(std::vector<uint8_t>&& data);
PyObject* i16_array(std::vector<int16_t>&& data);
PyObject* u32_array(std::vector<uint32_t>&& data);
PyObject* u64_array(std::vector<uint64_t>&& data);

// Registers the owner type; called once by the module body.
bool init_array_owner();
void raise_type_error_for_arg(const char* name, const std::string& message);

}  // namespace korvanis::py
