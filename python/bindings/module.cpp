// The extension module _korvanis_rs: its entry point, the function table and
// the functions that need no orbit records (context, data directory, versions,
// time scales, the 6x6 eigenpair and the Gaussian split). Arguments are read
// with the interpreter lock held; the lock is released only around engine
// calls that may take long, and no Python object is touched meanwhile.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "obs_dict.h"
#include "od_result.h"
#include "files_py.h"
#include "engine/engine_api.h"
#include "single_py.h"
#include "py.h"
#include "engine/text.h"
#include "engine/wrapper.h"

namespace korvanis {

using py::Ref;

// Sets the Python exception for e and returns null on both paths, so a caller can hand the result
// straight back to the interpreter. It makes Python objects, so the interpreter lock must be held:
// code that fails inside a ReleaseGil scope keeps its Error and calls this after the scope ends.
// If building the exception itself fails, the exception of that failed step stays pending instead.
PyObject* to_py_err(const Error& e) {
  // A file the wrapper could not open: OSError(errno, strerror, filename), which
  // Python turns into its subclass (FileNotFoundError, PermissionError, ...).
  if (e.os_errno != 0) {
    // The name is decoded with the file-system encoding rather than strict UTF-8, so a path
    // holding bytes that are not valid text still becomes a str that Python can turn back into the
    // same path.
    Ref filename(PyUnicode_DecodeFSDefaultAndSize(e.filename.data(), static_cast<Py_ssize_t>(e.filename.size())));
    Ref exc(filename ? PyObject_CallFunction(PyExc_OSError, "isO", e.os_errno, std::strerror(e.os_errno),
                                             filename.get())
                     : nullptr);
    // OSError called with an errno and a text may build one of its subclasses, so the type given
    // to PyErr_SetObject is read from the finished object. For errno ENOENT, Py_TYPE is
    // FileNotFoundError, and an except clause for that class matches.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  }
  // By length: a message may quote a text that holds a NUL byte.
  Error explained = e;
  // The hint is looked up from the original message and appended to a copy before display()
  // formats it, so the advice becomes part of the message and e stays as the caller passed it. For
  // messages way_out does not know, the appended text is empty.
  explained.message += way_out(e.message);
  const std::string text = explained.display();
  // The "replace" handler turns bytes that are not UTF-8 into replacement characters. With strict
  // decoding, a damaged engine message would raise UnicodeDecodeError and hide the real failure.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

// Translates the errors of calls that were given a BuiltSystem. Codes -25 to -20 mean the handle
// does not fit the call and become ValueError with a fixed explanation. Every other code takes the
// ordinary route through to_py_err.
PyObject* od_error_to_py_err(const Error& e) {
  static constexpr const char* kGuardLabels[] = {
      "the config would move the frozen key mid-call \u2014 ODConfig.auto_force_model lets the fit re-pick its own "
      "force-model tier part-way through, which no frozen handle can follow; clear auto_force_model, or drop the "
      "handle and use the module-level call, which is free to choose the tier",
      "stale handle \u2014 the context's data changed after this handle was built; rebuild the handle",
      "divisor mismatch \u2014 the call's encounter-timescale divisor differs from the handle's frozen divisor; "
      "rebuild the handle",
      "force-model mismatch \u2014 the call's force model differs from the handle's frozen force model; rebuild the "
      "handle for this force model",
      "frame mismatch \u2014 the call's frame differs from the handle's frozen frame; rebuild the handle for this "
      "frame",
      "data mismatch \u2014 this handle was built from different ephemeris data than the active context; rebuild the "
      "handle after any data (re)load",
  };
  // This range check guards the array index below. The table has six labels, and code + 25 maps
  // -25 to entry 0 and -20 to entry 5; code -22, for example, gives entry 3, the force-model
  // mismatch. A label added or removed must move this range with it, or the index would leave the
  // table or pick the wrong text.
  if (e.code < -25 || e.code > -20) return to_py_err(e);
  const std::string text = std::string("BuiltSystem identity guard: ") + kGuardLabels[e.code + 25] + " (" +
                           e.display() + ")";
  py::set_error(PyExc_ValueError, text);
  return nullptr;
}

// Returns advice to append to an engine message, or an empty string when there is none. It reads
// the two globals that _initialize_impl writes after taking the lock back, so it too must run with
// the lock held, as it does when called from to_py_err.
std::string way_out(std::string_view message) {
  // The case is recognised by a piece of the engine's own wording, not by a code. If the engine's
  // text changes, the hint silently disappears while the error itself still comes through, so the
  // two have to be kept in step.
  if (message.find("failed to load the default debiasing table") != std::string_view::npos) {
    // g_context_data_dir is filled only when _initialize was given an explicit directory and made
    // its context from it. In the other cases the example shows '...' in place of a folder, since
    // the binding has no recorded path to suggest.
    const std::string table =
        "'" + (g_context_data_dir.empty() ? std::string("...") : g_context_data_dir) + "/bias.dat'";
    return ". Star-catalogue debiasing reads the bias.dat of the default data directory (KORVANIS_DATA_DIR, else "
           "the per-user one), not of the directory given to initialize: name the table with config_dict "
           "{'debiasing': {'bias_dat_path': " + table + "}} (a str or os.PathLike), set KORVANIS_DATA_DIR to a "
           "directory that holds bias.dat, or leave debiasing out with {'debiasing': {'enabled': False}}";
  }
  // This hint applies only when the context came from two kernel files. A context made from a data
  // directory can fail with the same message, and there the advice to use a data directory would
  // mislead.
  if (g_context_from_kernels && (message.find("observatory code registry not loaded") != std::string_view::npos ||
                                 message.find("observer_construction_failed") != std::string_view::npos))
    return ". This process's context was made from two kernel files (initialize(de440_path=..., gm_path=...)), "
           "which hold no observatory table: observations and observers at stations need a context made from a "
           "data directory holding obscodes_extended.json, initialize(data_dir), in a new process (a context is "
           "made once per process)";
  return {};
}

// Returns the process-wide context, or null with RuntimeError set, so a caller only has to test
// the pointer and return. The pointer stays owned by the process; callers must not free it.
KorvanisContext* context_or_raise() {
  // The acquire load pairs with the compare-exchange in _initialize_impl, so a thread that sees
  // the pointer also sees the context as it was when its builder published it.
  KorvanisContext* c = g_context.load(std::memory_order_acquire);
  if (c == nullptr) PyErr_SetString(PyExc_RuntimeError, kNotInitialized);
  return c;
}

// Rows between checks for signals, so that a call over 10^8 rows stops on
// Ctrl-C within one block; each block of rows computed runs without the interpreter lock.
constexpr std::size_t kSignalBlock = std::size_t{1} << 16;

// Returns a new reference, or null with the exception set. The length is passed explicitly, so a
// NUL byte inside s does not cut the text, and bytes that are not UTF-8 are replaced instead of
// raising.
PyObject* str_from(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Builds a list of str with the interpreter lock held. It can be as long as the number of rows in
// a call, so it looks for signals once every 65536 items, just as the row loops do between their
// blocks.
PyObject* str_list(const std::vector<std::string>& texts) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // An early return here leaves the remaining slots of the list null. That does no harm, because
    // the list has not been handed out and its destruction skips empty slots.
    PyObject* s = str_from(texts[i]);
    if (s == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to s, which is why s is a plain pointer and is not
    // released here. Wrapping it in a Ref that also released it would drop the same reference
    // twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
    if ((i + 1) % kSignalBlock == 0 && PyErr_CheckSignals() != 0) return nullptr;
  }
  return list.release();
}

// To be called while an exception from a conversion is pending: it puts the argument's name in
// front of that text, so that the caller can tell which of many arguments was refused.
void name_type_error(const char* name) { py::prefix_type_error(std::string("argument '") + name + "': "); }

// Reads an integer argument into an int32. It returns false with a message naming the argument
// when obj is not an integer or does not fit in 32 bits; callers then return null at once.
bool arg_i32(const char* name, PyObject* obj, int32_t& out) {
  // PyNumber_Index takes int and objects with __index__, such as NumPy integers, and refuses
  // floats. A code like 1.0 is therefore a TypeError and is never silently truncated.
  Ref index(PyNumber_Index(obj));
  // The value -1 is ambiguous: it is a legal input and also what PyLong_AsLongLong returns on
  // failure. It stands here for a failed index conversion too, so the next line asks
  // PyErr_Occurred before treating it as an error. The narrowing is reached only with a value that
  // was really converted.
  const long long v = index ? PyLong_AsLongLong(index.get()) : -1;
  if ((v == -1 && PyErr_Occurred()) || !py::narrow_to_i32(v, out)) {
    py::prefix_conversion_error(std::string("argument '") + name + "': ");
    return false;
  }
  return true;
}

// Appends the items of a sequence of str to out. It does not clear out first, and after a failure
// out may hold the items read before the bad one, so a caller must discard it when this returns
// false.
bool arg_str_list(const char* name, PyObject* obj, std::vector<std::string>& out) {
  // A Python str is itself a sequence of one-character strings. Without this test, passing "433"
  // where ["433"] was meant would be read as the three names "4", "3" and "3".
  if (PyUnicode_Check(obj)) {
    py::raise_type_error_for_arg(name, py::kSingleStrRefused);
    return false;
  }
  // Sets, generators and dicts do not pass the sequence check, so the order of the names is always
  // the order in which the caller wrote them, and no one-shot iterator is consumed.
  if (!PySequence_Check(obj)) {
    py::raise_type_error_for_arg(name, "'" + py::type_name(obj) + "' object is not a sequence");
    return false;
  }
  Ref it(PyObject_GetIter(obj));
  if (!it) {
    name_type_error(name);
    return false;
  }
  // PyIter_Next gives a new reference, so owned takes it at once. The reference is then released
  // on the early return as well as at the end of each pass.
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref owned(item);
    std::string s;
    if (!py::required_str(name, item, s)) return false;
    out.push_back(std::move(s));
  }
  // PyIter_Next returns null both at the end and when the iteration raised. Only the pending
  // exception tells them apart; without this test, a failing iterator would look like a shorter
  // list.
  if (PyErr_Occurred()) {
    name_type_error(name);
    return false;
  }
  return true;
}

namespace {

// Defines the entry point fn that the function table names, with the two-argument signature of
// METH_NOARGS, around a body called fn_impl that takes nothing. For _versions it makes _versions()
// call _versions_impl() inside guarded, so the _impl function has to be defined before the macro
// is used.
#define KORVANIS_NOARGS(fn) \
  PyObject* fn(PyObject*, PyObject*) { return guarded([&] { return fn##_impl(); }); }

// "utc" or "tdb" in any ASCII letter case: 0 or 1; ValueError otherwise.
std::optional<int32_t> parse_time_scale(const std::string& scale) {
  // The comparison and the error text both use the lower-case form, so "UTC" is accepted as "utc",
  // while an unknown "TT" is reported as "tt". The codes returned, 0 and 1, are those that
  // mjd_to_iso and iso_to_mjd take.
  const std::string lower = ascii_lower(scale);
  if (lower == "utc") return 0;
  if (lower == "tdb") return 1;
  Error e = Error::own("unknown time scale: " + debug_quoted(lower) + " (expected \"utc\" or \"tdb\")");
  PyErr_SetString(PyExc_ValueError, e.display().c_str());
  return std::nullopt;
}

// ---- context ----

constexpr const char* kOfflineNotice =
    "korvanis: KORVANIS_OFFLINE=1 \u2014 building the context in strict-offline mode (no downloads). Kernels must "
    "already be present in the data directory; the constructor will fail naming any that are not.\n";

// Builds the context in four stages: read every argument into C++ values, release the lock and
// call the engine, take the lock back and publish the pointer, then turn any failure into an
// exception. The Python objects in args are used only in the first stage.
PyObject* _initialize_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  // None of the four arguments is required, and one that was left out stays a null pointer in a,
  // which the code below tests for. The type checks that follow come before the look at g_context,
  // so they run on a repeated call too.
  if (!py::parse_args("_initialize", args, nargs, kwnames, {"data_dir", "de440_path", "gm_path", "refresh"}, 0, a))
    return nullptr;
  // The flags, not the strings, record whether a path was given. They decide between the two
  // engine constructors and whether the engine gets a directory or a null pointer for its default
  // one.
  bool has_dir = false, has_de = false, has_gm = false;
  std::string dir, de, gm;
  if (!py::optional_path("data_dir", a[0], has_dir, dir) || !py::optional_path("de440_path", a[1], has_de, de) ||
      !py::optional_path("gm_path", a[2], has_gm, gm))
    return nullptr;
  bool refresh = true;
  if (a[3] != nullptr) {
    // Truth testing alone would take a str such as "False" as true and start a download the caller
    // meant to prevent, so a value that is not a bool is refused before it is tested.
    if (!py::is_bool(a[3])) {
      py::raise_type_error_for_arg("refresh", "'" + py::type_name(a[3]) + "' object is not a bool");
      return nullptr;
    }
    const int t = PyObject_IsTrue(a[3]);
    if (t < 0) return nullptr;
    refresh = t != 0;
  }
  // Once a context is built, a later call checks nothing more.
  if (g_context.load(std::memory_order_acquire) != nullptr) Py_RETURN_NONE;
  // A lone kernel path would silently fall back to the data directory: refuse it.
  if (has_de != has_gm) {
    PyErr_SetString(PyExc_ValueError, "de440_path and gm_path must be given together");
    return nullptr;
  }

  // Result has no empty state, so made starts as an error holding nothing. Every branch in the
  // block below replaces it, either with the context or with the reason there is none.
  Result<KorvanisContext*> made = std::unexpected(Error{});
  {
    // Building a context may download files and read large kernels, so other Python threads run
    // meanwhile. From here to the end of the block only the copied strings are used. A second
    // thread may enter the same block and build a context of its own, which the exchange further
    // down sorts out.
    py::ReleaseGil unlocked;
    const EngineApi& api = engine_api();
    if (has_de) {
      auto de_c = path_to_cstring(de);
      // The second path is converted only when the first one succeeded; otherwise an empty result
      // stands in. The tests below look at de_c first, so when both paths are bad the error names
      // the DE440 path.
      auto gm_c = de_c ? path_to_cstring(gm) : Result<std::string>(std::string());
      if (!de_c) {
        made = std::unexpected(std::move(de_c.error()));
      } else if (!gm_c) {
        made = std::unexpected(std::move(gm_c.error()));
      } else if (KorvanisContext* c = api.korvanis_context_new_minimal(de_c->c_str(), gm_c->c_str())) {
        made = c;
      } else {
        // The constructor reports failure only by returning null and has no status to pass on, so
        // -1 is used as the code next to the engine's last error text.
        Error e = Error::from_last_error(-1);
        e.message = collapse_download_error_prefixes(e.message);
        made = std::unexpected(std::move(e));
      }
    } else {
      Result<std::string> dir_c = has_dir ? path_to_cstring(dir) : Result<std::string>(std::string());
      if (!dir_c) {
        made = std::unexpected(std::move(dir_c.error()));
      } else {
        // The mode starts from the caller's refresh flag. The environment is consulted only when
        // refreshing was asked for: with refresh=False the mode is already off, and no notice is
        // printed.
        uint8_t mode = refresh ? KORVANIS_DATA_REFRESH_ON : KORVANIS_DATA_REFRESH_OFF;
        if (refresh) {
          auto off = offline_env_value();
          // Only the exact value "1" switches to offline. Another value, such as "true", leaves
          // refreshing on.
          if (off && *off == "1") {
            mode = KORVANIS_DATA_REFRESH_OFF;
            // The notice goes straight to C stderr because the interpreter lock is not held here,
            // and writing through sys.stderr would need it. The flush makes it appear before the
            // constructor starts, which may take long.
            std::fputs(kOfflineNotice, stderr);
            std::fflush(stderr);
          }
        }
        const CDataDirOptions options{mode, KORVANIS_DATA_TIER_STANDARD};
        // A null directory asks the engine for its default one, which differs from passing an
        // empty text. The options are a local passed by address, so they must stay alive until
        // this call returns.
        KorvanisContext* c = api.korvanis_context_from_data_dir_with(has_dir ? dir_c->c_str() : nullptr, &options);
        if (c != nullptr) {
          made = c;
        } else {
          Error e = Error::from_last_error(-1);
          e.message = collapse_download_error_prefixes(e.message);
          // The list of absent files decides the kind of exception. If it has entries, the code
          // becomes -2 and the end of the function raises FileNotFoundError. If it is empty,
          // check_data_dir gets the error and the directory, and its result goes through
          // to_py_err.
          e.missing_data_files = missing_data_files();
          if (!e.missing_data_files.empty()) e.code = -2;
          else e = check_data_dir(std::move(e), has_dir ? std::optional<std::string>(dir) : std::nullopt);
          made = std::unexpected(std::move(e));
        }
      }
    }
  }
  if (made) {
    // Publishing needs an atomic exchange rather than a plain store, since two threads may have
    // passed the early test while g_context was still null and each built a context. The first to
    // swap null for its pointer wins, and the pointer is never replaced afterwards by this
    // function.
    KorvanisContext* expected = nullptr;
    if (g_context.compare_exchange_strong(expected, *made, std::memory_order_acq_rel)) {
      // The two globals are written only by the winner and with the interpreter lock held again,
      // so they describe the context that is really in use. Writing them before the exchange would
      // let the losing call overwrite them with its own arguments.
      g_context_from_kernels = has_de;
      // An explicit directory is remembered for the advice that way_out gives. With the default
      // directory the string stays empty, and the advice shows '...' instead.
      if (!has_de && has_dir) g_context_data_dir = dir;
    } else {
      // The losing thread frees the context it built, which nobody else has seen, and still
      // returns None: the process has a context, though perhaps one made from the other call's
      // arguments.
      engine_api().korvanis_context_free(*made);
    }
    Py_RETURN_NONE;
  }
  const Error& e = made.error();
  // Errors without a list of absent files need no extra attribute, so they take the common route:
  // OSError when they carry an errno, otherwise RuntimeError.
  if (e.missing_data_files.empty()) return to_py_err(e);
  // The list, the text and the exception are each checked before the next step. If one cannot be
  // made, its own exception is pending and returning null passes that on.
  Ref names(PyList_New(0));
  if (!names) return nullptr;
  for (const std::string& n : e.missing_data_files) {
    Ref s(str_from(n));
    if (!s || PyList_Append(names.get(), s.get()) != 0) return nullptr;
  }
  Ref text(str_from(e.display()));
  if (!text) return nullptr;
  // The exception is created with the text as its only argument, so errno and filename stay None:
  // several files may be missing, and no single name would be right. The names travel in the
  // missing_data_files attribute set on the instance, which is why the instance and not just a
  // text is raised.
  Ref exc(PyObject_CallFunctionObjArgs(PyExc_FileNotFoundError, text.get(), nullptr));
  if (!exc || PyObject_SetAttrString(exc.get(), "missing_data_files", names.get()) != 0) return nullptr;
  PyErr_SetObject(PyExc_FileNotFoundError, exc.get());
  return nullptr;
}
KORVANIS_FAST(_initialize)

// ---- data directory and versions ----

PyObject* _download_data_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Provisions a data directory and returns its path without touching g_context. It can therefore
  // run before _initialize, to fill a directory that a later call reads offline.
  PyObject* a[1];
  if (!py::parse_args("_download_data", args, nargs, kwnames, {"data_dir"}, 0, a)) return nullptr;
  bool has_dir = false;
  std::string dir;
  if (!py::optional_path("data_dir", a[0], has_dir, dir)) return nullptr;
  Result<std::string> result = std::string();
  {
    // The whole operation, including the environment lookup and the first loading of the engine
    // library, runs without the lock. The outcome is carried out of the block in result and turned
    // into a Python object only afterwards.
    py::ReleaseGil unlocked;
    auto off = offline_env_value();
    if (off && *off == "1") {
      result = std::unexpected(Error::own(
          "KORVANIS_OFFLINE=1 is set \u2014 refusing to provision kernels, because downloading them is the entire "
          "operation and there is no offline form of it. Build the context against an already-provisioned directory "
          "with `refresh: false` (Python `refresh=False`, CLI `--no-refresh`), or unset KORVANIS_OFFLINE for the "
          "process that must provision."));
    } else {
      Result<std::string> dir_c = has_dir ? path_to_cstring(dir) : Result<std::string>(std::string());
      if (!dir_c) {
        result = std::unexpected(std::move(dir_c.error()));
      } else {
        const EngineApi& api = engine_api();
        const int32_t status = api.korvanis_download_data(has_dir ? dir_c->c_str() : nullptr);
        if (status != 0) {
          Error e = Error::from_last_error(status);
          // The engine's text is read before missing_data_files is asked for, and then tidied.
          // Unlike _initialize, this function does not raise a FileNotFoundError carrying the
          // names: the error goes through to_py_err, so it is a RuntimeError unless it has an
          // errno.
          e.message = collapse_download_error_prefixes(e.message);
          e.missing_data_files = missing_data_files();
          result = std::unexpected(check_data_dir(std::move(e), has_dir ? std::optional<std::string>(dir) : std::nullopt));
        } else {
          // A directory the caller named is returned exactly as it was read from the argument.
          // Only when none was given is the default looked up, and if that lookup fails, the call
          // fails although the download itself succeeded.
          result = has_dir ? Result<std::string>(dir) : default_data_dir();
        }
      }
    }
  }
  if (!result) return to_py_err(result.error());
  return str_from(*result);
}
KORVANIS_FAST(_download_data)

PyObject* _default_data_dir_impl() {
  // The path is only worked out here; nothing is created or downloaded. A failure to determine it
  // is an Error and not an empty string, so a caller cannot mistake it for the current directory.
  auto d = default_data_dir();
  if (!d) return to_py_err(d.error());
  return str_from(*d);
}
KORVANIS_NOARGS(_default_data_dir)

PyObject* _version_string_impl() {
  const EngineApi& api = engine_api();
  char* text = api.korvanis_version_string();
  if (text == nullptr) return to_py_err(Error::from_last_error(-1));
  // The view points into memory the engine allocated and is valid only until korvanis_string_free
  // below. The text is copied into out before that call, and nothing may use s after it.
  std::string_view s(text);
  Result<std::string> out = valid_utf8(s) ? Result<std::string>(std::string(s))
                                          : std::unexpected(Error::own("version string is not valid UTF-8"));
  // The string is freed after both outcomes, the copy and the UTF-8 refusal, because the error is
  // returned only on the next line. An early return placed above this one would leak it.
  api.korvanis_string_free(text);
  if (!out) return to_py_err(out.error());
  return str_from(*out);
}
KORVANIS_NOARGS(_version_string)

PyObject* _versions_impl() {
  const EngineApi& api = engine_api();
  CVersions v{};
  const int32_t status = api.korvanis_versions(&v);
  if (status != 0) return to_py_err(Error::from_last_error(status));
  std::vector<std::string> fields;
  std::optional<Error> failed;
  // The order of this list is the order of the returned tuple. Each field is copied into an owned
  // string, and the loop stops at the first one that cannot be read, keeping its error in failed
  // rather than returning at once.
  for (const char* f : {v.korvanis_core, v.pelmondrie, v.tarsk, v.fesko}) {
    auto r = version_field_from_cstr(f);
    if (!r) {
      failed = std::move(r.error());
      break;
    }
    fields.push_back(std::move(*r));
  }
  // The engine's record is released here on both paths, before any Python object is made. That is
  // why the loop above breaks out instead of returning.
  api.korvanis_versions_free(&v);
  if (failed) return to_py_err(*failed);
  Ref tuple(PyTuple_New(4));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* s = str_from(fields[static_cast<std::size_t>(i)]);
    if (s == nullptr) return nullptr;
    // PyTuple_SetItem takes over the reference to s. Reaching this loop means that all four fields
    // were read, so the index never passes the end of fields.
    PyTuple_SetItem(tuple.get(), i, s);
  }
  return tuple.release();
}
KORVANIS_NOARGS(_versions)

// ---- time scales ----

// row(i) (an error or nothing) for i in [0, n), in order, in blocks; false
// with the exception set at the first error or a pending signal.
template <class Row>
bool rows_in_blocks(std::size_t n, Row row) {
  // Each pass handles at most 65536 rows. For n = 150000 the blocks are 0 to 65535, 65536 to
  // 131071 and 131072 to 149999. With n = 0 the loop body never runs and the function returns
  // true, so empty input gives an empty result.
  for (std::size_t start = 0; start < n; start += kSignalBlock) {
    const std::size_t end = std::min(n, start + kSignalBlock);
    std::optional<Error> failed;
    {
      // The lock is released for one block at a time, so row must touch only C++ data: no Python
      // object, and no call that may raise. The end of this inner scope takes the lock back, which
      // the error conversion and the signal check below depend on.
      py::ReleaseGil unlocked;
      // The loop stops at the first row that returns an error. Rows are taken in order, so the
      // error reported is the one with the lowest index, whatever later rows hold.
      for (std::size_t i = start; i < end && !failed; ++i) failed = row(i);
    }
    // The comma expression sets the exception, discards the null that to_py_err returns and yields
    // false, so the caller only has to return null.
    if (failed) return to_py_err(*failed), false;
    // A signal handler can run only with the lock held and in the interpreter, so Ctrl-C is
    // noticed between blocks. When a handler raises, its exception is already pending and the rows
    // done so far are dropped with the caller's vector.
    if (PyErr_CheckSignals() != 0) return false;
  }
  return true;
}


// Converts by way of text: each MJD is written as an ISO instant in its own scale's terms, and
// that text is read back as an MJD of the target scale. The result is therefore no finer than what
// the text carries.
PyObject* _convert_epochs_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!py::parse_args("_convert_epochs", args, nargs, kwnames, {"mjd", "from_scale", "to_scale"}, 3, a)) return nullptr;
  py::F64Array mjd;
  std::string from_s, to_s;
  // The checks run from left to right and stop at the first failure. The array is acquired as
  // one-dimensional, so a two-dimensional one is refused here rather than flattened.
  if (!mjd.acquire("mjd", a[0], 1) || !py::required_str("from_scale", a[1], from_s) ||
      !py::required_str("to_scale", a[2], to_s))
    return nullptr;
  auto from = parse_time_scale(from_s);
  if (!from) return nullptr;
  auto to = parse_time_scale(to_s);
  if (!to) return nullptr;
  // The values are taken out of the NumPy array into a vector while the lock is held. The rows can
  // then be read and overwritten without it, and the caller's array is never changed.
  std::vector<double> out = mjd.values();
  // Equal scales return the values untouched. Sending them through text would cost time and could
  // change their last digits.
  if (*from == *to) return py::f64_array(std::move(out));
  // Each row replaces only its own element, so the conversion can work in place. If a row fails,
  // the half-converted vector is discarded and the caller gets only the exception.
  if (!rows_in_blocks(out.size(), [&](std::size_t i) -> std::optional<Error> {
        auto iso = mjd_to_iso(*from, out[i]);
        if (!iso) return std::move(iso.error());
        // Note the argument order: mjd_to_iso takes the scale first, while iso_to_mjd takes it
        // last. As an example, TDB has been about 69.18 s ahead of UTC since 2017, so 60000.0 in
        // UTC comes back as about 60000.00080 in TDB.
        auto r = iso_to_mjd(*iso, *to);
        if (!r) return std::move(r.error());
        out[i] = *r;
        return std::nullopt;
      }))
    return nullptr;
  return py::f64_array(std::move(out));
}
KORVANIS_FAST(_convert_epochs)

PyObject* _iso_to_mjd_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Works in two passes: first every text is copied out of Python with the lock held, then the
  // copies are parsed in blocks without it. The scale is read after the texts, so with both wrong
  // the error is about iso.
  PyObject* a[2];
  if (!py::parse_args("_iso_to_mjd", args, nargs, kwnames, {"iso", "scale"}, 2, a)) return nullptr;
  // A single str is a sequence as well, so it needs its own refusal. Otherwise
  // "2024-03-01T12:00:00Z" would be split into characters, and each would fail to parse with a
  // confusing message.
  if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0])) {
    const std::string n = py::type_name(a[0]);
    py::raise_type_error_for_arg("iso", PyUnicode_Check(a[0]) ? std::string(py::kSingleStrRefused)
                                                               : "'" + n + "' object is not a sequence");
    return nullptr;
  }
  std::vector<std::string> texts;
  {
    // The braces end the life of the iterator before the conversion starts, so no Python iterator
    // is kept while the lock is released.
    Ref it(PyObject_GetIter(a[0]));
    if (!it) return nullptr;
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref owned(item);
      std::string s;
      if (!py::required_str("iso", item, s)) return nullptr;
      texts.push_back(std::move(s));
      // The size grows by one in each pass, so this test is true after 65536 texts, after 131072
      // and so on. Without it, Ctrl-C would go unnoticed until a very long list had been copied.
      if (texts.size() % kSignalBlock == 0 && PyErr_CheckSignals() != 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  std::string scale_s;
  if (!py::required_str("scale", a[1], scale_s)) return nullptr;
  auto scale = parse_time_scale(scale_s);
  if (!scale) return nullptr;
  // The output has its full size before the lock is released, so that the rows write by index and
  // nothing grows while they run. An empty sequence gives an array of length 0.
  std::vector<double> out(texts.size());
  if (!rows_in_blocks(texts.size(), [&](std::size_t i) -> std::optional<Error> {
        auto r = iso_to_mjd(texts[i], *scale);
        if (!r) return std::move(r.error());
        out[i] = *r;
        return std::nullopt;
      }))
    return nullptr;
  return py::f64_array(std::move(out));
}
KORVANIS_FAST(_iso_to_mjd)

PyObject* _mjd_to_iso_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("_mjd_to_iso", args, nargs, kwnames, {"mjd", "scale"}, 2, a)) return nullptr;
  py::F64Array mjd;
  std::string scale_s;
  if (!mjd.acquire("mjd", a[0], 1) || !py::required_str("scale", a[1], scale_s)) return nullptr;
  auto scale = parse_time_scale(scale_s);
  if (!scale) return nullptr;
  const std::vector<double> values = mjd.values();
  // One string is prepared per value, so each row fills its own slot without the lock. The Python
  // strings are made afterwards by str_list, which needs the lock and does its own signal checks.
  std::vector<std::string> texts(values.size());
  if (!rows_in_blocks(values.size(), [&](std::size_t i) -> std::optional<Error> {
        auto r = mjd_to_iso(*scale, values[i]);
        if (!r) return std::move(r.error());
        texts[i] = std::move(*r);
        return std::nullopt;
      }))
    return nullptr;
  return str_list(texts);
}
KORVANIS_FAST(_mjd_to_iso)

