/*
 * Loads a debiasing table from the default data directory, after working out whether such a
 * directory can be named at all. Failing to name one is reported as an I/O error with the reason
 * in its text.
 */
#include "data/debias_default.h"

#include <cstdlib>
#include <string>

#include "data/catalogue.h"

namespace korvanis::data {

std::expected<std::shared_ptr<const observations::DebiasTable>, observations::DebiasError>
load_default_debias_table(std::string_view file_name) {
  const char* named = std::getenv("KORVANIS_DATA_DIR");
  const char* xdg = std::getenv("XDG_DATA_HOME");
#ifdef __APPLE__
  const bool platform_dir = home_directory().has_value();
#else
  // Only an absolute XDG_DATA_HOME counts; a relative one such as "data" leaves the home directory
  // to decide.
  const bool platform_dir = (xdg != nullptr && xdg[0] == '/') || home_directory().has_value();
#endif
  auto nowhere = [&](std::string why) {
    return std::unexpected(observations::DebiasError{observations::DebiasError::Kind::Io,
                                                     "no default data directory to read " + std::string(file_name) +
                                                         " from: " + why});
  };
  // Resolving the platform directory without a home is a fault there; here
  // it only means that there is nowhere to look.
  if (named == nullptr && !platform_dir) {
    return nowhere("KORVANIS_DATA_DIR is not set and there is no home directory");
  }
  auto dir = default_data_dir();
  if (!dir) return nowhere(dir.error().to_string());
  return observations::load_debias_table(dir->data_dir, file_name);
}

}  // namespace korvanis::data
