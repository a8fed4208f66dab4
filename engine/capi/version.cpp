/*
 * Reports the engine's ABI number and component versions, and the list of missing data files, to C
 * hosts. The versions come from one constant table, which feeds both a padded text report and a
 * struct with one string per component; the file list is read from per-thread state. Strings are
 * allocated individually and pass to the host, and the two free functions release the struct and
 * the list. Both builders assemble their result in locals and fill the host's struct last, so a
 * failure hands out nothing half built.
 */
#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "capi/error_state.h"
#include "capi/guard.h"
#include "korvanis.h"

namespace korvanis::capi {

namespace {

// Both views point at string literals, which live as long as the program, so nothing here owns
// memory.
struct Component {
  std::string_view name;
  std::string_view version;
};

// The component versions the engine reports, in report order.
constexpr std::array<Component, 4> kComponents{{
    {"korvanis-core", "0.10.2"},
    {"pelmondrie", "1.24.0-dev"},
    {"tarsk", "1.18.0-dev"},
    {"fesko", "1.13.0"},
}};

// The column where versions start. The longest name has 13 characters and gets one space, a
// five-character name gets nine. A name of 14 or more would run straight into its version.
constexpr std::size_t kNameWidth = 14;

// A C string ends at its first NUL, so text containing one would reach the host cut short.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string version_report() {
  std::string out;
  for (const Component& c : kComponents) {
    if (!out.empty()) out += '\n';
    out += c.name;
    if (c.name.size() < kNameWidth) out.append(kNameWidth - c.name.size(), ' ');
    out += c.version;
  }
  return out;
}

// Works on a partly filled struct, since freeing a null pointer does nothing. Resetting each field
// makes a second call on the same struct harmless.
void release_versions(CVersions& v) {
  for (char** field : {&v.korvanis_core, &v.pelmondrie, &v.tarsk, &v.fesko}) {
    std::free(*field);
    *field = nullptr;
  }
}

}  // namespace

}  // namespace korvanis::capi

using namespace korvanis::capi;

extern "C" int32_t korvanis_abi_version(void) { return KORVANIS_ABI_VERSION; }

extern "C" char* korvanis_version_string(void) {
  return guard("korvanis_version_string", static_cast<char*>(nullptr), []() -> char* {
    const std::string report = version_report();
    if (holds_nul(report)) {
      set_last_error("version string contains an embedded NUL byte");
      return nullptr;
    }
    return c_string(report);
  });
}

extern "C" int32_t korvanis_versions(CVersions* out) {
  return guard("korvanis_versions", int32_t{KORVANIS_INVALID_ARGUMENT}, [&]() -> int32_t {
    if (out == nullptr) {
      set_last_error("korvanis_versions: `out` is null");
      return KORVANIS_INVALID_ARGUMENT;
    }
    CVersions built{};
    // The order must match `kComponents`, because the loop pairs the two by index. A new component
    // needs an entry in both, as well as in `release_versions`.
    char** fields[] = {&built.korvanis_core, &built.pelmondrie, &built.tarsk, &built.fesko};
    for (std::size_t i = 0; i < kComponents.size(); ++i) {
      const Component& c = kComponents[i];
      if (holds_nul(c.version)) {
        release_versions(built);
        set_last_error("korvanis_versions: " + std::string(c.name) + " version contains NUL");
        return KORVANIS_INVALID_ARGUMENT;
      }
      *fields[i] = try_c_string(c.version);
      // `built` has no destructor, so the strings copied so far must be freed before the exception
      // leaves.
      if (*fields[i] == nullptr) {
        release_versions(built);
        throw std::bad_alloc();
      }
    }
    *out = built;
    return KORVANIS_OK;
  });
}

extern "C" void korvanis_versions_free(CVersions* versions) {
  if (versions != nullptr) release_versions(*versions);
}

extern "C" int32_t korvanis_missing_data_files(CMissingDataFiles* out) {
  // Reads the per-thread state itself, so a fault stores no message.
  return guard_silent(int32_t{KORVANIS_PANIC}, [&]() -> int32_t {
    if (out == nullptr) return KORVANIS_INVALID_ARGUMENT;
    const std::vector<std::string>& list = missing_files();
    if (list.empty()) {
      out->names = nullptr;
      out->count = 0;
      return KORVANIS_OK;
    }
    std::vector<char*> copies;
    try {
      // With the space reserved up front, the later `push_back` cannot throw and lose the copy
      // just made.
      copies.reserve(list.size());
    } catch (const std::bad_alloc&) {
      return KORVANIS_ALLOCATION_FAILED;
    }
    // Frees the copies made so far; each failure after this point must call it, as the vector owns
    // only the pointers.
    auto release = [&] {
      for (char* p : copies) std::free(p);
    };
    for (const std::string& name : list) {
      char* copy = try_c_string(name);
      if (copy == nullptr) {
        release();
        return KORVANIS_ALLOCATION_FAILED;
      }
      copies.push_back(copy);
    }
    auto* names = static_cast<char**>(std::malloc(copies.size() * sizeof(char*)));
    if (names == nullptr) {
      release();
      return KORVANIS_ALLOCATION_FAILED;
    }
    for (std::size_t i = 0; i < copies.size(); ++i) names[i] = copies[i];
    // Reached only when every allocation has succeeded, so on failure `*out` keeps its previous
    // content.
    out->names = names;
    out->count = copies.size();
    return KORVANIS_OK;
  });
}

extern "C" void korvanis_missing_data_files_free(CMissingDataFiles* files) {
  guard_silent([&] {
    if (files == nullptr) return;
    if (files->names != nullptr) {
      for (std::size_t i = 0; i < files->count; ++i) std::free(files->names[i]);
      std::free(files->names);
    }
    // Leaves the struct in the same state as an empty list, so freeing it again does nothing.
    files->names = nullptr;
    files->count = 0;
  });
}
