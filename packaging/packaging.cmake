# Installing vexactl like a system tool: the manual pages and shell completion files, generated from the
# command tree at build time; the install rules; and the Debian and RPM packages (CPack).

include(GNUInstallDirs)

# The generator reads the same registration that builds the program's commands.
file(GLOB VEXA_DOCGEN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/docgen/*.cpp)
add_executable(vexactl-docs ${VEXA_DOCGEN_SOURCES})
target_link_libraries(vexactl-docs PRIVATE vexactl_lib)
target_include_directories(vexactl-docs PRIVATE ${PROJECT_SOURCE_DIR})

find_program(GZIP_PROGRAM gzip REQUIRED)
set(VEXA_GENERATED ${PROJECT_BINARY_DIR}/generated)
set(VEXA_MAN_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/vexactl.1.in)

# Debian wants manual pages and changelogs compressed with gzip -9n (no name or time stamp inside).
function(vexa_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

add_custom_command(OUTPUT ${VEXA_GENERATED}/vexactl.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VEXA_GENERATED}
  COMMAND vexactl-docs man ${VEXA_MAN_TEMPLATE} ${PROJECT_VERSION} ${VEXA_GENERATED}/vexactl.1
  DEPENDS vexactl-docs ${VEXA_MAN_TEMPLATE} VERBATIM)
foreach(shell bash zsh fish)
  add_custom_command(OUTPUT ${VEXA_GENERATED}/completion.${shell}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEXA_GENERATED}
    COMMAND vexactl-docs ${shell} ${VEXA_GENERATED}/completion.${shell}
    DEPENDS vexactl-docs VERBATIM)
endforeach()
vexa_gzip(${VEXA_GENERATED}/vexactl.1 ${VEXA_GENERATED}/vexactl.1.gz)
vexa_gzip(${PROJECT_SOURCE_DIR}/packaging/vexa-sandbox.1 ${VEXA_GENERATED}/vexa-sandbox.1.gz)
vexa_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${VEXA_GENERATED}/changelog.gz)

add_custom_target(vexactl-install-files ALL DEPENDS
  ${VEXA_GENERATED}/vexactl.1 ${VEXA_GENERATED}/vexactl.1.gz ${VEXA_GENERATED}/vexa-sandbox.1.gz
  ${VEXA_GENERATED}/completion.bash ${VEXA_GENERATED}/completion.zsh ${VEXA_GENERATED}/completion.fish
  ${VEXA_GENERATED}/changelog.gz)

# Every path is relative to the prefix, so an installed tree keeps working when it is moved.
install(TARGETS vexactl vexa-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The archive program is run by the database servers, not by people: a helper beside the programs, found by
# vexa-sandbox relative to its own place.
install(TARGETS vexa-wal RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vexactl)
install(FILES ${VEXA_GENERATED}/vexactl.1.gz ${VEXA_GENERATED}/vexa-sandbox.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VEXA_GENERATED}/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vexactl)
install(FILES ${VEXA_GENERATED}/completion.zsh
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions RENAME _vexactl)
install(FILES ${VEXA_GENERATED}/completion.fish
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d RENAME vexactl.fish)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${VEXA_GENERATED}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/db1.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The packages: vexactl_<version>_<arch>.deb and vexactl-<version>-1.<arch>.rpm with the same files.
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME vexactl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Maintainer and homepage are placeholders under example.org until the project has real ones.
set(VEXA_PACKAGE_MAINTAINER "vexactl maintainers <maintainers@vexactl.example.org>"
  CACHE STRING "The maintainer named by the packages")
set(VEXA_HOMEPAGE "https://vexactl.example.org/")
set(CPACK_PACKAGE_CONTACT ${VEXA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "The vexactl developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for Vexa Server clusters on Kubernetes")
set(VEXA_PACKAGE_DESCRIPTION "vexactl creates, deletes, scales, backs up, restores and shows Vexa Server
(VEXA) clusters, a PostgreSQL-based database server run by the VEXA Operator
on Kubernetes. Each command is one JSON request over HTTPS, authenticated by
a client certificate, to the operator's apiserver.

The package also holds vexa-sandbox, a local stand-in apiserver for trying
vexactl, the manual pages and completion for bash, zsh and fish.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VEXA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VEXA_HOMEPAGE})
# CPack puts the summary first and indents the rest; an empty line becomes the paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${VEXA_PACKAGE_DESCRIPTION})
# The shared-library scan finds everything the programs link (GnuTLS, liburiparser, libyaml, OpenSSL for the
# sandbox, the C++ runtime); nothing is loaded by name at run time. A library loaded with dlopen would be
# invisible to the scan and has to be named here with the lowest version that works; tests/packaging/run checks
# that none is missing.
set(VEXA_RUNTIME_LOADED_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VEXA_RUNTIME_LOADED_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${VEXA_RUNTIME_LOADED_DEPENDS})
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")
set(CPACK_RPM_PACKAGE_SUMMARY "Command-line client for Vexa Server clusters on Kubernetes")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Databases")
set(CPACK_RPM_PACKAGE_URL ${VEXA_HOMEPAGE})
set(CPACK_RPM_PACKAGE_DESCRIPTION ${VEXA_PACKAGE_DESCRIPTION})
# rpm derives the requirements from the programs' shared libraries (AUTOREQ, on by default), as the .deb does.
# The manual and completion folders belong to the system's and the shells' packages, not to this one.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1
  /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/share/zsh /usr/share/zsh/vendor-completions
  /usr/share/fish /usr/share/fish/vendor_completions.d)
# The same bytes from every build of the same commit: build time and file times from SOURCE_DATE_EPOCH, no
# host name, and no /usr/lib/.build-id links, which the .deb does not have either.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${VEXA_PACKAGE_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")
include(CPack)
