# Linux and macOS: installed like any command-line tool, the two programs (src/) in bin/ and their
# manual pages; `cpack -G DEB` in a release build makes a Debian package whose dependencies come
# from the libraries it links. Included from the top-level CMakeLists.txt, whose paths it uses.
# The manual pages and the package's changelog go in compressed as Debian policy wants them, with
# `gzip -n` (no name, no timestamp) so that the same sources give the same package.
include(GNUInstallDirs)
# Who answers for the package: its Maintainer field and the signature of its changelog entry.
set(BREVLO_MAINTAINER "Brevlo developers <brevlo@example.org>" CACHE STRING
    "Name and mail address of the Debian package's maintainer")
configure_file(packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
set(brevlo_gzipped)
foreach(source ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/brevlo.1 ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/brevlo-ps.1
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian)
  get_filename_component(name ${source} NAME)
  set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${gzipped}
                     COMMAND gzip -9 -n -c ${source} > ${gzipped}
                     DEPENDS ${source} VERBATIM)
  list(APPEND brevlo_gzipped ${gzipped})
endforeach()
add_custom_target(brevlo_gzipped ALL DEPENDS ${brevlo_gzipped})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/brevlo.1.gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/brevlo-ps.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME brevlo)
set(CPACK_PACKAGE_CONTACT "${BREVLO_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision of this upstream version; packaging/debian/changelog.in names it in its first entry.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brevlo captures the audio that other processes play and writes it as raw PCM to
standard output, while its log, the stream's format and its errors go to
standard error as one JSON object per line. It taps all processes, only listed
ones or all but listed ones, optionally mutes them meanwhile, and converts to
16-bit PCM at a chosen rate. brevlo-ps lists the processes that play audio.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded on demand (src/core/soxr_library.h), so no linked library names it; shlibdeps adds the rest.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsoxr0")
# The libraries say nothing of the audio server that Brevlo captures from.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber")
