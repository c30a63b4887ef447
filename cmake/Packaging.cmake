# The Debian package: `cpack -G DEB` in a build folder (amd64 natively, armhf from the cross
# build) gives dororiruvi_<version>_<arch>.deb with the program, its settings file, the systemd
# unit and the scripts that add the service's user. Its dependencies come from dpkg-shlibdeps.
if(NOT TARGET dororiruvi)
  return()
endif()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

# The package, the program and its manual carry the version of project(); the changelog's top
# entry and the manual's title are written by hand, so a new version must reach them too.
file(STRINGS ${_pkg}/changelog _top LIMIT_COUNT 1)
file(STRINGS ${_pkg}/dororiruvi.1 _title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT _top MATCHES "^dororiruvi \\(${PROJECT_VERSION}\\) " OR NOT _title MATCHES "\"dororiruvi ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "packaging/changelog and packaging/dororiruvi.1 must name version ${PROJECT_VERSION}")
endif()

install(TARGETS dororiruvi RUNTIME DESTINATION bin)
# Owner-only from the start: the service writes the broker password and the Telegram token here.
install(FILES ${_pkg}/config.yaml DESTINATION /etc/dororiruvi PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${_pkg}/dororiruvi.service DESTINATION /lib/systemd/system)

# The changelog and the manual page go in compressed and reproducible (no name or time in the
# gzip header).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(_file changelog dororiruvi.1)
  execute_process(COMMAND gzip -9nc ${_pkg}/${_file} OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${_file}.gz
    COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/${_file})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${_pkg}/copyright ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION share/doc/dororiruvi)
install(FILES ${CMAKE_BINARY_DIR}/packaging/dororiruvi.1.gz DESTINATION share/man/man1)
# The settings file is owner-only on purpose (see above).
install(FILES ${_pkg}/lintian/dororiruvi DESTINATION share/lintian/overrides)

# The Debian name of the target architecture (armhf when cross-building for arm-linux-gnueabihf).
set(_arch_query dpkg-architecture -qDEB_HOST_ARCH)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_arch_query dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH)
endif()
execute_process(COMMAND ${_arch_query} OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _arch_status)
if(NOT _arch_status EQUAL 0 OR NOT _deb_arch)
  message(STATUS "packaging: dpkg-architecture is missing, no Debian package")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dororiruvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "dororiruvi maintainers <maintainers@dororiruvi.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "home-automation scenario service for a small controller")
set(CPACK_PACKAGE_DESCRIPTION "dororiruvi learns the home's controllers and devices from an MQTT broker,
keeps their live values and runs the scenarios drawn in the browser editor it
serves itself: triggers, conditions, logic and actions on devices, schedules,
sunrise and sunset, HTTP, sockets and Telegram.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the computed libraries: the maintainer scripts add the user and register the unit, and
# libcurl, which the program opens at run time on its first HTTP request (dpkg-shlibdeps cannot
# see it; 7.85 brought the protocol option we set).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/debian/conffiles ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# Builds the package and checks it from a throw-away root (lintian, systemd-analyze, a start).
add_test(NAME package COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package PROPERTIES LABELS package TIMEOUT 300)
