// The Session class: one engine session (observations fixed at creation, a
// mask byte per observation, the fit history) behind a Python object that is
// bound to its creating thread and guarded by a borrow state, so that a
// method never runs while another holds the session exclusively. Only refine
// releases the interpreter lock; the other engine calls are short.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "obs_dict.h"
#include "od_config_dict.h"
#include "engine/od_records.h"
#include "od_result.h"
#include "single_py.h"

namespace korvanis {

using py::Ref;

namespace {

// The Python object's layout. It owns handle and one reference to object_id, both given up in
// session_dealloc. Once wrap_session_handle has filled it in, only borrow changes until the object
// is torn down.
struct SessionObject {
  PyObject_HEAD
  KorvanisSession* handle;
  // 0 free, n > 0 shared borrows, kExclusive while refine/mask/... run.
  int64_t borrow;
  // The identity of the creating thread, compared by Borrow before it looks at the borrow count.
  // That count is thus touched by a single thread and needs no atomic operations.
  unsigned long thread;
  // The designation of its observations (a str), the "object_id" of its fits.
  PyObject* object_id;
};
// Negative, so it can never be confused with a number of shared borrows, which counts up from 0.
constexpr int64_t kExclusive = -1;

PyObject* g_session_type = nullptr;

// The engine's session over the optical set; the radar set and both arrays
// are released by `observations` whatever happens.
Result<KorvanisSession*> new_engine_session(const ObservationHandles& observations, const OdConfig& config) {
  // The converted settings stay in c until this function returns, because the engine is handed a
  // pointer into them. A null session carries no status of its own, so -1 is supplied as the code
  // for the error.
  auto c = od_config_to_c(config);
  if (!c) return std::unexpected(std::move(c.error()));
  const EngineApi& api = engine_api();
  KorvanisSession* s = api.korvanis_session_new(observations.optical, observations.n_optical, &c->record);
  if (s == nullptr) return std::unexpected(Error::from_last_error(-1));
  return s;
}

// Takes over handle: it ends up either in the new object or freed here, and the caller must not
// free it in either case. The type may be a Python subclass of Session, so the allocator is taken
// from the type passed in.
PyObject* wrap_session_handle(PyTypeObject* type, KorvanisSession* handle, const std::string& object_id) {
  Ref id(str_from(object_id));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // The str is made before the object, so that nothing can fail once the object exists and no
  // half-filled Session has to be torn down. Without an id no allocation is tried, and both
  // failures share the cleanup below.
  PyObject* self = !id ? nullptr : alloc != nullptr ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (self == nullptr) {
    engine_api().korvanis_session_free(handle);
    // Returning null without an exception would itself be an error to the interpreter, so one is
    // supplied if the failed step left none.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  auto* o = reinterpret_cast<SessionObject*>(self);
  o->handle = handle;
  o->borrow = 0;
  o->thread = PyThread_get_thread_ident();
  o->object_id = id.release();
  return self;
}

// The shared last part of both constructors. Settings are checked before the engine is asked for a
// session, so a bad setting costs no engine work. The observations are held by value and released
// when this returns, on success as on failure; the designation is read from them before that.
PyObject* session_from(PyTypeObject* type, ObservationHandles observations, PyObject* config_dict) {
  auto config = py_od_config_from_dict(config_dict);
  if (!config) return nullptr;
  const std::string object_id = first_designation(observations);
  auto handle = new_engine_session(observations, *config);
  if (!handle) return to_py_err(handle.error());
  return wrap_session_handle(type, *handle, object_id);
}

// Arguments are checked first, then the engine context, and only then is the source read, so a
// wrong type or a missing context is reported without any file access. The settings' contents are
// examined last, in session_from.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!py::parse_new_args("Session.__new__", args, kwargs, {"ades_path_or_content", "config_dict"}, 2, a))
      return nullptr;
    std::string source;
    bool is_path = false;
    if (!ades_source_arg("ades_path_or_content", a[0], source, is_path) || !required_dict_arg("config_dict", a[1]))
      return nullptr;
    if (context_or_raise() == nullptr) return nullptr;
    // A placeholder, since the result has to be declared outside the unlocked block and has no
    // empty state; the assignment below replaces it.
    Result<ObservationHandles> observations = std::unexpected(Error{});
    std::vector<std::string> warnings;
    {
      // Reading and parsing need no Python object: the source was copied into a std::string, and
      // warnings are collected as plain strings. No Python call may be added inside this block,
      // because the thread does not hold the interpreter lock here.
      py::ReleaseGil unlocked;
      observations = is_path ? read_ades_file(source, warnings) : read_ades_source(source, warnings);
    }
    if (!observations) return to_py_err(observations.error());
    // Warnings are issued once the lock is back and the reading has succeeded. If a filter turns
    // one into an exception, construction stops and the observations are released on the way out.
    if (!py::warn_each(warnings)) return nullptr;
    return session_from(type, std::move(*observations), a[1]);
  });
}

