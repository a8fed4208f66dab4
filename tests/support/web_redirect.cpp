// Linked into a test-only copy of the engine library: on load, points every
// web-service client at KORVANIS_TEST_WEB_BASE with the certificate roots in
// KORVANIS_TEST_WEB_CA, so that tests which reach the engine only through its
// C exports (the Python module) are answered by the loopback HTTPS server.
#include <cstdlib>

#include "data/web_clients.h"

namespace {

const bool g_redirected = [] {
  const char* base = std::getenv("KORVANIS_TEST_WEB_BASE");
  if (base == nullptr) return false;
  korvanis::data::WebServiceSettings s;
  s.horizons = s.small_body_database = s.radar_astrometry = s.observations = base;
  if (const char* ca = std::getenv("KORVANIS_TEST_WEB_CA"); ca != nullptr) s.ca_bundle = ca;
  korvanis::data::set_web_service_settings(s);
  return true;
}();

}  // namespace
