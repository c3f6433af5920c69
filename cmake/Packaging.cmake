# Man pages, the package's doc files and the Debian package (CPack), after every target exists.
# scripts/package.sh builds the package; scripts/package-check.sh installs it on a fresh Debian.

# Man pages: one for each installed program, gzipped as Debian wants them.
set(_man_pages)
if(TARGET sshclock)
    list(APPEND _man_pages sshclock)
endif()
if(TARGET sshclock-exec)
    list(APPEND _man_pages sshclock-exec)
endif()
if(TARGET sshclock-time)
    list(APPEND _man_pages sshclock-time)
endif()
set(_gz_outputs)
set(VERSION ${PROJECT_VERSION})
foreach(page ${_man_pages})
    configure_file(${PROJECT_SOURCE_DIR}/data/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
    list(APPEND _gz_outputs ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
        COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/man/${page}.1 > ${PROJECT_BINARY_DIR}/man/${page}.1.gz
        DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The package's copyright and changelog under share/doc/sshclock.
list(APPEND _gz_outputs ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/data/doc/changelog > ${PROJECT_BINARY_DIR}/doc/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/data/doc/changelog)
add_custom_target(sshclock_docs ALL DEPENDS ${_gz_outputs})
install(FILES ${PROJECT_SOURCE_DIR}/data/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: sshclock_VERSION_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sshclock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "The sshclock developers <sshclock@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set the clock of a remote server over SSH")
# The extended description (the summary above is its first line).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small desktop app, in Chinese (zh_CN), for operators of servers in closed\n"
    "networks that have no time source of their own: pick a date and a time, press\n"
    "the sync button, and the app logs in with a password, runs date -s on the\n"
    "server and says plainly whether it worked. The password is kept in the\n"
    "Secret Service; host keys are pinned on first use.\n"
    "\n"
    "The package also holds sshclock-exec, a command-line runner of one remote\n"
    "command through the same SSH client.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/sshclock/sshclock)
# Shared libraries from dpkg-shlibdeps; then what the executable loads by name at run time,
# which shlibdeps cannot see: the QML modules, the xcb platform plugin, Qt's zh_CN
# translations (确定/取消 and the calendar), a Simplified Chinese font (every Chinese glyph is
# a blank box without one) and libsecret, which QtKeychain opens with dlopen.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, qt6-qpa-plugins, qt6-translations-l10n, fonts-wqy-microhei | fonts-noto-cjk, libsecret-1-0")
# A Secret Service to keep the password in (any desktop's; gnome-keyring is the usual one).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
include(CPack)
