# The installed application: `cmake --install build --prefix P` lays out
#
#   P/bin/corvel-standalone                       the desktop program
#   P/bin/corveld                                 the session daemon, beside the program (where
#                                                 the terminal plugin looks first after its resources)
#   P/share/com.tarvo.osmira/zdotdir/             the shell-integration scripts
#   P/share/com.tarvo.osmira/licenses.txt         the licence notices the about dialog opens
#   P/share/applications/com.tarvo.osmira.desktop
#   P/share/icons/hicolor/*/apps/com.tarvo.osmira.{svg,png}
#   P/share/metainfo/com.tarvo.osmira.metainfo.xml
#
# and `cpack -G DEB` makes the Debian package of the same rules under /usr. Included last
# from the root CMakeLists.txt, once every target exists.

set(CORVEL_APP_ID com.tarvo.osmira)
set(corvel_packaging ${CMAKE_SOURCE_DIR}/apps/standalone/packaging)

if(TARGET corvel-standalone)
  install(TARGETS corvel-standalone corveld RUNTIME DESTINATION bin)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/apps/standalone/zdotdir/ DESTINATION share/${CORVEL_APP_ID}/zdotdir)
  install(FILES ${CMAKE_BINARY_DIR}/share/${CORVEL_APP_ID}/licenses.txt DESTINATION share/${CORVEL_APP_ID})
  install(DIRECTORY ${corvel_packaging}/icons/hicolor DESTINATION share/icons)
  install(FILES ${corvel_packaging}/${CORVEL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
  # The desktop entry names the program by the prefix it is installed under, which is known
  # only when installing (`--prefix`, CPack's /usr).
  install(CODE "
    set(corvel_exec \"\${CMAKE_INSTALL_PREFIX}/bin/corvel-standalone\")
    file(READ \"${corvel_packaging}/${CORVEL_APP_ID}.desktop.in\" corvel_entry)
    string(REPLACE \"@OSMIRA_EXEC@\" \"\${corvel_exec}\" corvel_entry \"\${corvel_entry}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/packaging/${CORVEL_APP_ID}.desktop\" \"\${corvel_entry}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/packaging/${CORVEL_APP_ID}.desktop\")
  ")

  # The build tree's program finds its icon where the installed one does (<bin>/../share/icons).
  add_custom_target(corvel-standalone-icons
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${corvel_packaging}/icons/hicolor ${CMAKE_BINARY_DIR}/share/icons/hicolor
    VERBATIM)
  add_dependencies(corvel-standalone corvel-standalone-icons)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME osmira)
  set(CPACK_PACKAGE_VENDOR Tarvo)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Developer workspace built around terminals")
  set(CPACK_PACKAGE_DESCRIPTION
      "Osmira opens project folders as workspaces with terminals in tabs and split panes, a file tree and editor, a source-control panel driving git and the development servers on local ports; its shells live in a per-user session daemon.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Osmira developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # The library dependencies come from what the programs actually link (dpkg-shlibdeps);
  # the programs it runs are recommended.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, lsof, xdg-utils, zsh | bash")
  set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/osmira-packages)
  include(CPack)
endif()

# The drive of the installed program installs this build into a temporary prefix; it hears a
# second start's hand-over on a private session bus (the notification tests' bus).
if(TARGET standalone_install_e2e)
  pkg_check_modules(CORVEL_INSTALL_E2E_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  set(shell_plugin_tests ${CMAKE_SOURCE_DIR}/packages/window-shell/tests/plugins)
  # It also serves an update over HTTPS under the build's test authority, signed with the
  # build's test key.
  pkg_check_modules(CORVEL_INSTALL_E2E_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0 libsodium zlib)
  target_sources(standalone_install_e2e PRIVATE ${shell_plugin_tests}/support/notification_service.cpp
                                                ${shell_plugin_tests}/support/https_server.cpp
                                                ${shell_plugin_tests}/support/plugin_fixtures.cpp)
  target_include_directories(standalone_install_e2e PRIVATE ${shell_plugin_tests})
  target_link_libraries(standalone_install_e2e PRIVATE corvel_shell_api PkgConfig::CORVEL_INSTALL_E2E_GIO
                                                       PkgConfig::CORVEL_INSTALL_E2E_SOUP)
  target_compile_definitions(standalone_install_e2e PRIVATE CORVEL_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                                            CORVEL_TEST_KEYS_DIR="${CMAKE_BINARY_DIR}/test-keys")
  add_dependencies(standalone_install_e2e corveld)
endif()