// Registered as a static method, so there is no class argument to honour: called through a
// subclass, it still builds a plain Session from g_session_type.
PyObject* session_from_observations_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!py::parse_args("Session.from_observations_dict", args, nargs, kwnames, {"obs_dict", "config_dict"}, 2, a))
      return nullptr;
    if (!required_dict_arg("obs_dict", a[0]) || !required_dict_arg("config_dict", a[1])) return nullptr;
    if (context_or_raise() == nullptr) return nullptr;
    auto observations = obs_dict_to_observation_handles(a[0]);
    if (!observations) return nullptr;
    return session_from(reinterpret_cast<PyTypeObject*>(g_session_type), std::move(*observations), a[1]);
  });
}

// Thread check, then the borrow for the length of one method.
class Borrow {
 public:
  // The thread test must come first, as it keeps other threads away from the unlocked borrow
  // count. On any refusal o_ becomes null, which makes the object test false and tells the
  // destructor that there is nothing to give back.
  Borrow(PyObject* self, bool exclusive) : o_(reinterpret_cast<SessionObject*>(self)), exclusive_(exclusive) {
    // A usage error of the caller, not a fault of the engine: an ordinary
    // RuntimeError that `except Exception` catches.
    if (PyThread_get_thread_ident() != o_->thread) {
      PyErr_SetString(PyExc_RuntimeError,
                      "a Session is used only on the thread that made it; make one Session per thread, or run "
                      "each in its own process");
      o_ = nullptr;
      return;
    }
    // An exclusive borrow needs the count at 0, while a shared one only needs it not to be
    // exclusive. Two nested shared borrows take the count from 0 to 1 to 2; an exclusive request
    // at that point fails with "Already borrowed".
    if (exclusive ? o_->borrow != 0 : o_->borrow == kExclusive) {
      PyErr_SetString(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
      o_ = nullptr;
      return;
    }
    o_->borrow = exclusive ? kExclusive : o_->borrow + 1;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    // Undoes exactly what the constructor did: an exclusive holder was alone, so the count returns
    // to 0, and a shared holder takes off its own 1. Being a destructor, it also runs when the
    // method's body throws.
    if (o_ != nullptr) o_->borrow = exclusive_ ? 0 : o_->borrow - 1;
  }
  explicit operator bool() const { return o_ != nullptr; }
  KorvanisSession* handle() const { return o_->handle; }

 private:
  SessionObject* o_;
  bool exclusive_;
};

// Any int or integer index (a NumPy integer too), named in every refusal.
bool index_arg(const char* name, PyObject* obj, std::size_t& out) {
  uint64_t v = 0;
  if (!py::arg_count(name, obj, v)) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

// The frame for methods with one index argument: parse, convert, borrow, then run body with the
// handle. body returns a new reference, or null with an exception set, and the borrow ends after
// it has returned.
template <class F>
PyObject* with_index(const char* func, const char* arg, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, bool exclusive, F&& body) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!py::parse_args(func, args, nargs, kwnames, {arg}, 1, a)) return nullptr;
    std::size_t idx = 0;
    // Conversion may run the caller's own __index__, which could call this same session. Doing it
    // before the borrow lets such a call through, whereas under an exclusive borrow it would be
    // refused.
    if (!index_arg(arg, a[0], idx)) return nullptr;
    Borrow b(self, exclusive);
    if (!b) return nullptr;
    return body(b.handle(), idx);
  });
}

