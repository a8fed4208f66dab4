// Helpers of the binding layer: owned references, the interpreter lock,
// argument parsing for the fast calling form, array views through the buffer
// protocol and arrays handed back over our own vectors. Limited API 3.11 only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvanis::py {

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

// None or a str; false with "argument '{}': ..." TypeError otherwise.
bool optional_str(const char* name, PyObject* obj, bool& present, std::string& out);
bool required_str(const char* name, PyObject* obj, std::string& out);
bool unicode_to_utf8(PyObject* str, std::string& out);

// A read-only float64 array of `ndim` dimensions held through the buffer protocol.
class F64Array {
 public:
  F64Array() = default;
  F64Array(const F64Array&) = delete;
  F64Array& operator=(const F64Array&) = delete;
  ~F64Array() { if (held_) PyBuffer_Release(&view_); }
  // False with TypeError "argument '{name}': ..." when obj is no ndarray of that
  // many dimensions with a dtype equivalent to float64.
  bool acquire(const char* name, PyObject* obj, int ndim);
  Py_ssize_t shape(int d) const { return view_.shape[d]; }
  Py_ssize_t size() const;
  double at(Py_ssize_t i) const;               // 1-D
  double at(Py_ssize_t i, Py_ssize_t j) const;  // 2-D

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A new writeable float64 ndarray over `data` (taken over, no copy), reshaped
// to `shape` when given (2 to 4 dimensions).
PyObject* f64_array(std::vector<double>&& data, std::initializer_list<Py_ssize_t> shape = {});

// Registers the owner type; called once by the module body.
bool init_array_owner();
void raise_type_error_for_arg(const char* name, const std::string& message);

}  // namespace korvanis::py
