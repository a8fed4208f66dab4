/*
 * Opens the engine library on first use and fills the shared function table from its exports.
 * load_slow lets one thread at a time do the loading while others wait on a condition variable.
 * That thread picks a path, resolves all symbols, checks the ABI version and only then writes the
 * table, so a failed attempt leaves the table untouched. A failure reaches the loading thread as
 * an exception, and a later call may try again.
 */
#include "engine_api.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "text.h"

#ifndef KORVANIS_BUILD_TREE_LIB
// A name without a slash makes dlopen use the loader's own search path.
#define KORVANIS_BUILD_TREE_LIB "libkorvanis.so"
#endif

namespace korvanis {
namespace detail {

std::atomic<LoadState> g_state{LoadState::not_loaded};
EngineApi g_api{};

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;

// Names are looked up by position but stored by index, so KORVANIS_SLOTS must list its entries in
// index order from 0.
constexpr const char* kSlotNames[] = {
#define KORVANIS_SLOT_NAME(index, name) #name,
    KORVANIS_SLOTS(KORVANIS_SLOT_NAME)
#undef KORVANIS_SLOT_NAME
};

std::string dl_error_text(const char* fallback) {
  const char* e = dlerror();
  return e != nullptr ? utf8_lossy(e) : std::string(fallback);
}

// The parent of the image holding this code, joined with the library's name,
// when that parent is absolute and the joined path exists (links followed).
bool beside_module(std::string& out) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&beside_module), &info) == 0 || info.dli_fname == nullptr) return false;
  std::string file = info.dli_fname;
  if (!valid_utf8(file)) return false;
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return false;
  std::string last = file.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return false;
  std::string parent = file.substr(0, slash);
  // For "/mod.so" the text before the slash is empty although the parent is the root directory.
  if (slash == 0) parent = "/";
  if (parent.empty() || parent[0] != '/') return false;
  std::string candidate = parent == "/" ? "/libkorvanis.so" : parent + "/libkorvanis.so";
  struct stat st {};
  if (stat(candidate.c_str(), &st) != 0) return false;
  out = std::move(candidate);
  return true;
}

void load_engine_library() {
  std::string path;
  // A set variable is final: if its path cannot be opened the load fails, without trying the other
  // places.
  if (const char* env = std::getenv("KORVANIS_LIB")) {
    path = env;
    // dlopen(""), like dlopen(NULL), hands back the main program: never a library.
    if (path.empty()) throw Fault("failed to load libkorvanis from : KORVANIS_LIB is set but empty");
  } else if (!beside_module(path)) {
    path = KORVANIS_BUILD_TREE_LIB;
  }
  // Only messages use this copy; dlopen gets the path's original bytes.
  const std::string shown = utf8_lossy(path);
  auto fail = [&](const std::string& why) { return Fault("failed to load libkorvanis from " + shown + ": " + why); };

  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) throw fail(dl_error_text("dlopen failed, but system did not report the error"));

  void* slots[KORVANIS_SLOT_COUNT];
  for (int i = 0; i < KORVANIS_SLOT_COUNT; ++i) {
    dlerror();
    slots[i] = dlsym(handle, kSlotNames[i]);
    if (slots[i] == nullptr) {
      // A null address without a loader text is refused too: a null slot must never be called.
      std::string why = dl_error_text((std::string("undefined symbol: ") + kSlotNames[i]).c_str());
      dlclose(handle);
      throw fail(why);
    }
  }
  // Index 53 must remain the slot of korvanis_abi_version. It is called before any other export,
  // because the other signatures can be relied on only once the versions agree.
  auto abi = reinterpret_cast<decltype(&::korvanis_abi_version)>(slots[53]);
  const int32_t reported = abi();
  if (reported != KORVANIS_ABI_VERSION) {
    dlclose(handle);
    const std::string want = std::to_string(KORVANIS_ABI_VERSION);
    throw Fault("assertion `left == right` failed: libkorvanis ABI mismatch: " + shown + " reports ABI version " +
                std::to_string(reported) + ", but this build of korvanis-sys was compiled against version " + want +
                ". Symbol names are shared across versions but signatures and struct layouts are not, so continuing "
                "would read arguments through the wrong shape. Point KORVANIS_LIB at a matching engine, or rebuild "
                "it.\n  left: " +
                std::to_string(reported) + "\n right: " + want);
  }
#define KORVANIS_SLOT_STORE(index, name) g_api.name = reinterpret_cast<decltype(&::name)>(slots[index]);
  KORVANIS_SLOTS(KORVANIS_SLOT_STORE)
#undef KORVANIS_SLOT_STORE
  g_api.handle = handle;
}

}  // namespace

const EngineApi& load_slow() {
  std::unique_lock lock(g_mutex);
  for (;;) {
    LoadState s = g_state.load(std::memory_order_acquire);
    if (s == LoadState::loaded) return g_api;
    if (s != LoadState::loading) break;
    g_changed.wait(lock);
  }
  // The loading state, not the mutex, keeps other threads out during the load, so they can take
  // the lock and sleep on the condition variable.
  g_state.store(LoadState::loading, std::memory_order_relaxed);
  lock.unlock();
  try {
    load_engine_library();
  } catch (...) {
    lock.lock();
    // Woken waiters find failed, not loading: the first to get the lock starts its own attempt and
    // the rest wait again.
    g_state.store(LoadState::failed, std::memory_order_release);
    g_changed.notify_all();
    throw;
  }
  lock.lock();
  // Pairs with the acquire load in engine_api(), so a thread that sees loaded also sees the filled
  // table without taking the lock.
  g_state.store(LoadState::loaded, std::memory_order_release);
  g_changed.notify_all();
  return g_api;
}

}  // namespace detail
}  // namespace korvanis