// The same frame for methods without arguments. Pass exclusive as true whenever body changes the
// session, as unmask_all and refine do; the counting methods share.
template <class F>
PyObject* with_session(PyObject* self, bool exclusive, F&& body) {
  return guarded([&]() -> PyObject* {
    Borrow b(self, exclusive);
    if (!b) return nullptr;
    return body(b.handle());
  });
}

// Zero is the engine's success status; any other value becomes a Python exception carrying that
// status.
PyObject* status_to_none(int32_t status) {
  if (status != 0) return to_py_err(Error::from_last_error(status));
  Py_RETURN_NONE;
}

PyObject* count(size_t n) { return PyLong_FromUnsignedLongLong(n); }

PyObject* n_observations(PyObject* self, PyObject*) {
  return with_session(self, false, [](KorvanisSession* s) { return count(engine_api().korvanis_session_n_observations(s)); });
}
PyObject* n_masked(PyObject* self, PyObject*) {
  return with_session(self, false, [](KorvanisSession* s) { return count(engine_api().korvanis_session_n_masked(s)); });
}
PyObject* n_active(PyObject* self, PyObject*) {
  return with_session(self, false, [](KorvanisSession* s) { return count(engine_api().korvanis_session_n_active(s)); });
}
PyObject* history_len(PyObject* self, PyObject*) {
  return with_session(self, false,
                      [](KorvanisSession* s) { return count(engine_api().korvanis_session_history_len(s)); });
}
PyObject* unmask_all(PyObject* self, PyObject*) {
  return with_session(self, true,
                      [](KorvanisSession* s) { return status_to_none(engine_api().korvanis_session_unmask_all(s)); });
}

PyObject* mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_index("Session.mask", "idx", self, args, nargs, kwnames, true, [](KorvanisSession* s, std::size_t i) {
    return status_to_none(engine_api().korvanis_session_mask(s, i));
  });
}
PyObject* unmask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_index("Session.unmask", "idx", self, args, nargs, kwnames, true, [](KorvanisSession* s, std::size_t i) {
    return status_to_none(engine_api().korvanis_session_unmask(s, i));
  });
}
PyObject* is_masked(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_index("Session.is_masked", "idx", self, args, nargs, kwnames, false,
                    [](KorvanisSession* s, std::size_t i) {
                      // Only an answer of exactly 1 counts as masked. Every other value reads as
                      // False, so this method raises nothing for an index outside the session.
                      return PyBool_FromLong(engine_api().korvanis_session_is_masked(s, i) == 1);
                    });
}

// One fit record filled by `call` (0 or an engine status), read and released
// exactly once; nothing here touches Python.
template <class Call>
Result<OdResult> read_fit(Call&& call) {
  // 8 KiB: kept off the stack.
  auto record = std::make_unique<COdResult>();
  // The record starts as all zero bytes, so a field that the call does not fill reads as zero or
  // null and not as leftover memory.
  std::memset(record.get(), 0, sizeof(COdResult));
  const int32_t status = call(record.get());
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // Conversion has to precede the release, since it reads from the record. The release also runs
  // when the conversion yields an error, so that path does not leak the engine's allocations.
  auto r = od_result_from_c(*record);
  engine_api().korvanis_od_result_free(record.get());
  return r;
}

// A fit of the session, named after its observations' designation.
PyObject* session_fit_to_dict(PyObject* self, const OdResult& fit) {
  std::string id;
  if (!py::unicode_to_utf8(reinterpret_cast<SessionObject*>(self)->object_id, id)) return nullptr;
  return single_fit_to_dict(fit, id);
}