// ---- 6x6 helpers ----

Result<std::pair<double, std::array<double, 6>>> dominant_eigenpair(const std::array<double, 36>& m) {
  // Asks the engine for the eigenvalue of largest magnitude and its eigenvector. The result is
  // filled in place: first holds the eigenvalue and second the six components. The sign matters to
  // callers, because for a matrix whose strongest eigenvalue is negative, first is negative.
  std::pair<double, std::array<double, 6>> out{};
  const int32_t status = engine_api().korvanis_eigenvector_max_6x6(m.data(), &out.first, out.second.data());
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  return out;
}

// Reads a NumPy matrix into a fixed array of 36 doubles. The caller supplies arr, which holds the
// acquired array, and the text for a wrong shape; a wrong type or rank is refused by acquire
// first.
bool read_6x6(const char* name, PyObject* obj, py::F64Array& arr, std::array<double, 36>& m, const char* shape_error) {
  if (!arr.acquire(name, obj, 2)) return false;
  if (arr.shape(0) != 6 || arr.shape(1) != 6) {
    PyErr_SetString(PyExc_ValueError, shape_error);
    return false;
  }
  // Elements are copied one by one through at(i, j), in row order: row 1, column 2 lands at index
  // 8. Going through the accessor instead of copying a block of memory keeps strided views
  // correct.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m[static_cast<std::size_t>(6 * i + j)] = arr.at(i, j);
  return true;
}

