#include "data/debias_default.h"

#include <cstdlib>

#include "data/catalogue.h"

namespace korvanis::data {

std::expected<std::shared_ptr<const observations::DebiasTable>, observations::DebiasError>
load_default_debias_table() {
  const char* named = std::getenv("KORVANIS_DATA_DIR");
  const char* xdg = std::getenv("XDG_DATA_HOME");
#ifdef __APPLE__
  const bool platform_dir = home_directory().has_value();
#else
  const bool platform_dir = (xdg != nullptr && xdg[0] == '/') || home_directory().has_value();
#endif
  // Resolving the platform directory without a home is a fault there; here
  // it only means that there is nowhere to look.
  if (named == nullptr && !platform_dir) return std::shared_ptr<const observations::DebiasTable>();
  auto dir = default_data_dir();
  if (!dir) return std::shared_ptr<const observations::DebiasTable>();
  return observations::load_debias_table(dir->data_dir);
}

}  // namespace korvanis::data