// The exclusive borrow stays in force while the interpreter lock is released, so the session
// remains marked busy for the whole fit. Other threads may run Python meanwhile, but their calls
// on this object stop at the thread test in Borrow.
PyObject* refine(PyObject* self, PyObject*) {
  return with_session(self, true, [self](KorvanisSession* s) -> PyObject* {
    // Fetched before the lock is released, because a missing context raises a Python exception,
    // and that needs the lock.
    KorvanisContext* context = context_or_raise();
    if (context == nullptr) return nullptr;
    Result<OdResult> fit = std::unexpected(Error{});
    {
      py::ReleaseGil unlocked;
      // read_fit copies a failure into the Result while still unlocked; turning it into a Python
      // exception waits until the block has ended and the lock is held again.
      fit = read_fit([&](COdResult* out) { return engine_api().korvanis_session_refine(s, context, out); });
    }
    if (!fit) return to_py_err(fit.error());
    return session_fit_to_dict(self, *fit);
  });
}

// Shared access is enough because a stored fit is only read. The engine fills a fresh record for
// each call, so every call returns a newly built dict, and changing it does not alter the
// session's history.
PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_index("Session.history", "idx", self, args, nargs, kwnames, false,
                    [self](KorvanisSession* s, std::size_t i) -> PyObject* {
                      auto fit = read_fit(
                          [&](COdResult* out) { return engine_api().korvanis_session_get_history(s, i, out); });
                      if (!fit) return to_py_err(fit.error());
                      return session_fit_to_dict(self, *fit);
                    });
}

PyObject* diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_index("Session.diff", "prior_idx", self, args, nargs, kwnames, false,
                    [](KorvanisSession* s, std::size_t i) -> PyObject* {
                      CSessionDiff d;
                      std::memset(&d, 0, sizeof d);
                      const int32_t status = engine_api().korvanis_session_diff(s, i, &d);
                      if (status != 0) return to_py_err(Error::from_last_error(status));
                      Ref dict(PyDict_New());
                      if (!dict) return nullptr;
                      // put hands each new value to set_item, which owns it from then on, even
                      // when it is null. The || chain stops at the first failure, so no later
                      // value is created while an exception is pending.
                      auto put = [&](const char* key, PyObject* v) { return py::set_item(dict.get(), key, v); };
                      if (!put("reduced_chi2_delta", PyFloat_FromDouble(d.reduced_chi2_delta)) ||
                          !put("iterations_delta", PyLong_FromLongLong(d.iterations_delta)) ||
                          !put("n_observations_delta", PyLong_FromLongLong(d.n_observations_delta)) ||
                          !put("update_norm_current", PyFloat_FromDouble(d.update_norm_current)) ||
                          !put("update_norm_prior", PyFloat_FromDouble(d.update_norm_prior)))
                        return nullptr;
                      // release passes the one reference to the caller; on the failure return
                      // above, the Ref drops the partly filled dict instead.
                      return dict.release();
                    });
}

// The engine session has no thread affinity, so it is released on whichever
// thread drops the object. A failure is reported against the type: the
// object itself is half torn down and must not reach a hook.
void session_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* o = reinterpret_cast<SessionObject*>(self);
  if (o->handle != nullptr) {
    try {
      engine_api().korvanis_session_free(o->handle);
    } catch (const std::exception& e) {
      // A deallocator has no caller to raise to, so the exception is set and at once reported as
      // unraisable, which also clears it. SystemError stands in while g_panic_type has not been
      // made.
      PyErr_SetString(g_panic_type != nullptr ? g_panic_type : PyExc_SystemError, e.what());
      PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
    }
    o->handle = nullptr;
  }
  Py_CLEAR(o->object_id);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The bare name serves twice: stringized it becomes the Python method name, and as an identifier
// it is the C++ function, so the two must match. The text up to the "--" line is the signature
// that CPython strips from the docstring and shows through inspect.
#define SESSION_NOARGS(name, doc) \
  {#name, name, METH_NOARGS, #name "($self)\n--\n\n" doc}
// METH_FASTCALL with keywords calls a four-argument function, while the table stores the
// two-argument PyCFunction type; the flags tell the interpreter which form to use. The step
// through void (*)() is the customary way to cast between such types without a compiler warning.
#define SESSION_FAST(name, sig, doc) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, \
   sig "\n--\n\n" doc}

// Docstring paragraphs that several methods share.
#define KORVANIS_DOC_SESSION_INDEX(ARG) \
  "Raises TypeError when " ARG " is not an int (a NumPy integer is one), ValueError when it is\n" \
  "negative, OverflowError when it is beyond 2**64 - 1.\n"
