# Installation into a prefix:
#   lib/            libkiv, libkivmalloc and the language plug-ins (RUNPATH
#                   $ORIGIN, so each finds its neighbours); gdb's kiv
#                   commands beside libkiv
#   include/kiv/    the public headers, sub-folders kept; languages'
#                   headers in include/kiv/langlets/.  Both include/kiv and
#                   include are searched, so a header is found by its own
#                   name ("Kiv.h") or by its place (<kiv/Kiv.h>,
#                   <kiv/langlets/Pipes.h>); the build tree has the same
#                   layout in <build>/include, made of links to the sources
#   lib/cmake/Kiv/  the CMake package: find_package(Kiv) gives Kiv::kiv,
#                   Kiv::kivmalloc, Kiv::kivpipes and Kiv::kivfutures
#   lib/pkgconfig/  kiv.pc and kivpipes.pc
# The files name no absolute path, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kiv)
set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kiv)
set(KIV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(KIV_INCLUDE_TREE ${PROJECT_BINARY_DIR}/include)
foreach(target kivmalloc kiv)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${KIV_INCLUDE_TREE}>
    $<INSTALL_INTERFACE:${KIV_INSTALL_INCLUDEDIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
target_include_directories(kivpipes PUBLIC $<INSTALL_INTERFACE:${KIV_INSTALL_INCLUDEDIR}/langlets>)
target_include_directories(kivfutures PUBLIC $<INSTALL_INTERFACE:${KIV_INSTALL_INCLUDEDIR}/langlets>)

# Each public header (named relative to source_dir) is linked into the build
# tree's include/kiv/<prefix><header> and installed as the same name under
# include/kiv.
function(kiv_public_headers source_dir prefix)
  foreach(header IN LISTS ARGN)
    set(place ${prefix}${header})
    get_filename_component(dir ${place} DIRECTORY)
    file(MAKE_DIRECTORY ${KIV_INCLUDE_TREE}/kiv/${dir})
    file(CREATE_LINK ${source_dir}/${header} ${KIV_INCLUDE_TREE}/kiv/${place} SYMBOLIC)
    install(FILES ${source_dir}/${header} DESTINATION ${KIV_INSTALL_INCLUDEDIR}/${dir})
  endforeach()
endfunction()
file(GLOB_RECURSE KIV_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/Kiv__include
  ${PROJECT_SOURCE_DIR}/Kiv__include/*.h ${PROJECT_SOURCE_DIR}/Kiv__include/*.hpp)
kiv_public_headers(${PROJECT_SOURCE_DIR}/Kiv__include "" ${KIV_PUBLIC_HEADERS})
kiv_public_headers(${PROJECT_SOURCE_DIR}/langlets/Pipes langlets/ Pipes.h Pipes.hpp)
kiv_public_headers(${PROJECT_SOURCE_DIR}/langlets/Futures langlets/ Futures.h)

install(TARGETS kivmalloc kiv kivpipes kivfutures EXPORT KivTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT KivTargets NAMESPACE Kiv:: FILE KivTargets.cmake DESTINATION ${KIV_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/KivConfig.cmake.in ${PROJECT_BINARY_DIR}/KivConfig.cmake
  INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
# The libraries' SOVERSION is the major version: same major, same ABI.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KivConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KivConfig.cmake ${PROJECT_BINARY_DIR}/KivConfigVersion.cmake
  DESTINATION ${KIV_INSTALL_CMAKEDIR})

# pkg-config files find the prefix from their own place (${pcfiledir}).
file(RELATIVE_PATH KIV_PC_PREFIX_FROM_PCDIR
  /prefix/${KIV_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" KIV_PC_PREFIX_FROM_PCDIR "${KIV_PC_PREFIX_FROM_PCDIR}")
foreach(pc kiv kivpipes)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${KIV_INSTALL_PKGCONFIGDIR})
endforeach()

# gdb's commands for slaves (scripts/gdb/kiv.py, docs/debugging.md), named as
# gdb's auto-load looks for them: <real file of the library>-gdb.py beside
# it, in the build tree and in lib/, and under share/gdb/auto-load/, which
# gdb reads without setup when the prefix is its own; the plain script in
# share/kiv/gdb/ for `source`.
set(KIV_GDB_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/gdb/kiv.py)
set(KIV_GDB_AUTOLOAD_NAME libkiv.so.${PROJECT_VERSION}-gdb.py)
add_custom_target(kiv_gdb_script ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KIV_GDB_SCRIPT} $<TARGET_FILE:kiv>-gdb.py
  DEPENDS ${KIV_GDB_SCRIPT} VERBATIM)
install(FILES ${KIV_GDB_SCRIPT} DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/gdb)
install(FILES ${KIV_GDB_SCRIPT} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ${KIV_GDB_AUTOLOAD_NAME})
# The library's absolute path is known only at install time (--prefix).
install(FILES ${KIV_GDB_SCRIPT}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/gdb/auto-load\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}
  RENAME ${KIV_GDB_AUTOLOAD_NAME})
