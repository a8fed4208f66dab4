# External libraries of the engine, all from Debian packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)
target_link_libraries(korvanis_engine PUBLIC PkgConfig::ERFA)