PyObject* _eigenvector_max_6x6_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("_eigenvector_max_6x6", args, nargs, kwnames, {"matrix"}, 1, a)) return nullptr;
  py::F64Array arr;
  std::array<double, 36> m{};
  if (!read_6x6("matrix", a[0], arr, m, "matrix must be 6x6")) return nullptr;
  auto pair = dominant_eigenpair(m);
  if (!pair) return to_py_err(pair.error());
  Ref vec(py::f64_array(std::vector<double>(pair->second.begin(), pair->second.end())));
  if (!vec) return nullptr;
  // The O format adds a reference of its own, so the tuple keeps the array alive after vec lets go
  // of it at the end of the function.
  return Py_BuildValue("(dO)", pair->first, vec.get());
}
KORVANIS_FAST(_eigenvector_max_6x6)

PyObject* _split_gaussian_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Replaces one Gaussian by k equal ones placed along the eigenvector v of the largest eigenvalue
  // lambda. The components are spaced delta apart, and each gets a smaller variance s2 along v,
  // while the other directions keep theirs. Everything is checked first, so that no array is made
  // for input that is refused.
  PyObject* a[3];
  if (!py::parse_args("_split_gaussian", args, nargs, kwnames, {"mean", "covariance", "k"}, 3, a)) return nullptr;
  py::F64Array mean_arr, cov_arr;
  if (!mean_arr.acquire("mean", a[0], 1) || !cov_arr.acquire("covariance", a[1], 2)) return nullptr;
  uint64_t k_ull = 0;
  // arg_count refuses a negative or non-integer k, so k_ull is a plain count from here on. Zero is
  // allowed and gives arrays of lengths 0, (0, 6) and (0, 6, 6).
  if (!py::arg_count("k", a[2], k_ull)) return nullptr;
  if (mean_arr.shape(0) != 6) {
    PyErr_SetString(PyExc_ValueError, "mean must have 6 elements");
    return nullptr;
  }
  if (cov_arr.shape(0) != 6 || cov_arr.shape(1) != 6) {
    PyErr_SetString(PyExc_ValueError, "covariance must be 6x6");
    return nullptr;
  }
  // k·36 doubles must be addressable before anything is allocated.
  constexpr unsigned long long kMax = PY_SSIZE_T_MAX / (36 * sizeof(double));
  // With 8-byte doubles one covariance takes 288 bytes, so on a 64-bit system the limit is about
  // 3.2e16 components. Below it, k * 36 * 8 cannot overflow, and the resize calls further down
  // fail with bad_alloc, which is caught there, rather than with a length error, which is not.
  if (k_ull > kMax) {
    PyErr_SetString(PyExc_MemoryError, "k is too large: the split cannot be held in memory");
    return nullptr;
  }
  const std::size_t k = static_cast<std::size_t>(k_ull);
  std::array<double, 6> m{};
  std::array<double, 36> p{};
  for (int i = 0; i < 6; ++i) m[static_cast<std::size_t>(i)] = mean_arr.at(i);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) p[static_cast<std::size_t>(6 * i + j)] = cov_arr.at(i, j);
  // The engine returns the eigenvalue of largest magnitude, not the largest one. For a valid
  // covariance these are the same; a negative lambda shows at once that the matrix is not one.
  auto pair = dominant_eigenpair(p);
  if (!pair) return to_py_err(pair.error());
  const double lambda = pair->first;
  const std::array<double, 6>& v = pair->second;
  // A covariance has no negative eigenvalue: the split of one that has would
  // spread its components by the square root of a negative number (NaN). The
  // smallest eigenvalue is lambda minus the largest of lambda*I - P, whose
  // eigenvalues are all >= 0 when lambda is the largest of P.
  std::optional<double> smallest;
  // For a lambda that is negative, infinite or NaN, smallest stays empty and the test below
  // refuses the matrix. The second eigenvalue computation is skipped, since the shift would mean
  // nothing.
  if (std::isfinite(lambda) && lambda >= 0.0) {
    std::array<double, 36> shifted{};
    // The indices 0, 7, 14, 21, 28 and 35 are the diagonal of a 6x6 matrix stored by rows, so i %
    // 7 == 0 picks exactly those. For P = diag(4, 1, 1, 1, 1, -2), lambda is 4 and the shifted
    // matrix is diag(0, 3, 3, 3, 3, 6).
    for (std::size_t i = 0; i < 36; ++i) shifted[i] = (i % 7 == 0 ? lambda : 0.0) - p[i];
    auto gap = dominant_eigenpair(shifted);
    if (!gap) return to_py_err(gap.error());
    // The largest eigenvalue of the shifted matrix belongs to the smallest one of P. In the
    // example it is 6, so smallest becomes 4 - 6 = -2, and the matrix is refused.
    smallest = lambda - gap->first;
  }
  // The tolerance is relative to lambda, because rounding can leave an eigenvalue of a singular
  // covariance slightly below zero. With lambda = 4, values down to -4e-9 pass. A matrix of zeros
  // passes too, with both sides of the comparison equal to zero.
  if (!smallest || *smallest < -1e-9 * lambda) {
    // When smallest was never computed, lambda is itself the offending value, so the message
    // quotes that one.
    py::set_error(PyExc_ValueError, "covariance is not positive semi-definite: it has the eigenvalue " +
                                        plain_number(smallest.value_or(lambda)) +
                                        ", and a split along it would spread its components by a square root of a "
                                        "negative variance");
    return nullptr;
  }
  const double kd = static_cast<double>(k);
  // The spacing is 2 * sqrt(lambda / k). With lambda = 4 and k = 2 it is about 2.828. For k = 0
  // the division must not be reached, and for k = 1 there is nothing to space, so delta is 0 in
  // both cases.
  const double delta = k >= 2 ? 2.0 * std::sqrt(lambda) / std::sqrt(kd) : 0.0;
  double s2 = lambda;
  // Points spaced delta apart in equal numbers have the variance (k * k - 1) * delta^2 / 12, and
  // this is taken off lambda so that spread and component variance add up to it. For lambda = 4
  // and k = 2 the spread is 3 * 8 / 12 = 2, leaving s2 = 2. For k = 3 the spread is 8/9 of lambda.
  if (k >= 2) s2 = lambda - static_cast<double>(static_cast<uint64_t>(k) * k - 1) * delta * delta / 12.0;
  // The floor keeps the component variance from reaching zero or going negative. For k = 4 the
  // spread alone is 1.25 * lambda, so the line above gives -0.25 * lambda and the floor of 0.01 *
  // lambda is used.
  if (!std::isnan(s2)) s2 = std::max(s2, 0.01 * lambda);
  std::array<double, 36> pc{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      const auto ij = static_cast<std::size_t>(6 * i + j);
      // Subtracting the outer product of v, scaled by lambda - s2, lowers the variance along a
      // unit vector v from lambda to s2 and leaves perpendicular directions alone. For P = diag(4,
      // 1, 1, 1, 1, 1) and k = 2 only the first entry changes, from 4 to 2. With k = 1 the factor
      // is 0 and P is kept.
      pc[ij] = p[ij] - v[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(j)] * (lambda - s2);
    }
  std::vector<double> weights, means, covs;
  try {
    // The weights are equal and sum to 1 up to rounding. With k = 0 the value would be infinite,
    // but assign stores no element, so it never appears in the result.
    weights.assign(k, 1.0 / kd);
    means.resize(k * 6);
    covs.resize(k * 36);
  } catch (const std::bad_alloc&) {
    // Each component takes 43 doubles: 1 weight, 6 means and 36 covariance entries, or 344 bytes.
    // A k of one thousand million therefore reports 344000000000 bytes. The message is built here
    // because a bare MemoryError would not tell the caller which argument to lower.
    py::set_error(PyExc_MemoryError, "k = " + std::to_string(k) + " components take " +
                                         std::to_string(static_cast<unsigned long long>(k) * 43 * sizeof(double)) +
                                         " bytes, more than can be allocated");
    return nullptr;
  }
  for (std::size_t j = 0; j < k; ++j) {
    // Offsets are symmetric about the mean, so the mixture keeps it. For lambda = 4, k = 2 gives
    // about -1.414 and +1.414, and k = 3 gives about -2.309, 0 and +2.309. An odd k has its middle
    // component exactly at the mean.
    const double offset = (static_cast<double>(j) - (kd - 1.0) / 2.0) * delta;
    for (std::size_t i = 0; i < 6; ++i) means[6 * j + i] = m[i] + offset * v[i];
    // Every component has the same covariance, so pc is computed once and copied k times. The
    // arrays are filled in row order, which the shapes given to f64_array below rely on: (k, 6)
    // for the means and (k, 6, 6) for these.
    std::copy(pc.begin(), pc.end(), covs.begin() + static_cast<std::ptrdiff_t>(36 * j));
  }
  const auto kk = static_cast<Py_ssize_t>(k);
  Ref w(py::f64_array(std::move(weights)));
  if (!w) return nullptr;
  Ref mm(py::f64_array(std::move(means), {kk, 6}));
  if (!mm) return nullptr;
  Ref cc(py::f64_array(std::move(covs), {kk, 6, 6}));
  if (!cc) return nullptr;
  Ref dict(PyDict_New());
  // PyDict_SetItemString adds its own reference and takes none over, so w, mm and cc are released
  // normally when the function ends, whether or not all three insertions succeed.
  if (!dict || PyDict_SetItemString(dict.get(), "weights", w.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "means", mm.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "covariances", cc.get()) != 0)
    return nullptr;
  return dict.release();
}
KORVANIS_FAST(_split_gaussian)

// ---- BuiltSystem ----

struct BuiltSystemObject {
  // The object header has to be the first member: the functions below cast between PyObject* and
  // BuiltSystemObject*, and the interpreter reads its reference count and type from the start of
  // the memory. The handle after it is owned by this object and freed in builtsystem_dealloc.
  PyObject_HEAD
  KorvanisBuiltSystem* handle;
  // This field and the two below are copies of the handle's key, taken once in make_builtsystem.
  // No setter exists for them, so the attributes and repr can read them without asking the engine.
  double encounter_timescale_divisor;
  int32_t force_model;
  int32_t frame;
};

// Created once by module_body and kept for the life of the process. It is null until then, a case
// that builtsystem_arg allows for.
PyObject* g_builtsystem_type = nullptr;

// What the engine reports of a handle: its frozen key, flags, perturbers and kernels.
struct KernelEntry {
  // Runs from 0 to 4, as read_description guarantees, and serves as an index into the kKinds table
  // in builtsystem_describe.
  uint32_t kind;
  uint8_t provenance;  // 0 file, 1 in memory, 2 built-in
  // Which texts are filled depends on provenance: a file has path and sha256, a built-in kernel
  // has name, and a kernel held in memory has none of them. The reader of an entry must look at
  // provenance, not at whether a text is empty.
  std::string path, sha256, name;
  uint64_t bytes = 0;
};
// An owned copy of the engine's record. It holds no pointer into engine memory, so it stays valid
// after describe_handle has released the record.
struct Description {
  uint32_t force_model, frame;
  double divisor;
  bool relativistic, asteroids, has_bpc;
  std::vector<int32_t> perturbers;
  std::vector<KernelEntry> kernels;
};

// Copies and checks the engine's record. Codes outside the known ranges become errors instead of
// being passed on, because builtsystem_describe later uses kind and provenance as array indexes
// without testing them again.
Result<Description> read_description(const CBuiltSystemDescription& c) {
  if (c.force_model >= 3) return std::unexpected(Error::own("unknown force-model tier code " + std::to_string(c.force_model)));
  if (c.frame > 2) return std::unexpected(Error::own("unknown frame code: " + std::to_string(c.frame)));
  // The values are matched to the members of Description by position, so reordering the struct
  // means reordering this list. The two empty braces are the perturbers and the kernels, which are
  // filled below.
  Description d{c.force_model, c.frame, c.encounter_timescale_divisor, c.relativistic != 0, c.asteroids != 0,
                c.has_bpc != 0, {}, {}};
  // A null array leaves the list empty, whatever the count says, so the count is used only
  // together with a real pointer.
  if (c.perturber_origins != nullptr)
    d.perturbers.assign(c.perturber_origins, c.perturber_origins + c.perturber_origin_count);
  if (c.kernels != nullptr) {
    for (std::size_t i = 0; i < c.kernel_count; ++i) {
      const CKernelManifestEntry& k = c.kernels[i];
      if (k.kind >= 5) return std::unexpected(Error::own("unknown kernel kind tag " + std::to_string(k.kind)));
      KernelEntry e{k.kind, k.provenance, {}, {}, {}, 0};
      // Only the texts that belong to a record's provenance are tested for null and read. A file
      // without a path or a hash is refused, since an empty text would look like a complete
      // manifest entry.
      if (k.provenance == 0) {
        if (k.path == nullptr) return std::unexpected(Error::own("FILE kernel record has a null path"));
        if (k.sha256 == nullptr) return std::unexpected(Error::own("FILE kernel record has a null sha256"));
        e.path = utf8_lossy(k.path);
        e.sha256 = utf8_lossy(k.sha256);
        e.bytes = k.bytes;
      } else if (k.provenance == 2) {
        if (k.name == nullptr) return std::unexpected(Error::own("BUILT_IN kernel record has a null name"));
        e.name = utf8_lossy(k.name);
      } else if (k.provenance != 1) {
        return std::unexpected(Error::own("unknown kernel provenance tag " + std::to_string(k.provenance)));
      }
      d.kernels.push_back(std::move(e));
    }
  }
  return d;
}

// Asks the engine; the record is released whenever the engine filled it.
Result<Description> describe_handle(const KorvanisBuiltSystem* handle) {
  const EngineApi& api = engine_api();
  CBuiltSystemDescription c{};
  const int32_t status = api.korvanis_builtsystem_describe(handle, &c);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // Starts as an error only because Result needs a value; read_description replaces it. The
  // variable lives outside the try block so that the record can be released before d is returned.
  Result<Description> d = std::unexpected(Error{});
  try {
    // Copying the strings and vectors can throw when memory runs out. The handler releases the
    // record and passes the exception on; without it, that path would leak what the engine
    // allocated.
    d = read_description(c);
  } catch (...) {
    api.korvanis_builtsystem_description_free(&c);
    throw;
  }
  api.korvanis_builtsystem_description_free(&c);
  return d;
}

