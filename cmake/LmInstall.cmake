# Installation in the GNU folders and the Debian package (cpack -G DEB): the program, lm-invoke,
# the desktop entry that makes the program the handler of loamstead:// links, the hicolor icons,
# the AppStream metainfo, the man pages and the package's documents.
set(CMAKE_INSTALL_DOCDIR share/doc/loamstead CACHE PATH "Documentation folder (DATAROOTDIR/doc/loamstead)")
include(GNUInstallDirs)

set(LM_APP_ID "org.loamstead.app")
set(LM_PACKAGE_MAINTAINER "${LM_PUBLISHER} <desktop@${LM_ROOT_DOMAIN}>"
  CACHE STRING "Maintainer field of the Debian package")

include(${CMAKE_CURRENT_LIST_DIR}/LmDesktopEntry.cmake)

if(NOT LM_WITH_GTK)
  return()
endif()

set(lm_gen ${PROJECT_BINARY_DIR}/install)

configure_file(${PROJECT_SOURCE_DIR}/app/${LM_APP_ID}.metainfo.xml.in
  ${lm_gen}/${LM_APP_ID}.metainfo.xml @ONLY)

# Compressed man pages and the Debian changelog, made with the program.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${lm_gen}/changelog @ONLY)
set(lm_gz_outputs)
foreach(pair "app/loamstead.1;loamstead.1" "tools/lm-invoke/lm-invoke.1;lm-invoke.1"
             "${lm_gen}/changelog;changelog")
  list(GET pair 0 src)
  list(GET pair 1 name)
  if(NOT IS_ABSOLUTE "${src}")
    set(src ${PROJECT_SOURCE_DIR}/${src})
  endif()
  add_custom_command(OUTPUT ${lm_gen}/${name}.gz
    COMMAND gzip -9nc ${src} > ${lm_gen}/${name}.gz
    DEPENDS ${src}
    VERBATIM)
  list(APPEND lm_gz_outputs ${lm_gen}/${name}.gz)
endforeach()
add_custom_target(lm_install_data ALL DEPENDS ${lm_gz_outputs})
add_dependencies(loamstead lm_install_data)

install(TARGETS loamstead lm-invoke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped installation (cpack, cmake --install --strip) also drops the compiler's notes, as
# Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(exe loamstead lm-invoke)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${exe}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")
# The entry names the installed program by its full path, so it is written at install time, when
# the prefix is known (cmake --install --prefix, cpack).
install(CODE "
  include(\"${PROJECT_SOURCE_DIR}/cmake/LmDesktopEntry.cmake\")
  lm_desktop_exec_arg(LM_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/loamstead\")
  configure_file(\"${PROJECT_SOURCE_DIR}/app/${LM_APP_ID}.desktop.in\"
    \"${lm_gen}/entry/${LM_APP_ID}.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
    TYPE FILE FILES \"${lm_gen}/entry/${LM_APP_ID}.desktop\")
")
install(FILES ${lm_gen}/${LM_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${LM_APP_ID}-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${LM_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/icons/${LM_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${lm_gen}/loamstead.1.gz ${lm_gen}/lm-invoke.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${lm_gen}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its run-time dependencies are read from the binaries (dpkg-shlibdeps); the
# desktop database and the icon cache are brought up to date by the dpkg triggers of
# desktop-file-utils and hicolor-icon-theme, so the package needs no maintainer scripts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME loamstead)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${LM_PUBLISHER}")
set(CPACK_PACKAGE_CONTACT "${LM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop program of the Loamstead business platform")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Shows the Loamstead web interface in a native window, with native commands
a browser page cannot have: confined access to one paired local folder, a
TPM-backed device factor, a post-quantum device identity for remote desktop
and an agent relay for local AI command-line tools. Handles loamstead://
links.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${LM_ROOT_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and the TPM stack are opened when first wanted, not linked, so the shared-library scan
# cannot see them: they are named here (libcurl's OpenSSL build; 7.85 brought the protocol list by
# name; the TPM libraries at the versions the scan named when they were linked).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libtss2-esys-3.0.2-0 (>= 2.3.1), libtss2-mu0 (>= 3.0.1), libtss2-rc0 (>= 3.0.1), libtss2-tctildr0 (>= 3.0.1)")
# The web content's sandbox needs bubblewrap and xdg-dbus-proxy; without them the program runs it
# unsandboxed and warns. The device factor's software key and the remote-desktop identity are kept
# in a Secret Service, any of the providers Debian's programs that keep secrets name. Links the
# page opens outside go to xdg-open (then gio open).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "bubblewrap, xdg-dbus-proxy, gnome-keyring | libkf5wallet-bin (>= 5.97) | keepassxc, xdg-utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
