# Windows: `cpack` (or `cpack -G ZIP`) in build/windows-release (or any Windows build) makes
# brevlo-windows-x64.zip. Flat, with
# no folder of its own (Explorer's "Extract All" makes one): the programs, libsoxr's DLL beside
# them where LoadLibrary looks first, README.md, Brevlo's licence, and the notices and licence
# texts of what the programs carry (THIRD-PARTY-NOTICES.txt). libsoxr is under the LGPL, so its
# source package and the script that built it travel with its DLL. Included from the top-level
# CMakeLists.txt; tests/packaging checks what the zip holds.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME brevlo-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

# Whichever of the programs this build makes.
foreach(program brevlo brevlo-ps)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()

# The DLL that scripts/build-windows cross-builds into the deps prefix, and Debian's source package
# it unpacked there to build it.
find_file(BREVLO_SOXR_DLL libsoxr.dll PATHS ${BREVLO_WINDOWS_DEPS}/bin REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(GLOB soxr_source LIST_DIRECTORIES true "${BREVLO_WINDOWS_DEPS}/src/libsoxr-*")
file(GLOB soxr_source_package LIST_DIRECTORIES false "${BREVLO_WINDOWS_DEPS}/src/libsoxr_*")
if(NOT soxr_source OR NOT soxr_source_package)
  message(FATAL_ERROR "libsoxr's Debian source is not in ${BREVLO_WINDOWS_DEPS}/src, and the zip ships its "
                      "licence and source with its DLL: remove ${BREVLO_WINDOWS_DEPS} and run "
                      "scripts/build-windows again, which unpacks it there as it builds the DLL")
endif()
list(GET soxr_source 0 soxr_source)

install(FILES ${BREVLO_SOXR_DLL} README.md DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES packaging/windows/THIRD-PARTY-NOTICES.txt DESTINATION .)
install(FILES ${soxr_source}/LICENCE DESTINATION libsoxr RENAME LICENCE.txt)
install(FILES ${soxr_source}/COPYING.LGPL DESTINATION libsoxr RENAME COPYING.LGPL.txt)
install(FILES ${soxr_source}/debian/copyright DESTINATION libsoxr RENAME copyright.txt)
install(FILES ${soxr_source_package} DESTINATION libsoxr/source)
install(PROGRAMS scripts/build-windows DESTINATION libsoxr/source)
