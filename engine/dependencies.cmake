# External libraries of the engine, all from Debian packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(korvanis_engine PUBLIC
  PkgConfig::ERFA CURL::libcurl ZLIB::ZLIB LibArchive::LibArchive OpenSSL::Crypto
  nlohmann_json::nlohmann_json)
# oneTBB: the task arenas of the worker pools (engine/parallel).
find_package(TBB REQUIRED)
target_link_libraries(korvanis_engine PUBLIC TBB::tbb)
# Parquet page codecs (engine/parquet).
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(korvanis_engine PUBLIC
  PkgConfig::SNAPPY PkgConfig::ZSTD PkgConfig::LZ4 PkgConfig::BROTLIDEC)