// Builds the engine handle with the lock released and wraps it; frees it if wrapping fails.
// The constructor keeps the caller's tier and frame and takes the engine's divisor
// (the caller's when the handle cannot be described); for_od takes the whole
// described key and refuses a handle it cannot describe.
PyObject* make_builtsystem(PyTypeObject* type, int32_t tier, int32_t frame, double divisor, bool for_od) {
  // Serves both the constructor and for_od, which differ in the engine call used and in where the
  // stored key comes from. It must be entered with the lock held and returns a new reference, or
  // null with the exception set.
  KorvanisContext* context = g_context.load(std::memory_order_acquire);
  if (context == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, kNotInitialized);
    return nullptr;
  }
  // The tier is checked here so that an unknown one gives a clear text without an engine call. The
  // accepted codes are 0, 1 and 2.
  if (tier < 0 || tier > 2) {
    PyErr_Format(PyExc_RuntimeError, "unknown or unsupported force model tier: %d", static_cast<int>(tier));
    return nullptr;
  }
  // The frame is tested only for the constructor, because for_od lets the engine choose it. This
  // check accepts code 2 as a known frame; whether a handle can be built for it is decided by the
  // engine call.
  if (!for_od && (frame < 0 || frame > 2)) return to_py_err(Error::own("unknown frame code: " + std::to_string(frame)));
  KorvanisBuiltSystem* handle = nullptr;
  std::optional<Error> failed;
  // If the block below leaves failed empty, described has been set, for the constructor as well as
  // for for_od. The dereferences near the end of the function depend on this, so any new branch in
  // the block must set one of the two.
  std::optional<Description> described;
  {
    py::ReleaseGil unlocked;
    const EngineApi& api = engine_api();
    // The two engine functions order their arguments differently: the constructor's takes the
    // divisor after the output pointer. The for_od variant takes neither frame nor divisor, so the
    // caller's values play no part in that call.
    const int32_t status = for_od ? api.korvanis_builtsystem_new_for_od(context, tier, &handle)
                                  : api.korvanis_builtsystem_new(context, tier, frame, &handle, divisor);
    // A status of 0 with a null handle is treated as a failure too and is given the code -1.
    // Without that, the describe call below would receive a null handle.
    if (status != 0 || handle == nullptr) {
      failed = Error::from_last_error(status != 0 ? status : -1);
    } else {
      // A handle that cannot describe itself is refused: its divisor would be a guess.
      auto d = describe_handle(handle);
      if (d) {
        described = std::move(*d);
      } else {
        failed = std::move(d.error());
        // The handle is freed inside the block because nothing else owns it yet: the Python object
        // that would release it is made only after this succeeds.
        api.korvanis_builtsystem_free(handle);
        handle = nullptr;
      }
    }
  }
  if (failed) return to_py_err(*failed);
  // The allocator is taken from the type that was asked for, which may be a Python subclass and
  // then needs more room than BuiltSystemObject. It also takes a reference to the type for each
  // object, which builtsystem_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    // Until o->handle is assigned, the handle belongs to this function, so a failed allocation has
    // to free it here. After the assignment, deallocation of the object does that.
    engine_api().korvanis_builtsystem_free(handle);
    return nullptr;
  }
  auto* o = reinterpret_cast<BuiltSystemObject*>(self);
  o->handle = handle;
  o->force_model = for_od ? static_cast<int32_t>(described->force_model) : tier;
  o->frame = for_od ? static_cast<int32_t>(described->frame) : frame;
  // The divisor stored is the one the engine reports, not the one passed in. A caller who gives
  // 0.0 for the default therefore reads the resolved value from the attribute and from repr.
  o->encounter_timescale_divisor = described->divisor;
  return self;
}

PyObject* builtsystem_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!py::parse_new_args("BuiltSystem.__new__", args, kwargs, {"force_model", "frame", "encounter_timescale_divisor"},
                            2, a))
      return nullptr;
    int32_t tier = 0, frame = 0;
    // An omitted divisor stays 0.0, the value that asks the engine for its default.
    double divisor = 0.0;
    if (!arg_i32("force_model", a[0], tier) || !arg_i32("frame", a[1], frame)) return nullptr;
    if (a[2] != nullptr) {
      divisor = PyFloat_AsDouble(a[2]);
      // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a possible input. Only a
      // pending exception makes it an error, and then the argument's name is put in front of the
      // message.
      if (divisor == -1.0 && PyErr_Occurred()) return name_type_error("encounter_timescale_divisor"), nullptr;
    }
    return make_builtsystem(type, tier, frame, divisor, false);
  });
}

PyObject* builtsystem_for_od(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!py::parse_args("BuiltSystem.for_od", args, nargs, kwnames, {"force_model"}, 1, a)) return nullptr;
    int32_t tier = 0;
    if (!arg_i32("force_model", a[0], tier)) return nullptr;
    // The 1 and the 1000.0 only fill the parameters: with for_od set, make_builtsystem uses
    // neither and takes frame and divisor from the engine's description. The method is static and
    // receives no class, so the type is the global one, and a call through a subclass still
    // returns a plain BuiltSystem.
    return make_builtsystem(reinterpret_cast<PyTypeObject*>(g_builtsystem_type), tier, 1, 1000.0, true);
  });
}

void builtsystem_dealloc(PyObject* self) {
  // The type is remembered first, because self can no longer be read once free_fn has run, and the
  // type is still needed for the last line.
  PyTypeObject* type = Py_TYPE(self);
  auto* o = reinterpret_cast<BuiltSystemObject*>(self);
  if (o->handle != nullptr) {
    // A deallocator has no way to return an error, and no C++ exception may leave it for the
    // interpreter's C code. A failure of engine_api is therefore reported through the unraisable
    // hook, which also clears it, and the object's memory is still released below.
    try {
      engine_api().korvanis_builtsystem_free(o->handle);
    } catch (const std::exception& e) {
      // Reported against the type: the object is half torn down and must not be handed out.
      PyErr_SetString(g_panic_type, e.what());
      PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
    }
    o->handle = nullptr;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Objects of a type made by PyType_FromSpec each hold a reference to that type, and a custom
  // deallocator must give it back. It comes after free_fn so that the type outlives the memory its
  // own slot frees.
  Py_DECREF(type);
}

PyObject* builtsystem_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    // The cast below trusts the memory layout, so the type is checked first. PyObject_IsInstance
    // can itself raise, which is the negative case and differs from a plain no.
    const int ok = PyObject_IsInstance(self, g_builtsystem_type);
    if (ok < 0) return nullptr;
    if (ok == 0) {
      PyErr_SetString(PyExc_TypeError, "object is not a BuiltSystem");
      return nullptr;
    }
    auto* o = reinterpret_cast<BuiltSystemObject*>(self);
    const std::string text = "BuiltSystem(force_model=" + std::to_string(o->force_model) +
                             ", frame=" + std::to_string(o->frame) +
                             ", encounter_timescale_divisor=" + plain_number(o->encounter_timescale_divisor) + ")";
    return str_from(text);
  });
}

// The getters read the stored copies without an engine call. They need no type check of their own,
// since the descriptors Python builds from the get-set table verify the object before calling
// them.
PyObject* builtsystem_get_force_model(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<BuiltSystemObject*>(self)->force_model);
}
PyObject* builtsystem_get_frame(PyObject* self, void*) {
  return PyLong_FromLong(reinterpret_cast<BuiltSystemObject*>(self)->frame);
}
PyObject* builtsystem_get_divisor(PyObject* self, void*) {
  return PyFloat_FromDouble(reinterpret_cast<BuiltSystemObject*>(self)->encounter_timescale_divisor);
}

// Both branches return a new reference, or null with the exception set when decoding fails. The N
// format in builtsystem_describe relies on that, because it takes over the reference it is given.
PyObject* optional_str(bool present, const std::string& s) {
  if (!present) Py_RETURN_NONE;
  return str_from(s);
}

PyObject* builtsystem_describe(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Asks the engine on each call instead of using the stored key, so the kernels and perturbers
    // come from the handle itself. The stored fields and this answer can differ in how they were
    // obtained: the constructor stored the caller's tier and frame.
    auto d = describe_handle(reinterpret_cast<BuiltSystemObject*>(self)->handle);
    if (!d) return to_py_err(d.error());
    // Indexed by the codes of the engine's record, so the order of both tables is part of the
    // contract. Kind 3 is "gravity" and provenance 1 is "in_memory". Another kind needs an entry
    // here and a wider check in read_description.
    static constexpr const char* kKinds[] = {"spk", "bpc", "tpc", "gravity", "obscodes"};
    static constexpr const char* kProvenance[] = {"file", "in_memory", "built_in"};
    Ref perturbers(PyList_New(0));
    Ref kernels(PyList_New(0));
    if (!perturbers || !kernels) return nullptr;
    for (int32_t id : d->perturbers) {
      Ref v(PyLong_FromLong(id));
      if (!v || PyList_Append(perturbers.get(), v.get()) != 0) return nullptr;
    }
    for (const KernelEntry& k : d->kernels) {
      const bool file = k.provenance == 0;
      // The byte count has a meaning only for a file, and None says so for the others, where the
      // stored 0 would read as an empty file.
      Ref bytes(file ? PyLong_FromUnsignedLongLong(k.bytes) : Py_NewRef(Py_None));
      // Two formats handle references differently here: O adds one, so the Ref bytes still
      // releases its own, while N takes over the new reference that optional_str returns. Swapping
      // them would leak an object or release it twice.
      Ref entry(Py_BuildValue("{s:s,s:s,s:N,s:N,s:O,s:N}", "kind", kKinds[k.kind], "provenance",
                              kProvenance[k.provenance], "path", optional_str(file, k.path), "sha256",
                              optional_str(file, k.sha256), "bytes", bytes.get(), "name",
                              optional_str(k.provenance == 2, k.name)));
      if (!entry || PyList_Append(kernels.get(), entry.get()) != 0) return nullptr;
    }
    return Py_BuildValue("{s:I,s:I,s:d,s:O,s:O,s:O,s:O,s:O}", "force_model", d->force_model, "frame", d->frame,
                         "encounter_timescale_divisor", d->divisor, "relativistic",
                         d->relativistic ? Py_True : Py_False, "asteroids", d->asteroids ? Py_True : Py_False,
                         "has_bpc", d->has_bpc ? Py_True : Py_False, "perturber_origins", perturbers.get(),
                         "kernels", kernels.get());
  });
}

