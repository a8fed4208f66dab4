# External libraries of the engine, all from Debian packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)
target_link_libraries(korvanis_engine PUBLIC PkgConfig::ERFA)

# Data directory downloads: HTTPS (libcurl), gzip (zlib), tar members (libarchive),
# MD5 digests (OpenSSL EVP) and the JSON sidecars and query cache (nlohmann-json).
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(korvanis_engine PUBLIC
  CURL::libcurl ZLIB::ZLIB LibArchive::LibArchive OpenSSL::Crypto nlohmann_json::nlohmann_json)
