# External libraries of the engine, all from Debian packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)
target_link_libraries(korvanis_engine PUBLIC PkgConfig::ERFA)
find_package(nlohmann_json REQUIRED)
target_link_libraries(korvanis_engine PUBLIC nlohmann_json::nlohmann_json)