// METH_STATIC makes for_od callable on the class and passes null as its first argument, which it
// ignores. The double cast goes through a function type without parameters because the
// keyword-taking signature does not match PyCFunction. The row of nulls ends the table.
PyMethodDef kBuiltSystemMethods[] = {
    {"for_od", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(builtsystem_for_od)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "for_od(force_model)\n--\n\n"
     "The handle an orbit determination uses: force_model (int: 0 approximate, 1 basic, 2 standard),\n"
     "frame EclipticJ2000 and divisor 1000. Returns a new BuiltSystem. Needs _initialize. Raises\n"
     "TypeError when force_model is not an int, RuntimeError for an unknown tier code."},
    {"describe", builtsystem_describe, METH_NOARGS,
     "describe($self)\n--\n\n"
     "Full reproducibility summary of the frozen force model plus the captured kernel manifest, as a\n"
     "dict: \"force_model\", \"frame\" (int codes), \"encounter_timescale_divisor\" (float),\n"
     "\"relativistic\", \"asteroids\", \"has_bpc\" (bool), \"perturber_origins\" (list of int NAIF ids) and\n"
     "\"kernels\", a list of dicts with \"kind\" (\"spk\", \"bpc\", \"tpc\", \"gravity\" or \"obscodes\"),\n"
     "\"provenance\" (\"file\", \"in_memory\" or \"built_in\"), \"path\", \"sha256\" (str) and \"bytes\" (int)\n"
     "for a file, else None, and \"name\" (str) for a built-in kernel, else None. Every field is\n"
     "populated; nothing is defaulted. Raises RuntimeError when the engine cannot describe the handle."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter column makes each attribute read-only, so assigning to it raises
// AttributeError. This keeps the Python values equal to the key the handle was built with.
PyGetSetDef kBuiltSystemGetSet[] = {
    {"force_model", builtsystem_get_force_model, nullptr,
     "The frozen force-model tier code (0 = Approximate, 1 = Basic,\n2 = Standard).", nullptr},
    {"frame", builtsystem_get_frame, nullptr, "The frozen frame code.", nullptr},
    {"encounter_timescale_divisor", builtsystem_get_divisor, nullptr,
     "The frozen encounter-timescale divisor (engine default resolved).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no initialiser slot: all arguments are consumed by builtsystem_new, so an object never
// exists without a handle and cannot be given a second one by calling __init__ again. The zero row
// ends the list.
PyType_Slot kBuiltSystemSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "BuiltSystem(force_model, frame, encounter_timescale_divisor=0.0)\n--\n\n"
                    "An opaque, reusable force-model handle. It is immutable and may be shared by several Python\n"
                    "threads: the forward-model calls given it (_propagate and _generate_ephemeris with a\n"
                    "builtsystem argument) release the interpreter lock and run concurrently. Its frozen key\n"
                    "(tier, frame, divisor) and the identity of its source data are checked on every call, with a\n"
                    "distinct error on each mismatch.\n"
                    "force_model: 0 approximate, 1 basic, 2 standard; frame: 0 ICRF or 1 EclipticJ2000 (2 ITRF93 is\n"
                    "refused: no force model integrates in that frame);\n"
                    "encounter_timescale_divisor: float, 0.0 for the engine's default. Needs _initialize. Raises\n"
                    "RuntimeError for an unknown tier or frame code.")},
    {Py_tp_new, reinterpret_cast<void*>(builtsystem_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builtsystem_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(builtsystem_repr)},
    {Py_tp_methods, kBuiltSystemMethods},
    {Py_tp_getset, kBuiltSystemGetSet},
    {0, nullptr},
};
// Named after the module when the module is made (module_body).
PyType_Spec kBuiltSystemSpec = {"BuiltSystem", sizeof(BuiltSystemObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kBuiltSystemSlots};

// ---- function table ----

#define FAST_ROW(name, sig, doc) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, sig "\n--\n\n" doc}
// As in the row macro above, one name gives both the Python name and the C++ function. The
// signature line followed by "--" and a blank line is the form from which CPython takes
// __text_signature__, so inspect.signature and help() show the parameters; a signature it cannot
// parse is lost to them.
#define NOARGS_ROW(name, sig, doc) {#name, name, METH_NOARGS, sig "\n--\n\n" doc}

// Docstring paragraphs that several functions share.
// The arguments of the two single-orbit fits.
#define KORVANIS_DOC_ORBIT_DICT \
  "orbit_dict: one orbit as it comes from another function: a fit (a _determine object,\n" \
  "_refine_single's result, Session.refine or Session.history); the dict an orbit reader\n" \
  "(_read_orbits_csv, ...) returns, whose first orbit is taken; or per-orbit columns as _propagate\n" \
  "takes them, each of the length of \"epochs\": \"epochs\" (MJD TDB), \"elements\" (n, 6), \"covariances\" (n,\n" \
  "6, 6), \"has_covariance\" (bool or uint8), \"representations\", \"frames\" (int32 codes or names),\n" \
  "\"origins\" (int32), optional \"a1s\", \"a2s\", \"a3s\" and the non-gravitational columns, first row taken.\n"
// This text uses KORVANIS_DOC_OD_SETTINGS, which is defined further down. That works because
// macros are expanded where they are used, in the function table, and by then all of them are
// defined.
#define KORVANIS_DOC_SINGLE_FIT_ARGUMENTS \
  KORVANIS_DOC_ORBIT_DICT \
  "\n" \
  "obs_dict: the flat observation dict (the keys _read_ades returns; \"perm_id\", \"prov_id\", \"stn\",\n" \
  "\"obs_time\", \"ra\", \"dec\", \"rms_ra\", \"rms_dec\" required, one entry per observation) or a dict holding\n" \
  "\"ades\" (observation text, or a file name as _read_ades reads a str) or \"ades_path\" (a file).\n" \
  "\n" \
  "config_dict: the fit settings, every key optional: \"force_model\" (\"approximate\", \"basic\",\n" \
  "\"standard\"), \"max_iterations\", \"convergence_tol\", \"solve_for\", \"output_epoch\",\n" \
  "\"output_representation\", \"weighting\", \"debiasing\", \"rejection\", \"acceptability\", \"auto_escalation\",\n" \
  "\"iod\", \"station_radec\", \"photometry\", ...; an unknown value is a ValueError.\n" \
  KORVANIS_DOC_SETTINGS_KEYS \
  KORVANIS_DOC_OD_SETTINGS \
  "\n" \
  "builtsystem (BuiltSystem or None) runs the fit on a frozen force-model handle; a handle that does\n" \
  "not fit the call raises ValueError \"BuiltSystem identity guard: ...\".\n" \
  "\n"

// What an orbit-determination config_dict needs said beyond its keys.
#define KORVANIS_DOC_OD_SETTINGS \
  "\"output_representation\" is \"cartesian\" (the default), \"keplerian\" or \"cometary\"; a fit is never\n" \
  "delivered in spherical elements (ValueError: convert with _transform_coordinates). Star-catalogue\n" \
  "debiasing is on unless {\"debiasing\": {\"enabled\": False}}. \"bias_dat_path\" (str or os.PathLike)\n" \
  "names a file in the folder that holds the table: the table read is the bias.dat (bias_hires.dat\n" \
  "with \"resolution\" \"hires\") beside it, whatever the file's own name, so a path to the folder\n" \
  "itself looks in its parent. Without it the table is the bias.dat of the default data directory\n" \
  "(KORVANIS_DATA_DIR, else the per-user one), not that of the directory given to initialize; a\n" \
  "missing table is refused with these ways out in the text. A context made from two kernel files\n" \
  "holds no observatory table: observations at stations then fail, and the text says so.\n"

// The units of the element columns, which every orbit input and output shares.
#define KORVANIS_DOC_ELEMENT_UNITS \
  "Elements are in their representation's order and units, angles in degrees (never radians):\n" \
  "Cartesian x, y, z (AU), vx, vy, vz (AU/day); Keplerian a (AU), e, i, raan, ap, ma (deg); Cometary\n" \
  "q (AU), e, i, raan, ap (deg), tp (MJD TDB); Spherical r (AU), lon, lat (deg), vr (AU/day), vlon,\n" \
  "vlat (deg/day, the longitude rate not multiplied by cos lat). A covariance's rows and columns follow\n" \
  "the same elements in the same units (deg^2, AU*deg, ...).\n"
// The sky columns of an ephemeris row.
#define KORVANIS_DOC_SKY_RATES \
  "\"vra\" is dRA/dt in deg/day, not multiplied by cos(dec) (many tables give dRA/dt*cos(dec): multiply\n" \
  "by numpy.cos(numpy.radians(dec)) to compare); \"vdec\" is dDec/dt in deg/day.\n"

// The orbit columns of the encounter searches.
#define KORVANIS_DOC_STATE_COLUMNS \
  "epochs (n,) float64 MJD TDB; elements (n, 6) float64; covariances (n, 6, 6) float64, read where\n" \
  "has_covariance (n,) is set (bool, or uint8 as the orbit readers give it); representations and frames\n" \
  "(n,) int32 codes, or the names the orbit readers give (\"keplerian\", \"ecliptic_j2000\"):\n" \
  "representations 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical; frames 0 ICRF, 1 EclipticJ2000\n" \
  "(2 ITRF93 is refused: no propagation, transform or observer works in that frame); origins (n,) int32\n" \
  "NAIF ids. Every per-orbit column holds one entry per orbit, as many as epochs: another length is a\n" \
  "ValueError naming the column and both lengths.\n"
// Built from the shared column and unit texts, so a change to either reaches the help of every
// function that includes it. Functions without A1 to A3 columns, such as _transform_coordinates,
// use the inner pieces directly.
#define KORVANIS_DOC_ORBIT_COLUMNS \
  "Orbits are parallel per-orbit columns (n orbits):\n" KORVANIS_DOC_STATE_COLUMNS \
  "a1s, a2s, a3s (n,) float64 non-gravitational A1-A3 (AU/day^2).\n" \
  KORVANIS_DOC_ELEMENT_UNITS \
  "\n"
// Their per-orbit uncertainty methods.
#define KORVANIS_DOC_METHOD_LISTS \
  "The uncertainty methods, one entry per method in every list, aligned with method_tags (int: 0\n" \
  "FIRST_ORDER, 1 SECOND_ORDER, 2 SIGMA_POINT, 3 MONTE_CARLO, 4 AUTO, 5 GAUSSIAN_MIXTURE). Every method\n" \
  "runs over every orbit, however many of each: two methods and one orbit give two rows per\n" \
  "encounter, one method and two orbits a row per orbit's encounter; the rows of the first method\n" \
  "come first, each method's in epoch order. The knob lists: method_sigma_n_sigma,\n" \
  "method_sigma_samples_per_plane, method_mc_n_samples, method_mc_seed (int or None),\n" \
  "method_gm_threshold, method_gm_max_depth, method_gm_components_per_split,\n" \
  "method_auto_threshold_first, method_auto_threshold_mixture, method_auto_threshold_ip_skip,\n" \
  "method_auto_gmm_max_depth, method_auto_gmm_components_per_split. end_mjd_tdb (float) ends the\n" \
  "search; body_filter_naif (sequence of int NAIF ids or None for every body) limits the bodies.\n"
// The optional parameter columns every orbit-column function takes.
#define KORVANIS_DOC_OPTIONAL_ORBIT_COLUMNS \
  "Optional per-orbit columns (None: absent): ng_alphas, ng_r0s, ng_ms, ng_ns, ng_ks (the g(r) law of\n" \
  "the non-gravitational force; an orbit's five all 0 stand for the standard law alpha 1, r0 1 AU, m 2,\n" \
  "n 0, k 0), non_grav_dts (days) and non_grav_dt_variances; has_srp (uint8),\n" \
  "srp_amrat (m^2/kg), srp_cr, srp_amrat_variance for radiation pressure; has_non_grav_cov (bool) with\n" \
  "non_grav_cov (n, 3, 3), the A1-A3 covariance; non_grav_cross (per orbit a 6x3 state-A1..A3 block or\n" \
  "None) and wide_columns, wide_state, wide_pair_a, wide_pair_b, wide_pair_value (per orbit the\n" \
  "parameter names, their cross-covariance with the state and the parameter pairs).\n"

// How every file function fails on a file the system refuses.
#define KORVANIS_DOC_FILE_ERRORS \
  "A file that cannot be opened or made raises what open() raises: FileNotFoundError,\n" \
  "IsADirectoryError, NotADirectoryError, PermissionError (with errno and filename); a path holding a\n" \
  "NUL character is a ValueError.\n"
// Every column of a result table holds one entry per row.
#define KORVANIS_DOC_TABLE_ROWS \
  "Every column holds one entry per row, as many as the column that sets the rows: another length is a\n" \
  "ValueError naming the column and both lengths.\n"

// The docstrings of a table's three formats: FORMAT is "Parquet", "JSON" or "CSV".
#define KORVANIS_DOC_READ_ORBITS(FORMAT) \
  "Reads the " FORMAT " orbit table at path (str or os.PathLike) into an orbit dict (angles in deg):\n" \
  "\"orbit_ids\" (list of str), \"object_ids\" (list of str or None), \"epoch_mjd_tdb\" (n,), \"elements\"\n" \
  "(n, 6), \"covariance\" (n, 6, 6), \"has_covariance\" (n, uint8), \"representation\" and \"frame\" (lists\n" \
  "of str), \"origin\" (n, int32 NAIF id), \"a1\", \"a2\", \"a3\", \"ng_alpha\", \"ng_r0\", \"ng_m\", \"ng_n\",\n" \
  "\"ng_k\", \"non_grav_dt\", \"non_grav_dt_variance\", \"has_srp\", \"srp_amrat\", \"srp_cr\",\n" \
  "\"srp_amrat_variance\", \"phot_h\", \"phot_slope1\", \"phot_slope2\", \"phot_system\" (list of \"HG\",\n" \
  "\"HG1G2\", \"HG12\" or None), \"has_phot_covariance\", \"phot_covariance\" (n, 3, 3), \"has_non_grav_cov\",\n" \
  "\"non_grav_cov\" (n, 3, 3) and the cross-covariance columns \"non_grav_cross\", \"wide_columns\",\n" \
  "\"wide_state\", \"wide_pair_a\", \"wide_pair_b\", \"wide_pair_value\". Arrays are float64 unless named\n" \
  "otherwise; absent values are NaN, except the A1-A3 and g(r) constants, \"phot_slope1\", \"phot_slope2\"\n" \
  "and the covariance blocks, which are 0, and the flags, which are 0 (five g(r) constants 0 stand for\n" \
  "the standard law alpha 1, r0 1 AU, m 2, n 0, k 0). Its columns go into _propagate,\n" \
  "_generate_ephemeris and _transform_coordinates as they come (\"epoch_mjd_tdb\" as epochs, \"covariance\"\n" \
  "as covariances, ...), and the dict itself is an orbit_dict. Works without _initialize. Releases the\n" \
  "interpreter lock.\n" KORVANIS_DOC_FILE_ERRORS \
  "Raises RuntimeError when the file is not such a table, ValueError for an orbit with thrust arcs."
// FORMAT has to be a string literal, since the pieces are joined by placing literals side by side
// at compile time; a const char* variable would not compile here.
#define KORVANIS_DOC_WRITE_ORBITS(FORMAT) \
  "Writes the orbit dict batch as a " FORMAT " table at path (str or os.PathLike). batch has the keys\n" \
  "the orbit readers return; \"orbit_ids\", \"object_ids\", \"epoch_mjd_tdb\", \"elements\" (units as in\n" \
  "_transform_coordinates: angles in degrees), \"representation\" (cartesian, keplerian, cometary or\n" \
  "spherical), \"frame\" (icrf, eclipticj2000 or itrf93) and \"origin\" are required, the rest default to 0\n" \
  "or NaN; every column holds one entry per orbit id. The flags (\"has_covariance\", \"has_srp\",\n" \
  "\"has_phot_covariance\", \"has_non_grav_cov\") are bool or uint8 arrays, as the readers and _propagate\n" \
  "give them. batch may instead be a fit dict (_refine_single,\n" \
  "Session.refine, a _determine object) or the whole result of _determine, whose delivered objects are\n" \
  "written under their object_id; their photometry is not written. Returns None. Works without\n" \
  "_initialize.\n" KORVANIS_DOC_FILE_ERRORS \
  "Raises TypeError when batch is not a dict, ValueError naming a missing column, one of another length\n" \
  "(with both lengths) or an unknown value, RuntimeError when the engine cannot write the orbits."
#define KORVANIS_DOC_WRITE_EPHEMERIS(FORMAT) \
  "Writes ephemeris rows as a " FORMAT " table at path (str or os.PathLike). entries is a dict of columns:\n" \
  "\"orbit_ids\" (or \"orbit_id\"), \"obs_codes\" (or \"obs_code\"), \"epoch_mjd_tdb\" (or \"epoch\", MJD TDB),\n" \
  "\"ra_deg\" (or \"ra\") and \"dec_deg\" (or \"dec\") are required; optional float64 columns (NaN when\n" \
  "absent): \"rho_au\", \"vrho_au_day\", \"vra_deg_day\", \"vdec_deg_day\", \"light_time_days\",\n" \
  "\"phase_angle_deg\", \"elongation_deg\", \"heliocentric_distance_au\" (or the names _generate_ephemeris\n" \
  "gives them), \"mag\", \"mag_sigma\", \"zenith_angle\", \"azimuth\", \"hour_angle\", \"lunar_elongation\",\n" \
  "\"position_angle\", \"sky_rate\". _generate_ephemeris and _query_horizons results go in as they come.\n" \
  KORVANIS_DOC_TABLE_ROWS "Returns None. Works without _initialize.\n" KORVANIS_DOC_FILE_ERRORS \
  "Raises TypeError when entries is not a dict, ValueError for a missing column."
#define KORVANIS_DOC_WRITE_EVENTS(FORMAT) \
  "Writes event rows (close approaches, impacts, ...) as a " FORMAT " table at path (str or\n" \
  "os.PathLike).\n" \
  "events is a dict of columns: \"orbit_ids\", \"event_types\", \"bodies\" (lists of str), \"body_naif_ids\"\n" \
  "(int32) and \"epochs\" (float64, MJD TDB) are required; optional \"object_ids\", \"n_periapses\" (int, -1\n" \
  "unknown), \"previous_kind\" and \"regime_resolved_kind\" (or \"resolved_kind\"), as _propagate returns\n" \
  "them: its result goes in whole (its \"events\" are written) or as its \"events\" dict.\n" \
  KORVANIS_DOC_TABLE_ROWS "Returns None. Works without _initialize.\n" KORVANIS_DOC_FILE_ERRORS \
  "Raises TypeError when events is not a dict, ValueError for a missing column."
#define KORVANIS_DOC_WRITE_RESIDUALS(FORMAT) \
  "Writes residual rows as a " FORMAT " table at path (str or os.PathLike). residuals is the residual\n" \
  "dict of an orbit-determination result (a fit, _evaluate_single's result, a _determine object), or\n" \
  "the\n" \
  "whole result of _determine, whose delivered objects' rows are written in turn, each row naming its\n" \
  "object. Its columns: \"ra_residuals_arcsec\" (or \"ra_residuals\"; it sets the rows)\n" \
  "and \"selected\" (or \"selecteds\") are required; optional \"dec_residuals_arcsec\" (or\n" \
  "\"dec_residuals\"), \"chi2\", \"probability\", \"obs_ids\", \"object_ids\", \"obs_codes\", \"ast_cats\",\n" \
  "\"rejection_reasons\", \"epochs\", \"dofs\", \"residual_cov_ras\", \"residual_cov_decs\",\n" \
  "\"residual_cov_corrs\", the radar columns \"radar_kinds\", \"radar_residuals\", \"radar_chi2s\",\n" \
  "\"radar_probabilities\", \"radar_variances\", \"radar_dofs\" and the influence metrics\n" \
  "(\"rejection_criterions\", \"cooks_distances\", \"leverages\", ...); an absent float column is\n" \
  "NaN.\n" KORVANIS_DOC_TABLE_ROWS "Returns None. Works without _initialize.\n" KORVANIS_DOC_FILE_ERRORS \
  "Raises TypeError when residuals is not a dict, ValueError for a missing column."

// Rows may name functions defined in other sources, as long as their declarations are visible
// here. The table has no closing row of nulls because module_body walks it with a range loop; it
// must not be given to an interface that searches for such an end. Each row's address is kept by
// the function object made from it, so the table has to live as long as the process.
PyMethodDef kFunctions[] = {
    FAST_ROW(_initialize, "_initialize(data_dir=None, de440_path=None, gm_path=None, refresh=True)",
             "Builds the process-wide engine context once. With both de440_path and gm_path the engine loads\n"
             "exactly those two kernels; otherwise it reads data_dir (None: the engine's default directory).\n"
             "Each of the three is a str, an os.PathLike (pathlib.Path) or None. Reading data_dir, it\n"
             "downloads what is missing or stale when refresh is true. KORVANIS_OFFLINE=1 turns a refreshing\n"
             "call into a strict-offline one. Later calls return at once and look at nothing: a context is\n"
             "made once per process. Two kernel files hold no observatory table (obscodes_extended.json): with\n"
             "them, observations and observers at stations fail, and their texts say so; a data directory\n"
             "gives the table. Returns None. Releases the interpreter lock. Raises TypeError for a path that is\n"
             "not a str, os.PathLike or None or a refresh that is not a bool, ValueError for a path holding a\n"
             "NUL character or when only one of de440_path and gm_path is given, FileNotFoundError with\n"
             "missing_data_files (list of str) when the data directory lacks files, RuntimeError when the\n"
             "engine cannot build the context."),
    FAST_ROW(_download_data, "_download_data(data_dir=None)",
             "Downloads or refreshes every missing or stale data file (planetary kernel, GM table and the rest)\n"
             "into data_dir (str, os.PathLike or None: the engine's default directory) and returns that\n"
             "directory as str.\n"
             "Releases the interpreter lock. Raises RuntimeError on a failed download; refuses at once when\n"
             "KORVANIS_OFFLINE=1 is set."),
    NOARGS_ROW(_default_data_dir, "_default_data_dir()",
             "The engine's default data directory, as str. Raises RuntimeError when it cannot be determined."),
    NOARGS_ROW(_version_string, "_version_string()", "The engine's multi-line version report."),
    NOARGS_ROW(_versions, "_versions()",
               "The versions of korvanis_core, pelmondrie, tarsk and fesko, as a tuple of four str."),
    FAST_ROW(_transform_coordinates,
             "_transform_coordinates(epochs, elements, covariances, has_covariance, representations, frames, origins, "
             "target_rep, target_frame, target_origin)",
             "Converts orbit states to another representation, frame and origin. Per-row inputs (n rows), as\n"
             "the orbit readers give them:\n" KORVANIS_DOC_STATE_COLUMNS
             KORVANIS_DOC_ELEMENT_UNITS
             "target_rep, target_frame and target_origin are ints in the same codes. Returns a dict with the same\n"
             "keys (\"epochs\", \"elements\", \"covariances\", \"has_covariance\", \"representations\", \"frames\",\n"
             "\"origins\") for the converted rows, in order, in the same units. Needs _initialize. Raises\n"
             "ValueError for a column of another length, an unknown name or an unknown origin NAIF id (naming\n"
             "the argument), RuntimeError for an unknown representation or frame code or a state that cannot\n"
             "be converted (ITRF93 among them)."),
    FAST_ROW(_query_sbdb, "_query_sbdb(names, cache_dir=None)",
             "Orbit solutions from the JPL small-body database for names (sequence of str). cache_dir (str,\n"
             "os.PathLike or None) keeps the answers of the service on disk and reuses them. Returns an orbit\n"
             "dict, the keys\n"
             "_read_orbits_json returns, one row per name. What the answer left out or moved (a covariance at\n"
             "another epoch) comes as a UserWarning each; empty names give an empty dict and ask nothing.\n"
             "Releases the interpreter lock. Raises RuntimeError \"SBDB query failed: ...\"."),
    FAST_ROW(_query_horizons, "_query_horizons(names, obs_code, times, cache_dir=None)",
             "Observer ephemerides from JPL Horizons for names (sequence of str) seen from obs_code (str, MPC\n"
             "code) at times (1-D float64, MJD TT). cache_dir (str, os.PathLike or None) keeps the answers of\n"
             "the service on\n"
             "disk and reuses them. Returns a dict of columns, one row per name and time: \"orbit_id\", \"object_id\"\n"
             "(empty), \"obs_code\" (lists of str), \"epoch\" (MJD TDB), \"ra\", \"dec\" (deg), \"rho\" (AU), \"vrho\"\n"
             "(AU/day), \"vra\", \"vdec\" (deg/day), \"light_time\" (days), \"phase_angle\", \"elongation\" (deg, NaN when\n"
             "the service gives none), \"heliocentric_distance\" (AU), \"mag\", \"mag_sigma\" (NaN), float64.\n"
             KORVANIS_DOC_SKY_RATES
             "Releases the interpreter lock. Raises RuntimeError \"Horizons query failed: ...\"."),
    FAST_ROW(_query_horizons_vectors, "_query_horizons_vectors(command, epoch_mjd_tdb, cache_dir=None)",
             "The barycentric ICRF state of the Horizons target command (str) at epoch_mjd_tdb (float, MJD\n"
             "TDB). cache_dir (str, os.PathLike or None) keeps the answers of the service on disk and reuses\n"
             "them. Returns\n"
             "(position, velocity), float64 arrays of shape (3,) in AU and AU/day. Raises TypeError for an epoch\n"
             "that is not a number, RuntimeError when the query fails."),
    FAST_ROW(_query_observations, "_query_observations(designations, cache_dir=None)",
             "Optical astrometry of designations (sequence of str) from the MPC observation service. cache_dir\n"
             "(str, os.PathLike or None) keeps the answers of the service on disk and reuses them. Returns the\n"
             "observation\n"
             "dict _read_ades returns without \"radar\": the ADES columns as lists of str (\"\" when absent) or\n"
             "float64 arrays (NaN when absent): \"perm_id\", \"prov_id\", \"trk_sub\", \"obs_id\", \"obs_sub_id\",\n"
             "\"trk_id\", \"stn\", \"mode\", \"prog\", \"sys\", \"ctr\", \"pos1\", \"pos2\", \"pos3\", \"obs_time\" (ISO-8601 UTC),\n"
             "\"ra\", \"dec\" (deg), \"rms_ra\", \"rms_dec\" (arcsec), \"rms_corr\", \"ast_cat\", \"mag\", \"rms_mag\", \"band\",\n"
             "\"phot_cat\", \"phot_ap\", \"log_snr\", \"seeing\", \"exp\", \"rms_fit\", \"n_stars\" (int32, -1 absent),\n"
             "\"notes\", \"remarks\". Releases the interpreter lock. Raises RuntimeError \"MPC query failed: ...\" when\n"
             "the query fails."),
    FAST_ROW(_query_radar, "_query_radar(designations, cache_dir=None)",
             "Radar astrometry of designations (sequence of str) from the JPL small-body radar service. cache_dir\n"
             "(str, os.PathLike or None) keeps the answers of the service on disk and reuses them. Returns a\n"
             "dict of columns,\n"
             "one row per measurement: \"perm_id\", \"prov_id\", \"trk_sub\", \"trx\", \"rcv\", \"obs_time\", \"observable\"\n"
             "(\"delay\" or \"doppler\"), \"remarks\" (lists of str), \"delay\" (s), \"rms_delay\" (us), \"doppler\",\n"
             "\"rms_doppler\" (Hz; NaN in the rows of the other observable), \"frq\" (MHz), \"com\" (int8: 1 centre of\n"
             "mass, 0 not, -1 unknown), \"log_snr\" (float64). Raises RuntimeError \"JPL sb_radar query failed: ...\"\n"
             "when the query fails."),
    FAST_ROW(_propagate,
             "_propagate(orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, "
             "frames, origins, times_mjd_tdb, force_model, uncertainty_method, a1s, a2s, a3s, phot_h, "
             "phot_slope1, phot_system, phot_slope2=None, num_threads=None, epsilon=None, "
             "thrust_arcs=None, ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, "
             "non_grav_dts=None, non_grav_dt_variances=None, has_srp=None, srp_amrat=None, srp_cr=None, "
             "srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None, has_phot_cov=None, "
             "phot_cov=None, non_grav_cross=None, wide_columns=None, wide_state=None, wide_pair_a=None, "
             "wide_pair_b=None, wide_pair_value=None, gm_threshold=1.0, gm_max_depth=3, "
             "gm_components_per_split=3, sigma_n_sigma=1.0, sigma_samples_per_plane=8, mc_n_samples=1000, "
             "mc_seed=None, auto_threshold_first=0.1, auto_threshold_mixture=10.0, "
             "auto_threshold_ip_skip=1e-12, auto_gmm_max_depth=3, auto_gmm_components_per_split=3, "
             "propagation_config_dict=None, with_tagged_covariance=False, builtsystem=None)",
             "Propagate orbits to target epochs. The orbits are parallel per-orbit columns; the result is a dict\n"
             "of per-row columns (orbit-major, one row per orbit and target epoch) with the events, mixtures and,\n"
             "on request, the tagged covariance series.\n"
             "\n"
             "uncertainty_method: 0 FIRST_ORDER and 1 SECOND_ORDER (no knobs); 2 SIGMA_POINT (sigma_n_sigma,\n"
             "sigma_samples_per_plane), whose rows carry the sample covariance of the sigma-point cloud at each\n"
             "epoch; 3 MONTE_CARLO (mc_n_samples, at least 2; mc_seed, None for a seed drawn from the system),\n"
             "whose rows carry the sample covariance of its propagated samples at each epoch (its tagged\n"
             "covariance names the seed) and which delivers its impact probability on the events; 4 AUTO\n"
             "(auto_threshold_first, auto_threshold_mixture, auto_threshold_ip_skip, auto_gmm_max_depth,\n"
             "auto_gmm_components_per_split); 5 GAUSSIAN_MIXTURE (gm_threshold, gm_max_depth,\n"
             "gm_components_per_split). The Gaussian-mixture knobs and the Full force-model tier are not\n"
             "supported by the engine. The photometric columns are carried for later ephemeris generation.\n"
             "thrust_arcs: one ThrustParams-like object or None per orbit, with arcs (steering, central_body,\n"
             "isp_s, start_mjd_tdb, end_mjd_tdb, thrust_n, mass_kg, sharpness), dv_corrections and\n"
             "correction_covariances.\n"
             "\n"
             "Inputs: orbit_ids, object_ids (sequences of str, None reading as \"\"), one per orbit;\n"
             KORVANIS_DOC_STATE_COLUMNS KORVANIS_DOC_ELEMENT_UNITS
             "times_mjd_tdb (1-D float64, the target epochs); force_model (0\n"
             "approximate, 1 basic, 2 standard); a1s, a2s, a3s (n,) A1-A3 (AU/day^2); phot_h, phot_slope1,\n"
             "phot_system (int32 0 HG, 1 HG1G2, 2 HG12, negative none; or the readers' \"HG\", ..., None),\n"
             "phot_slope2; num_threads (None or 0: the engine chooses;\n"
             "results do not depend on it); epsilon (integrator tolerance, None or 0 the default). Optional\n"
             "per-orbit columns: ng_alphas, ng_r0s, ng_ms, ng_ns, ng_ks, non_grav_dts, non_grav_dt_variances,\n"
             "has_srp, srp_amrat, srp_cr, srp_amrat_variance, has_non_grav_cov, non_grav_cov (n, 3, 3),\n"
             "has_phot_cov, phot_cov (n, 3, 3), non_grav_cross, wide_columns, wide_state, wide_pair_a,\n"
             "wide_pair_b, wide_pair_value. propagation_config_dict (dict or None): \"force_model\",\n"
             "\"excluded_perturbers_naif\", \"uncertainty_method\", \"compute_stm\", \"frame\", \"events\"\n"
             "(close_approaches, impacts, atmospheric, possible_impacts, shadow_events, body_filter_naif,\n"
             "dense_output, dense_output_cadence_days), \"diagnostics\" (sensitivity, nonlinearity, lyapunov,\n"
             "keyholes, bifurcations, sample_stride, sensitivity_threshold, lyapunov_threshold,\n"
             "nonlinearity_threshold), \"num_threads\", \"advanced\" (integrator, epsilon, dt_initial, dt_min,\n"
             "encounter_timescale_divisor, max_steps, max_dense_steps, cache_integrator_steps,\n"
             "origin_switching {enabled, hysteresis}), \"ephemeris_overlap_policy\". The dict's \"force_model\"\n"
             "and \"uncertainty_method\" may only repeat the arguments': one that says otherwise is a ValueError\n"
             "naming both (the method's knobs come from the arguments).\n"
             KORVANIS_DOC_SETTINGS_KEYS
             "with_tagged_covariance adds \"tagged_covariance\". builtsystem (BuiltSystem or None) runs on a\n"
             "frozen force-model handle.\n"
             "\n"
             "Returns a dict: \"orbit_ids\", \"object_ids\", \"epochs\", \"x\", \"y\", \"z\" (AU), \"vx\", \"vy\", \"vz\" (AU/day),\n"
             "\"frames\", \"origins\", \"covariances\" (rows, 6, 6; of x .. vz, in AU^2, AU^2/day, AU^2/day^2),\n"
             "\"has_covariance\" (bool array), \"stms\", \"has_stm\", \"stts\",\n"
             "\"has_stt\", \"resolved_kind\", \"events\" (a dict: \"orbit_ids\", \"object_ids\", \"event_types\", \"bodies\",\n"
             "\"body_naif_ids\", \"epochs\", \"n_periapses\", \"previous_kind\", \"regime_resolved_kind\"), \"mixtures\" and,\n"
             "on request, \"tagged_covariance\". The states are barycentric (\"origins\" 0) whatever the inputs'\n"
             "origins, in the frame of propagation_config_dict's \"frame\" (ICRF when absent) whatever the inputs'\n"
             "frames; _transform_coordinates takes them elsewhere. Needs _initialize. Raises ValueError for bad\n"
             "columns or settings, RuntimeError when the engine fails or for an orbit that starts inside a body\n"
             "(at its centre too, where the engine would answer with the body's own ephemeris)."),
    FAST_ROW(_compute_impact_probabilities,
             "_compute_impact_probabilities(epochs, elements, covariances, has_covariance, representations, frames,"
             " origins, end_mjd_tdb, a1s, a2s, a3s, method_tags, method_sigma_n_sigma,"
             " method_sigma_samples_per_plane, method_mc_n_samples, method_mc_seed, method_gm_threshold,"
             " method_gm_max_depth, method_gm_components_per_split, method_auto_threshold_first,"
             " method_auto_threshold_mixture, method_auto_threshold_ip_skip, method_auto_gmm_max_depth,"
             " method_auto_gmm_components_per_split, body_filter_naif=None, ng_alphas=None, ng_r0s=None,"
             " ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, non_grav_dt_variances=None, has_srp=None,"
             " srp_amrat=None, srp_cr=None, srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None,"
             " non_grav_cross=None, wide_columns=None, wide_state=None, wide_pair_a=None, wide_pair_b=None,"
             " wide_pair_value=None)",
             "Impact probabilities of orbits: one row per possible impact found up to end_mjd_tdb.\n"
             "\n"
             KORVANIS_DOC_ORBIT_COLUMNS
             KORVANIS_DOC_METHOD_LISTS
             "\n"
             KORVANIS_DOC_OPTIONAL_ORBIT_COLUMNS
             "\n"
             "Returns a dict of columns: \"method_tag\" (int32), \"orbit_id\", \"object_id\", \"body\" (lists of str),\n"
             "\"body_naif_id\", \"epoch_mjd_tdb\", \"miss_distance_au\", \"miss_distance_km\", \"effective_radius_au\",\n"
             "\"effective_radius_km\", \"sigma_distance_au\", \"sigma_distance_km\", \"relative_velocity_au_day\",\n"
             "\"ip_linear\", \"ip_second_order\", \"nonlinearity\", \"ip_agm\", \"ip_mc\", \"mc_n_samples\", \"mc_n_impacts\",\n"
             "\"mc_confidence_interval\", \"impact_latitude_deg\", \"impact_longitude_deg\", \"impact_altitude_km\",\n"
             "\"mean_distance_second_order_au\", \"sigma_distance_second_order_au\", \"skewness\", \"gradient\" (rows,\n"
             "6), \"distance_hessian\" (rows, 6, 6), \"agm_components\" (uint64). \"effective_radius_au\" and\n"
             "\"effective_radius_km\" are the body's radius (for the Earth its WGS-84 equatorial radius,\n"
             "6378.137 km); the probabilities are taken on the B-plane inside the capture radius that\n"
             "gravitational focusing makes of it. \"ip_linear\" is the linear probability, except in a\n"
             "MONTE_CARLO row, where it holds the sample fraction, as \"ip_mc\" does. A value the method does\n"
             "not compute is NaN (a count 0). No probability exceeds 1. Needs _initialize. Releases the\n"
             "interpreter lock. Raises ValueError for a short or misaligned column or an unknown code,\n"
             "RuntimeError when the engine fails."),
    FAST_ROW(_compute_b_planes,
             "_compute_b_planes(epochs, elements, covariances, has_covariance, representations, frames, origins,"
             " end_mjd_tdb, a1s, a2s, a3s, method_tags, method_sigma_n_sigma, method_sigma_samples_per_plane,"
             " method_mc_n_samples, method_mc_seed, method_gm_threshold, method_gm_max_depth,"
             " method_gm_components_per_split, method_auto_threshold_first, method_auto_threshold_mixture,"
             " method_auto_threshold_ip_skip, method_auto_gmm_max_depth, method_auto_gmm_components_per_split,"
             " body_filter_naif=None, ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None,"
             " non_grav_dts=None, non_grav_dt_variances=None, has_srp=None, srp_amrat=None, srp_cr=None,"
             " srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None, non_grav_cross=None,"
             " wide_columns=None, wide_state=None, wide_pair_a=None, wide_pair_b=None, wide_pair_value=None)",
             "Target-plane (B-plane) crossings of orbits: one row per close encounter up to end_mjd_tdb.\n"
             "\n"
             KORVANIS_DOC_ORBIT_COLUMNS
             KORVANIS_DOC_METHOD_LISTS
             "\n"
             KORVANIS_DOC_OPTIONAL_ORBIT_COLUMNS
             "\n"
             "Returns a dict of columns: \"method_tag\", \"orbit_index\" (int32, the row of the orbit), \"body\" (list\n"
             "of str), \"epoch_mjd_tdb\", \"b_dot_t_km\", \"b_dot_r_km\", \"b_mag_km\", \"v_inf_km_s\",\n"
             "\"effective_radius_km\", \"body_radius_km\", \"cov_tt_km2\", \"cov_tr_km2\", \"cov_rr_km2\",\n"
             "\"semi_major_3sig_km\", \"semi_minor_3sig_km\", \"ellipse_angle_rad\", \"ip_linear\" (float64).\n"
             "\"body_radius_km\" is the body's mean radius (the Earth's 6371.0 km; 0 for a body without one)\n"
             "and \"effective_radius_km\" the capture radius, that radius enlarged by gravitational focusing\n"
             "at \"v_inf_km_s\"; \"ip_linear\" is the mass of the B-plane Gaussian inside it, at most 1 (NaN\n"
             "without a covariance or a radius). The impact rows of _compute_impact_probabilities take the\n"
             "Earth's equatorial radius instead, so their ip_linear for the same encounter differs slightly.\n"
             "Needs _initialize. Releases the interpreter lock. Raises ValueError for a short or misaligned\n"
             "column or an unknown code, RuntimeError when the engine fails."),
    FAST_ROW(_get_observers, "_get_observers(obs_codes, epochs_mjd_tdb, frame, origin)",
             "Observer states of every code at every epoch (the cross product obs_codes x epochs), in the frame\n"
             "and about the origin asked for.\n"
             "\n"
             "obs_codes: sequence of str (MPC codes); epochs_mjd_tdb: 1-D float64 (MJD TDB); frame: int, 0 ICRF\n"
             "or 1 EclipticJ2000 (2 ITRF93 is refused: observers are given in an inertial frame only); origin:\n"
             "int, the NAIF id of the centre (0 the barycentre, 10 the Sun, 399 the Earth, ...).\n"
             "\n"
             "Returns a dict of columns, one row per code and epoch, code by code: \"obs_code\", \"epoch\", \"x\",\n"
             "\"y\", \"z\" (AU), \"vx\", \"vy\", \"vz\" (AU/day), \"observing_night\" (int32, -1 unknown), \"frame\" and\n"
             "\"origin\" (int32, the frame and NAIF id each state was computed in). Needs _initialize (a context\n"
             "from a data directory: one from two kernel files has no observatory table). Raises ValueError\n"
             "\"unknown NAIF id for origin: {id}\", RuntimeError for an unknown or unsupported frame or an\n"
             "observatory code the table does not hold."),
    FAST_ROW(_generate_ephemeris,
             "_generate_ephemeris(orbit_ids, object_ids, epochs, elements, covariances, has_covariance,"
             " representations, frames, origins, a1s, a2s, a3s, phot_h, phot_slope1, phot_system, obs_codes,"
             " obs_epochs, force_model, epsilon=None, uncertainty_method=0, ng_alphas=None, ng_r0s=None,"
             " ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, non_grav_dt_variances=None, has_srp=None,"
             " srp_amrat=None, srp_cr=None, srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None,"
             " has_phot_cov=None, phot_cov=None, non_grav_cross=None, wide_columns=None, wide_state=None,"
             " wide_pair_a=None, wide_pair_b=None, wide_pair_value=None, phot_slope2=None, gm_threshold=1.0,"
             " gm_max_depth=3, gm_components_per_split=3, sigma_n_sigma=1.0, sigma_samples_per_plane=8,"
             " mc_n_samples=1000, mc_seed=None, auto_threshold_first=0.1, auto_threshold_mixture=10.0,"
             " auto_threshold_ip_skip=1e-12, auto_gmm_max_depth=3, auto_gmm_components_per_split=3,"
             " ephemeris_config_dict=None, builtsystem=None)",
             "Optical ephemerides: every orbit seen from every observer, the observers given as obs_codes\n"
             "(sequence of str, MPC codes) and obs_epochs (1-D float64, MJD TDB), one code per epoch: obs_codes of\n"
             "another length than obs_epochs is a ValueError naming both lengths.\n"
             "\n"
             "orbit_ids and object_ids (sequences of str, None reading as \"\") name the orbits, one per orbit.\n"
             KORVANIS_DOC_ORBIT_COLUMNS
             "phot_h, phot_slope1 (n,) float64 and phot_system (n,) int32 (0 HG, 1 HG1G2, 2 HG12, negative\n"
             "none; or the readers' \"HG\", \"HG1G2\", \"HG12\", None) give the photometry,\n"
             " phot_slope2 (n,) float64 the second slope of HG1G2; has_phot_cov (bool)\n"
             "with phot_cov (n, 3, 3) its covariance.\n"
             "\n"
             "force_model (int: 0 approximate, 1 basic, 2 standard); epsilon (float >= 0, 0 or None keeps the\n"
             "integrator default); uncertainty_method (int: 0 FIRST_ORDER, 1 SECOND_ORDER, 3 MONTE_CARLO, 4 AUTO,\n"
             "5 GAUSSIAN_MIXTURE; 2 SIGMA_POINT is refused). The knobs of the method: gm_threshold, gm_max_depth,\n"
             "gm_components_per_split (GAUSSIAN_MIXTURE); sigma_n_sigma, sigma_samples_per_plane (SIGMA_POINT);\n"
             "mc_n_samples, mc_seed (MONTE_CARLO, None: a seed from the system); auto_threshold_first,\n"
             "auto_threshold_mixture, auto_threshold_ip_skip, auto_gmm_max_depth, auto_gmm_components_per_split\n"
             "(AUTO).\n"
             "\n"
             KORVANIS_DOC_OPTIONAL_ORBIT_COLUMNS
             "\n"
             "ephemeris_config_dict (dict or None): \"propagation\" (the keys of propagation_config_dict in\n"
             "_propagate, whose \"force_model\", \"uncertainty_method\" and \"frame\" may only repeat the\n"
             "arguments' and EclipticJ2000, in which ephemerides propagate: ValueError otherwise),\n"
             "\"max_light_time_iterations\", \"light_time_tolerance_days\", \"compute_diagnostics\".\n"
             KORVANIS_DOC_SETTINGS_KEYS
             "builtsystem (BuiltSystem or None) runs the call on a frozen force-model handle.\n"
             "\n"
             "Returns a dict of columns, one row per orbit and observer: \"orbit_id\", \"object_id\", \"obs_code\"\n"
             "(lists of str), \"epoch\" (MJD TDB), \"ra\", \"dec\" (deg), \"rho\" (AU), \"vrho\" (AU/day), \"vra\", \"vdec\"\n"
             "(deg/day), \"light_time\" (days), \"phase_angle\", \"elongation\" (deg), \"heliocentric_distance\" (AU),\n"
             "\"mag\", \"mag_sigma\", \"zenith_angle\", \"azimuth\", \"hour_angle\", \"lunar_elongation\", \"position_angle\"\n"
             "(deg), \"sky_rate\" (deg/day, the rate on the sky: hypot(vra*cos(dec), vdec)), \"covariance\" (rows, 6,\n"
             "6; of rho, ra, dec, vrho, vra, vdec in AU, deg, deg, AU/day, deg/day, deg/day), \"has_covariance\" (a\n"
             "list of bool, where _propagate gives a bool array),\n"
             "\"aberrated_state\" (rows, 6; barycentric ICRF x .. vz in AU, AU/day), \"aberrated_covariance\" (rows,\n"
             "6, 6; of that state, AU and AU/day), \"has_aberrated_covariance\", the sensitivity rows\n"
             "\"sensitivity_orbit_id\", \"sensitivity_object_id\", \"sensitivity_obs_code\",\n"
             "\"sensitivity_epoch_mjd_tdb\", \"sensitivity_n_params\", \"sensitivity_jacobian\", \"sensitivity_hessian\",\n"
             "and \"warnings\".\n" KORVANIS_DOC_SKY_RATES
             "Needs _initialize. Raises ValueError for bad columns or settings, ValueError \"BuiltSystem identity\n"
             "guard: ...\" for a handle that does not fit, RuntimeError when the engine fails."),
    FAST_ROW(_get_states, "_get_states(target_naif_id, center_naif_id, epochs_mjd_tdb, frame)",
             "States of the body target_naif_id relative to center_naif_id (int NAIF ids) at epochs_mjd_tdb (1-D\n"
             "float64, MJD TDB) in frame (int: 0 ICRF, 1 EclipticJ2000; 2 ITRF93 is refused, the kernels'\n"
             "states being inertial), from the loaded kernels. Returns a dict of 1-D arrays, one row per epoch:\n"
             "\"epoch\", \"x\", \"y\", \"z\" (AU), \"vx\", \"vy\", \"vz\" (AU/day), \"frame\" and \"origin\" (int32).\n"
             "Needs _initialize (RuntimeError otherwise). Raises ValueError \"unknown NAIF id for\n"
             "target_naif_id: {id}\" (or center_naif_id), RuntimeError \"unknown frame code: {code}\" and\n"
             "RuntimeError when the kernels do not cover it."),
    FAST_ROW(_read_ades, "_read_ades(path_or_content)",
             "Observations from ADES pipe-separated or MPC 80-column text given as path_or_content.\n"
             KORVANIS_DOC_ADES_SOURCE("path_or_content")
             KORVANIS_DOC_FILE_ERRORS
             "\n"
             "Returns the observation dict, one entry per optical observation in the order of the text: the\n"
             "ADES columns as lists of str (\"\" when absent) or float64 arrays (NaN when absent), as\n"
             "_query_observations gives them (\"perm_id\", \"prov_id\", \"stn\", \"obs_time\" ISO-8601 UTC, \"ra\",\n"
             "\"dec\" in deg, \"rms_ra\", \"rms_dec\" in arcsec, \"n_stars\" int32 with -1 absent, ...), then \"radar\",\n"
             "the radar dict of _query_radar. It can be passed to _determine as obs_dict unchanged. What the\n"
             "reader passes over (rows of a table without positions, columns it does not know, 80-column\n"
             "radar lines) comes as a UserWarning each. Needs _initialize, unlike the orbit readers.\n"
             "Releases the interpreter lock.\n"
             "Raises TypeError for another argument type, RuntimeError \"ADES parse error: ... (code -2)\" for\n"
             "text the engine cannot read, RuntimeError \"failed to read {path}: stream did not contain valid\n"
             "UTF-8 (code -1)\" for a file that is not UTF-8, and RuntimeError \"observation text is neither\n"
             "ADES (...) nor MPC 80-column text (...)\" for text whose first line is neither (JSON, or the name\n"
             "of a file that does not exist, given as a str, say: \"...; no regular file has that name\")."),
    FAST_ROW(_determine,
             "_determine(obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None, builtsystem=None)",
             "Orbits for every object of the observations. obs_dict is the flat observation dict, or holds \"ades\"\n"
             "(observation text, or a file name as _read_ades reads a str) or \"ades_path\" (str or\n"
             "os.PathLike, a file to read); what the reader passes over comes as a\n"
             "UserWarning each.\n"
             "\n"
             "config_dict: the fit settings, every key optional (\"force_model\", \"max_iterations\",\n"
             "\"convergence_tol\", \"solve_for\", \"output_epoch\", \"output_representation\", \"weighting\", \"debiasing\",\n"
             "\"rejection\", \"acceptability\", \"auto_escalation\", \"iod\", \"station_radec\", \"photometry\", ...).\n"
             KORVANIS_DOC_SETTINGS_KEYS KORVANIS_DOC_OD_SETTINGS
             "initial_orbits_dict (None or {orbit id (str): one orbit as _refine_single takes it: a fit, an\n"
             "orbit reader's dict or columns}) gives starting orbits, matched to objects by id;\n"
             "radar_dict (the radar dict of _read_ades, or None) adds\n"
             "radar observations. builtsystem (BuiltSystem or None) runs the fit on a frozen force-model handle;\n"
             "a handle that does not fit the call raises ValueError \"BuiltSystem identity guard: ...\".\n"
             "\n"
             "Returns {\"objects\": [...], \"unmatched_orbit_ids\": [...]}: per object a fit dict with \"delivered\"\n"
             "True and \"object_id\", or \"delivered\" False, \"object_id\", \"error\" and \"error_kind\".\n"
             KORVANIS_DOC_FIT_DICT
             "The orbit writers take this whole result too, writing each delivered object's orbit under its\n"
             "object_id, and so do the residual writers, writing every delivered object's residuals. Each\n"
             "fit's warnings are raised as UserWarning \"{object_id}: {warning}\". Needs _initialize. Releases\n"
             "the interpreter lock. Raises TypeError for an argument that is not a dict, ValueError or\n"
             "RuntimeError for bad columns or settings."),
    FAST_ROW(_evaluate_single, "_evaluate_single(orbit_dict, obs_dict, config_dict, builtsystem=None)",
             "The residuals and fit statistics of one orbit against the observations, without fitting.\n"
             KORVANIS_DOC_SINGLE_FIT_ARGUMENTS
             "Returns a dict with the residual columns and the \"summary_*\" statistics. Needs _initialize.\n"
             "Releases the interpreter lock. Raises TypeError for an argument that is not a dict, ValueError or\n"
             "RuntimeError for bad columns, RuntimeError when the engine fails."),
    FAST_ROW(_refine_single, "_refine_single(orbit_dict, obs_dict, config_dict, builtsystem=None)",
             "The fit of one orbit (its covariance the prior) to the observations, in the shape of one _determine\n"
             "object. A solve that met no convergence criterion comes back too: read \"converged\" and\n"
             "\"acceptability_fit_acceptable\" first.\n"
             "\n"
             KORVANIS_DOC_SINGLE_FIT_ARGUMENTS
             KORVANIS_DOC_FIT_DICT
             "The fit ends with \"object_id\", the designation its observations carry, under which the orbit\n"
             "writers write it. Needs _initialize. Releases the interpreter lock. Raises TypeError for an\n"
             "argument that is not a dict, RuntimeError \"orbit dict is empty\" and for a failed fit."),
    FAST_ROW(_evaluate_plan, "_evaluate_plan(orbit_dict, planned_dict, config_dict, orbit_id=None)",
             "How much planned future measurements would shrink the uncertainty of one orbit.\n"
             "\n"
             KORVANIS_DOC_ORBIT_DICT
             "The orbit must be Cartesian about the barycentre, with its covariance: convert another with\n"
             "_transform_coordinates(..., target_rep=0, target_frame=0, target_origin=0), or fit it so\n"
             "({\"origin\": {\"mode\": \"explicit\", \"naif_id\": 0}}). orbit_id (str or None) names it in the result.\n"
             "\n"
             "planned_dict: one entry per planned measurement: \"kinds\" (uint8: 0 optical, 1 radar), \"epochs\"\n"
             "(MJD TDB); for optical rows \"optical_codes\", \"optical_sigma_ra_arcsec\", \"optical_sigma_dec_arcsec\";\n"
             "for radar rows \"radar_transmit_stations\", \"radar_receive_stations\", \"radar_modes\",\n"
             "\"radar_bandwidth_hz\", \"radar_freq_resolution_hz\", \"radar_snr\", \"radar_integration_s\" and the\n"
             "\"radar_target_*\" properties. The columns of a kind no row has may be left out; those the rows need\n"
             "and lack are named together in one RuntimeError \"missing ...\".\n"
             "config_dict: \"force_model\", \"epsilon\", \"num_threads\", \"observatories\" (per code \"sigma_ra_arcsec\",\n"
             "\"sigma_dec_arcsec\", \"max_apparent_mag\", \"min_elongation_deg\", \"min_elevation_deg\",\n"
             "\"max_sun_altitude_deg\").\n"
             KORVANIS_DOC_SETTINGS_KEYS
             "\n"
             "Returns a dict: \"orbit_id\", \"active_width\", the \"prior_*\" and \"posterior_*\" uncertainty\n"
             "(\"position_sigma_km\", \"velocity_sigma_m_s\", \"semi_major_km\", \"semi_minor_km\", \"log_det\"), per\n"
             "candidate the \"candidate_*\" columns (index, obs_code, kind, observable, sigmas, marginal and\n"
             "cumulative improvement, radar SNR and range), the \"ephemeris_*\" and \"bplane_*\" columns. Needs\n"
             "_initialize. Raises TypeError for an argument that is not a dict, ValueError for a bad entry,\n"
             "RuntimeError when the engine fails."),
    FAST_ROW(_convert_epochs, "_convert_epochs(mjd, from_scale, to_scale)",
             "mjd (1-D float64 array) from one time scale to another: from_scale and to_scale are \"utc\" or \"tdb\"\n"
             "(case-insensitive). Returns a new 1-D float64 array of the same length. Raises TypeError for\n"
             "another array type or rank, ValueError 'unknown time scale: \"{name}\" (expected \"utc\" or \"tdb\")'."),
    FAST_ROW(_iso_to_mjd, "_iso_to_mjd(iso, scale)",
             "UTC texts to MJDs: iso is a sequence of str (a single str is refused with TypeError), each an\n"
             "ISO-8601 / RFC 3339 instant in UTC (\"2024-03-01T12:00:00Z\"; 'Z', 'z' or \"+00:00\"). scale (\"utc\"\n"
             "or \"tdb\") is the time scale of the MJDs returned, not of the texts. Returns a 1-D float64 array,\n"
             "one MJD per text. Raises ValueError for an unknown scale, RuntimeError for a text that does not\n"
             "parse."),
    FAST_ROW(_mjd_to_iso, "_mjd_to_iso(mjd, scale)",
             "MJDs to ISO-8601 texts: mjd is a 1-D float64 array (strided views are read as viewed) in scale\n"
             "(\"utc\" or \"tdb\"). Returns a list of str, one per element. Raises ValueError for an unknown scale."),
    FAST_ROW(_split_gaussian, "_split_gaussian(mean, covariance, k)",
             "Splits a Gaussian into k equally weighted components along the eigenvector of the largest eigenvalue\n"
             "of its covariance. mean: float64 array of shape (6,); covariance: float64 (6, 6), positive\n"
             "semi-definite; k: int >= 0 (a NumPy integer too). Returns a dict with \"weights\" (k,), \"means\" (k, 6)\n"
             "and \"covariances\" (k, 6, 6), float64. Raises ValueError \"mean must have 6 elements\" / \"covariance\n"
             "must be 6x6\", ValueError \"covariance is not positive semi-definite: ...\" for a matrix with a\n"
             "negative eigenvalue (or NaN), TypeError for a k that is not an integer, ValueError for a negative k,\n"
             "MemoryError for a k too large to hold: \"k = {k} components take {n} bytes, more than can be\n"
             "allocated\", or \"k is too large: ...\" beyond the address space.\n"),
    FAST_ROW(_eigenvector_max_6x6, "_eigenvector_max_6x6(matrix)",
             "The eigenvalue of largest magnitude of a symmetric 6x6 matrix (float64 array of shape (6, 6);\n"
             "symmetry is not checked) and its eigenvector: -6 for -diag(1, ..., 6), and of +l and -l the\n"
             "positive one. Returns (eigenvalue: float, eigenvector: float64 array of shape (6,)). Raises\n"
             "ValueError \"matrix must be 6x6\", RuntimeError for a non-finite entry."),
    FAST_ROW(_read_orbits_parquet, "_read_orbits_parquet(path)", KORVANIS_DOC_READ_ORBITS("Parquet")),
    FAST_ROW(_read_orbits_json, "_read_orbits_json(path)", KORVANIS_DOC_READ_ORBITS("JSON")),
    FAST_ROW(_read_orbits_csv, "_read_orbits_csv(path)", KORVANIS_DOC_READ_ORBITS("CSV")),
    FAST_ROW(_write_orbits_parquet, "_write_orbits_parquet(path, batch)", KORVANIS_DOC_WRITE_ORBITS("Parquet")),
    FAST_ROW(_write_orbits_json, "_write_orbits_json(path, batch)", KORVANIS_DOC_WRITE_ORBITS("JSON")),
    FAST_ROW(_write_orbits_csv, "_write_orbits_csv(path, batch)", KORVANIS_DOC_WRITE_ORBITS("CSV")),
    FAST_ROW(_write_ephemeris_parquet, "_write_ephemeris_parquet(path, entries)",
             KORVANIS_DOC_WRITE_EPHEMERIS("Parquet")),
    FAST_ROW(_write_ephemeris_json, "_write_ephemeris_json(path, entries)", KORVANIS_DOC_WRITE_EPHEMERIS("JSON")),
    FAST_ROW(_write_ephemeris_csv, "_write_ephemeris_csv(path, entries)", KORVANIS_DOC_WRITE_EPHEMERIS("CSV")),
    FAST_ROW(_write_events_parquet, "_write_events_parquet(path, events)", KORVANIS_DOC_WRITE_EVENTS("Parquet")),
    FAST_ROW(_write_events_json, "_write_events_json(path, events)", KORVANIS_DOC_WRITE_EVENTS("JSON")),
    FAST_ROW(_write_events_csv, "_write_events_csv(path, events)", KORVANIS_DOC_WRITE_EVENTS("CSV")),
    FAST_ROW(_write_residuals_parquet, "_write_residuals_parquet(path, residuals)",
             KORVANIS_DOC_WRITE_RESIDUALS("Parquet")),
    FAST_ROW(_write_residuals_json, "_write_residuals_json(path, residuals)", KORVANIS_DOC_WRITE_RESIDUALS("JSON")),
    FAST_ROW(_write_residuals_csv, "_write_residuals_csv(path, residuals)", KORVANIS_DOC_WRITE_RESIDUALS("CSV")),
};

// The classes and the exception carry the module's own name, the one it was
// imported under ("korvanis._korvanis_rs" in the package): help() shows it,
// repr() of an object gives it, and pickle finds the exception again through
// it. Type objects point into these texts, which live for the process.
const char* qualified_name(const std::string& module, const char* name) {
  // A deque does not move its elements when one is added at the end, so the pointers returned
  // earlier stay valid. In a vector, growth would move short strings together with their
  // characters and leave the type names dangling. For the module "korvanis._korvanis_rs" and
  // "Session" the text is "korvanis._korvanis_rs.Session".
  static std::deque<std::string> names;
  return names.emplace_back(module + "." + name).c_str();
}

// Fills the new module: functions first, then PanicException, Session and BuiltSystem, and finally
// __all__. It returns false with the exception set at the first failure, and the entry point then
// discards the module.
bool module_body(PyObject* module) {
  // The name is read from the module object and not written here, because the same library can be
  // imported on its own or inside a package, and the classes have to carry the name that was
  // really used.
  Ref modname(PyModule_GetNameObject(module));
  std::string name;
  if (!modname || !py::unicode_to_utf8(modname.get(), name)) return false;
  Ref all(PyList_New(0));
  if (!all) return false;
  // Adds a value as a module attribute and its name to the __all__ list in one step, so the two
  // cannot drift apart. Neither call takes over the caller's reference, so value must still be
  // released by whoever owns it.
  auto add = [&](const char* attribute, PyObject* value) {
    Ref key(PyUnicode_FromString(attribute));
    return key && PyModule_AddObjectRef(module, attribute, value) == 0 && PyList_Append(all.get(), key.get()) == 0;
  };
  for (PyMethodDef& def : kFunctions) {
    // The functions are made by hand instead of through the module definition, so that each is
    // registered by add. The module is bound as their first argument and modname becomes their
    // __module__.
    Ref fn(PyCFunction_NewEx(&def, module, modname.get()));
    if (!fn || !add(def.ml_name, fn.get())) return false;
  }
  // Built once per process, under the name of the first import.
  if (g_panic_type == nullptr) {
    // The dotted name is required here: the text before the last dot becomes __module__ and the
    // rest the class name. The base is BaseException, so an except Exception clause does not
    // swallow it.
    g_panic_type = PyErr_NewExceptionWithDoc(qualified_name(name, "PanicException"),
                                             "A fault that no caller can handle, such as an engine library that "
                                             "cannot be loaded.\nDerives from BaseException.",
                                             PyExc_BaseException, nullptr);
    if (g_panic_type == nullptr) return false;
  }
  if (!add("PanicException", g_panic_type)) return false;
  PyObject* session = session_type(qualified_name(name, "Session"));
  if (session == nullptr || !add("Session", session)) return false;
  if (g_builtsystem_type == nullptr) {
    // The name must be in the specification before PyType_FromSpec runs, which derives __module__
    // and __name__ from it. The type is then kept in the global, so a second attempt after a
    // failed import reuses it instead of making a different class with the same name.
    kBuiltSystemSpec.name = qualified_name(name, "BuiltSystem");
    g_builtsystem_type = PyType_FromSpec(&kBuiltSystemSpec);
    if (g_builtsystem_type == nullptr) return false;
  }
  if (!add("BuiltSystem", g_builtsystem_type)) return false;
  // Every name starts with '_': without __all__, help() would list no function.
  if (PyModule_AddObjectRef(module, "__all__", all.get()) != 0) return false;
  return py::init_array_owner();
}

constexpr const char* kModuleDoc =
    "Orbits of asteroids and comets: propagation, ephemerides, impact searches, orbit determination,\n"
    "observation and orbit files, and queries of the JPL and MPC services, over the korvanis engine.\n"
    "\n"
    "Call _initialize first (korvanis.initialize in the package): it builds the one engine context of\n"
    "the process from a data directory or from two kernel files (then without an observatory table).\n"
    "The functions that need it raise RuntimeError \"korvanis not initialized. Call korvanis.initialize()\n"
    "first.\" until then: _read_ades, the orbit determination functions and Session, propagation,\n"
    "ephemerides, impacts and B-planes, states, observers, transforms and BuiltSystem. The time\n"
    "conversions, versions, the data-directory functions, the Gaussian split, the orbit readers and\n"
    "writers, the result-table writers and the web queries work without it.\n"
    "\n"
    "What one function returns goes into the next as it comes: an orbit reader's columns into\n"
    "_propagate, _generate_ephemeris and _transform_coordinates; a fit into _refine_single,\n"
    "_evaluate_single, _evaluate_plan and _determine's initial orbits; whole results into the writers.\n"
    "Per-row columns hold one entry per row, as many as the column that sets the rows (epochs for\n"
    "orbits, obs_epochs for observers); counts and indices take any integer (NumPy's too), paths a str\n"
    "or an os.PathLike.\n"
    "\n"
    "The engine library, libkorvanis.so, is opened on the first call that needs it: from the path\n"
    "in the environment variable KORVANIS_LIB when that is set, else from the folder of this module,\n"
    "else from the build tree the module was built in. It must report the interface version this\n"
    "module was built for.\n"
    "\n"
    "Errors: RuntimeError \"{message} (code {code})\" when the engine fails; ValueError for a bad\n"
    "value in an argument or dict, and \"BuiltSystem identity guard: ...\" for a handle that does not\n"
    "fit its call; TypeError for a wrong type or dtype, \"argument '{name}': ...\" for a named\n"
    "argument, or a key path; ValueError and OverflowError with the argument's name for a negative or\n"
    "too large count, ValueError for a path holding a NUL character; FileNotFoundError from\n"
    "_initialize, with the missing names in missing_data_files; the OSError that open() would raise\n"
    "(FileNotFoundError, IsADirectoryError, ...) for a file that cannot be opened or made; UserWarning\n"
    "for what a reader or query passed over; PanicException (a BaseException, pickled by reference to\n"
    "this module) for a fault no caller can handle, such as an engine library that cannot be loaded.\n"
    "\n"
    "Long engine calls release the interpreter lock. The module is imported by one interpreter per\n"
    "process; sub-interpreters are refused.";

// The method table is null because module_body adds the functions itself. A state size of 0,
// rather than -1, lets Python call the entry point again when the module is imported anew in the
// same interpreter, and the entry point then answers with the module it kept.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_korvanis_rs", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr};
// The id of the interpreter that imported the module first, or -1 while there is none; real ids
// are never negative. The types and the module are process-wide objects, so they must not be
// shared with another interpreter.
std::atomic<int64_t> g_owner_interpreter{-1};
// Holds its own reference to the finished module and is set only after module_body has succeeded,
// so a failed import leaves it null and can be tried again.
PyObject* g_module = nullptr;

}  // namespace

// Reads an optional BuiltSystem argument. Omitted and None both succeed with a null handle, so
// callers must treat null as no handle given rather than as an error. Only a false result means
// that an exception is set.
bool builtsystem_arg(const char* name, PyObject* obj, KorvanisBuiltSystem*& handle) {
  handle = nullptr;
  if (obj == nullptr || obj == Py_None) return true;
  // Instances of Python subclasses are accepted, since they share the memory layout at their
  // start. When the type has not been created yet, no object can be one, so the answer is taken as
  // no.
  const int ok = g_builtsystem_type != nullptr ? PyObject_IsInstance(obj, g_builtsystem_type) : 0;
  if (ok < 0) return false;
  if (ok == 0) {
    const std::string n = py::type_name(obj);
    py::raise_type_error_for_arg(name, "'" + n + "' object is not a BuiltSystem");
    return false;
  }
  // The handle is borrowed: it is freed when the Python object is, so the caller has to keep obj
  // referenced for as long as the engine uses the handle, also while the lock is released.
  handle = reinterpret_cast<BuiltSystemObject*>(obj)->handle;
  return true;
}

}  // namespace korvanis

// The name must be PyInit_ followed by the module's file name, since the import system looks the
// symbol up by it. C linkage keeps it from being mangled, and the attribute exports it even when
// the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvanis_rs() {
  using namespace korvanis;
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  int64_t expected = -1;
  // The first import swaps -1 for its own id. When the exchange fails, it writes the current owner
  // into expected, so the second comparison lets the same interpreter in again and refuses a
  // different one.
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_korvanis_rs does not support sub-interpreters: it was first imported by another interpreter");
    return nullptr;
  }
  // A repeated import gets the same module with a new reference. Building another would leave two
  // modules whose functions share one set of global types and one context.
  if (g_module != nullptr) return Py_NewRef(g_module);
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // C++ exceptions must not pass into the interpreter's C code, so they become Python exceptions
  // here. A failed allocation gives MemoryError and any other standard exception SystemError with
  // its text. The lambda is noexcept, so anything else ends the process instead of unwinding
  // through C frames.
  const bool ok = [&]() noexcept {
    try {
      return module_body(module);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_SystemError, e.what());
    }
    return false;
  }();
  if (!ok) {
    // The half-filled module is dropped, but types already created stay in their globals and the
    // interpreter keeps its claim. A later import in the same interpreter starts again with a
    // fresh module and reuses those types.
    Py_DECREF(module);
    return nullptr;
  }
  // Takes a second reference: one stays in g_module for later imports, and the one from
  // PyModule_Create goes to the caller. Without it, the global would dangle once Python dropped
  // the module.
  g_module = Py_NewRef(module);
  return module;
}