#define KORVANIS_DOC_SESSION_THREAD "Raises RuntimeError on a thread other than the one that made the session."
#define KORVANIS_DOC_SESSION_FIT \
  "It has the shape of one _determine object, ending with \"object_id\", the designation the session's\n" \
  "observations carry, under which the orbit writers write it.\n" KORVANIS_DOC_FIT_DICT

// The table has to outlive the type, which keeps pointers into it, and the all-null entry marks
// its end. The flags must agree with each function's real parameters, because the casts hide a
// mismatch from the compiler.
PyMethodDef kSessionMethods[] = {
    {"from_observations_dict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_from_observations_dict)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_observations_dict(obs_dict, config_dict)\n--\n\n"
     "A session over an already parsed flat observation dict of the shape _determine takes, without\n"
     "a round trip through ADES text.\n"
     "\n"
     "obs_dict: the flat observation dict (the keys _read_ades returns; \"perm_id\", \"prov_id\", \"stn\",\n"
     "\"obs_time\", \"ra\", \"dec\" (deg), \"rms_ra\", \"rms_dec\" (arcsec) required, one entry per\n"
     "observation), or a dict holding \"ades\" (observation text, or a file name as _read_ades reads a\n"
     "str) or \"ades_path\" (a file to read); what\n"
     "the reader passes over comes as a UserWarning each. Radar observations are not part of a\n"
     "session. config_dict: the fit settings, as _determine takes them. Returns a new Session. Needs\n"
     "_initialize. Raises TypeError when either argument is not a dict, ValueError or RuntimeError for\n"
     "bad columns or settings, RuntimeError when the engine refuses the observations."},
    SESSION_NOARGS(n_observations,
                   "The number of observations in the session (int), masked ones included.\n"
                   KORVANIS_DOC_SESSION_THREAD),
    SESSION_NOARGS(n_masked, "The number of masked observations (int).\n" KORVANIS_DOC_SESSION_THREAD),
    SESSION_NOARGS(n_active,
                   "The number of observations the next refine fits (int): n_observations() - n_masked().\n"
                   KORVANIS_DOC_SESSION_THREAD),
    SESSION_FAST(mask, "mask($self, idx)",
                 "Leaves observation idx (int, its position in the session's list from 0) out of later\n"
                 "refines; masking a masked one changes nothing. Returns None.\n"
                 KORVANIS_DOC_SESSION_INDEX("idx")
                 "Raises RuntimeError \"mask index {idx} out of bounds (session has {n} observations)\n"
                 "(code -1)\" for an index past the last observation.\n" KORVANIS_DOC_SESSION_THREAD),
    SESSION_FAST(unmask, "unmask($self, idx)",
                 "Takes observation idx (int, its position in the session's list from 0) back into later\n"
                 "refines; unmasking an active one changes nothing. Returns None.\n"
                 KORVANIS_DOC_SESSION_INDEX("idx")
                 "Raises RuntimeError \"unmask index {idx} out of bounds (session has {n} observations)\n"
                 "(code -1)\" for an index past the last observation.\n" KORVANIS_DOC_SESSION_THREAD),
    SESSION_NOARGS(unmask_all,
                   "Takes every observation back into later refines. Returns None.\n"
                   KORVANIS_DOC_SESSION_THREAD),
    SESSION_FAST(is_masked, "is_masked($self, idx)",
                 "Whether observation idx (int, its position in the session's list from 0) is masked\n"
                 "(bool); False for an index past the last observation.\n"
                 KORVANIS_DOC_SESSION_INDEX("idx") KORVANIS_DOC_SESSION_THREAD),
    {"refine", refine, METH_NOARGS,
     "refine($self)\n--\n\n"
     "Refines with the current mask, starting from the latest fit in Cartesian elements (whatever the\n"
     "output representation), appends the fit to the history and returns it in the shape of a\n"
     "_determine result. The first refine of a session starts from an initial orbit determination.\n"
     "\n" KORVANIS_DOC_SESSION_FIT
     "\n"
     "Needs _initialize. Releases the interpreter lock. Raises RuntimeError \"session.refine failed:\n"
     "... (code -2)\" when the fit fails (the history is unchanged).\n" KORVANIS_DOC_SESSION_THREAD},
    SESSION_NOARGS(history_len,
                   "The number of fits in the history (int): one per successful refine.\n"
                   KORVANIS_DOC_SESSION_THREAD),
    SESSION_FAST(history, "history($self, idx)",
                 "Fit idx (int, its position in the history from 0, the oldest) as refine returned it.\n"
                 "\n" KORVANIS_DOC_SESSION_FIT
                 "\n" KORVANIS_DOC_SESSION_INDEX("idx")
                 "Raises RuntimeError \"history index {idx} out of bounds (history has {n}) (code -1)\" for an\n"
                 "index past the last fit.\n" KORVANIS_DOC_SESSION_THREAD),
    SESSION_FAST(diff, "diff($self, prior_idx)",
                 "The latest fit against fit prior_idx (int, its position in the history from 0): a dict of\n"
                 "\"reduced_chi2_delta\" (float), \"iterations_delta\", \"n_observations_delta\" (int; each the\n"
                 "latest fit's value minus fit prior_idx's), \"update_norm_current\" and \"update_norm_prior\"\n"
                 "(float). The two update norms are each fit's damped last accepted step, a diagnostic of the\n"
                 "damping trajectory between two fits of the same arc: not a convergence measure and not\n"
                 "comparable to convergence_tol (whether a fit converged is read from its termination and\n"
                 "gn_step_qnorm).\n"
                 KORVANIS_DOC_SESSION_INDEX("prior_idx")
                 "Raises RuntimeError \"prior_idx {prior_idx} out of bounds (history has {n}) (code -1)\" for\n"
                 "an index past the last fit, always so before the first refine.\n" KORVANIS_DOC_SESSION_THREAD),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSessionSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Session(ades_path_or_content, config_dict)\n--\n\n"
                    "A stateful orbit-determination session. It owns its observations (read once at\n"
                    "construction), their mask and the history of its fits.\n"
                    KORVANIS_DOC_ADES_SOURCE("ades_path_or_content")
                    "What the reader passes over (rows without positions, unknown columns) comes as a\n"
                    "UserWarning each; radar observations are not part of a session. config_dict: the fit\n"
                    "settings, as _determine takes them (\"force_model\", \"max_iterations\", \"weighting\", ...).\n"
                    KORVANIS_DOC_SETTINGS_KEYS
                    "Session.from_observations_dict(obs_dict, config_dict) takes a flat observation dict. It is not\n"
                    "thread-safe: it is bound to the thread that created it (another thread's call raises\n"
                    "RuntimeError); share work between processes rather than threads, whose pools pickle an\n"
                    "exception of this module by reference to it.\n"
                    "Every refit is kept whole for the life of the session (its orbit, covariances and one\n"
                    "residual row per active observation), so memory grows with each refit: drop the session\n"
                    "to release it.\n"
                    "Needs _initialize. Raises TypeError for an argument of the wrong type, ValueError for a\n"
                    "bad setting, the OSError open() raises for a file that cannot be opened (FileNotFoundError,\n"
                    "...), RuntimeError \"failed to read {path}: stream did not contain valid UTF-8 (code -1)\"\n"
                    "for a file that is not UTF-8, and RuntimeError when the engine refuses the text or the\n"
                    "settings.")},
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_methods, kSessionMethods},
    {0, nullptr},
};
// Named after the module when the module is made (session_type).
PyType_Spec kSessionSpec = {"Session", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                            kSessionSlots};

}  // namespace

// Creates the type on the first call and returns the same object afterwards, so a later call's
// qualified_name has no effect. The result is borrowed from g_session_type: a caller that gives a
// reference away must add its own. After a failure the global stays null, the exception is pending
// and the next call tries again.
PyObject* session_type(const char* qualified_name) {
  if (g_session_type == nullptr) {
    kSessionSpec.name = qualified_name;
    g_session_type = PyType_FromSpec(&kSessionSpec);
  }
  return g_session_type;
}

}  // namespace korvanis
