# The installed package: a CMake package file with one imported target per library
# (Corvane::<name>) and a pkg-config file per library (corvane-<name>.pc), so hosts outside the
# tree build with find_package(Corvane) or with pkg-config.
set(CORVANE_PACKAGE_LIBRARIES "" CACHE INTERNAL "")

# corvane_package_library(NAME REQUIRES <libraries of the family it links> DESCRIPTION <text>)
# Declares an installed shared library of the family for both package forms.
function(corvane_package_library name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "REQUIRES" ${ARGN})
  set(CORVANE_PACKAGE_LIBRARIES ${CORVANE_PACKAGE_LIBRARIES} ${name} CACHE INTERNAL "")
  set(CORVANE_REQUIRES_${name} "${ARG_REQUIRES}" CACHE INTERNAL "")
  set(requires "")
  foreach(required ${ARG_REQUIRES})
    string(APPEND requires " corvane-${required}")
  endforeach()
  set(CORVANE_PC_NAME ${name})
  set(CORVANE_PC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(CORVANE_PC_REQUIRES "${requires}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/corvane.pc.in
                 ${PROJECT_BINARY_DIR}/package/corvane-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/corvane-${name}.pc DESTINATION lib/pkgconfig)
endfunction()

# Writes CorvaneConfig.cmake and its version file once every library is declared.
function(corvane_package_finish)
  set(CORVANE_CONFIG_LIBRARIES "")
  foreach(name ${CORVANE_PACKAGE_LIBRARIES})
    string(APPEND CORVANE_CONFIG_LIBRARIES "_corvane_import(${name} ${CORVANE_REQUIRES_${name}})\n")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/CorvaneConfig.cmake.in
                 ${PROJECT_BINARY_DIR}/package/CorvaneConfig.cmake @ONLY)
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/CorvaneConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/CorvaneConfig.cmake
                ${PROJECT_BINARY_DIR}/package/CorvaneConfigVersion.cmake
          DESTINATION lib/cmake/Corvane)
endfunction()
