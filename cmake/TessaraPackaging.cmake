# Installation rules and the Debian packages (cmake --build build --target package):
#   tessara        the window, its desktop entry, icons, AppStream metadata and manual page;
#   tessara-tools  tessara-send and tessara-probe, their manual pages, the probe's systemd unit and
#                  deploy/ as documentation.
include(GNUInstallDirs)

set(TESSARA_APP_ID "org.tessara.Tessara")
set(TESSARA_LICENSE "MIT" CACHE STRING "SPDX name of the licence, for the AppStream metadata")
set(TESSARA_MAINTAINER "Tessara developers <tessara@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(TESSARA_DEVELOPER "Tessara developers" CACHE STRING "Developer named in the AppStream metadata")
set(TESSARA_HOMEPAGE "https://tessara.example.org/" CACHE STRING "Project home page")
set(TESSARA_SCREENSHOT_URL "${TESSARA_HOMEPAGE}screenshot.png" CACHE STRING
    "Where the published copy of docs/screenshot.png is, for the AppStream metadata")

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaged_dir ${CMAKE_BINARY_DIR}/packaging)

# --- programs
install(TARGETS tessara RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tessara)
install(TARGETS tessara-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
set(tessara_tools_programs tessara-send)
if(TARGET tessara-probe)
  install(TARGETS tessara-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  list(APPEND tessara_tools_programs tessara-probe)
endif()

# --- desktop integration
install(FILES ${packaging_dir}/${TESSARA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tessara)
configure_file(${packaging_dir}/${TESSARA_APP_ID}.metainfo.xml.in
               ${packaged_dir}/${TESSARA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaged_dir}/${TESSARA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tessara)
install(FILES ${packaging_dir}/icons/tessara.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TESSARA_APP_ID}.svg COMPONENT tessara)
foreach(size 48 128 256)
  install(FILES ${packaging_dir}/icons/tessara-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${TESSARA_APP_ID}.png COMPONENT tessara)
endforeach()

# --- manual pages, made by help2man from each program's --help and --version and the kept
# sections in packaging/man/ (network notes shared by all three).
find_program(HELP2MAN_PROGRAM help2man)
find_program(GZIP_PROGRAM gzip)
# Not in sanitizer builds, whose programs are for the tests only.
if(HELP2MAN_PROGRAM AND GZIP_PROGRAM AND NOT TESSARA_SANITIZE)
  set(man_pages)
  set(man_names_tessara "monitor for sACN (E1.31) lighting-control networks")
  set(man_names_tessara-send "send test sACN (E1.31) data, on loop-back or on a chosen interface")
  set(man_names_tessara-probe "watch sACN (E1.31) streams without a window and export metrics")
  foreach(program tessara ${tessara_tools_programs})
    set(page ${packaged_dir}/man/${program}.1)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaged_dir}/man
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
              ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr --section=1 --locale=C.UTF-8
              "--name=${man_names_${program}}"
              --include=${packaging_dir}/man/${program}.h2m
              --include=${packaging_dir}/man/network.h2m
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${GZIP_PROGRAM} -9nf ${page}
      DEPENDS ${program} ${packaging_dir}/man/${program}.h2m ${packaging_dir}/man/network.h2m
      COMMENT "Manual page ${program}(1)"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
    if(program STREQUAL "tessara")
      set(component tessara)
    else()
      set(component tools)
    endif()
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
else()
  message(STATUS "No manual pages in this build (they need help2man and gzip, and no sanitizer)")
endif()

# --- documentation: licence, changelog, the probe's deployment files
add_custom_command(
  OUTPUT ${packaged_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${packaged_dir}
  COMMAND sh -c "gzip -9nc < '${packaging_dir}/changelog' > '${packaged_dir}/changelog.gz'"
  DEPENDS ${packaging_dir}/changelog
  VERBATIM)
add_custom_target(packaging_changelog ALL DEPENDS ${packaged_dir}/changelog.gz)
foreach(component tessara tools)
  if(component STREQUAL "tessara")
    set(package tessara)
  else()
    set(package tessara-tools)
  endif()
  install(FILES ${packaging_dir}/copyright ${packaged_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/deploy)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessara-tools/deploy COMPONENT tools)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/deploy/systemd/tessara-probe.service)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/tessara-probe.service
          DESTINATION lib/systemd/system COMPONENT tools)
endif()

# --- the packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessara)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSARA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tessara tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TESSARA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TESSARA_PACKAGE_NAME tessara)
set(CPACK_DEBIAN_TESSARA_DESCRIPTION
    "monitor for sACN (E1.31) lighting-control networks
Tessara shows every source of every sACN universe on a show network at a
glance: which source is in control by priority, which sources conflict,
which went silent, and all 512 levels of any source. It is written for
lighting technicians and show-network engineers.")
set(CPACK_DEBIAN_TESSARA_PACKAGE_SUGGESTS tessara-tools)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tessara-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tools for sACN (E1.31) lighting-control networks
tessara-send sends test sACN data, on the loop-back interface to try out
a receiver on the same host or on a chosen interface as a test source.
tessara-probe watches sACN streams without a
window and exports their state as metrics.")

include(CPack)
