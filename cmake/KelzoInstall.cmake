# Install rules of the agent, included at the end of src/CMakeLists.txt once `kelzoagent` exists.
#
# A host consumes the agent the way it consumes a Qt library: `find_package(KelzoAgent 1.2)` and the
# imported target `Kelzo::Agent`, or pkg-config's `kelzoagent`, or `add_subdirectory` of this tree
# with the same target name; for Qt 6 the names are `KelzoAgentQt6`, `Kelzo::AgentQt6` and
# `kelzoagent-qt6`, so that both builds install into one prefix. Only the shared library, its public
# header and the generated export header are installed; the internal static libraries are linked
# into the shared library and stay out of the export set, so the package demands nothing but Qt
# Core of the host.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# On by default under add_subdirectory too: a host that installs itself needs the shared library beside it.
option(KELZO_INSTALL "Generate the install rules of the agent" ON)
set(KELZO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/${KELZO_PACKAGE_NAME}" CACHE STRING
    "Where ${KELZO_PACKAGE_NAME}Config.cmake is installed, relative to the prefix")
# The header is the same for both Qt versions, but each package owns its copy: the Qt 6 one lives
# one folder down, so that <KelzoAgent/kelzoagent.h> is spelled alike and no file belongs to two
# packages.
if(KELZO_TARGET_SUFFIX)
    set(KELZO_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/${KELZO_PACKAGE_NAME}")
else()
    set(KELZO_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# Hosts write #include <KelzoAgent/kelzoagent.h>. The installed tree has that folder; the build tree
# gets a forwarding header of the same name, so a host that moves from add_subdirectory to an
# installed copy keeps its includes. Written only when its text changes, so a re-configure does not
# make every host file recompile.
set(_kelzo_forward_dir "${CMAKE_CURRENT_BINARY_DIR}/include/KelzoAgent")
set(_kelzo_forward_text "#include \"${CMAKE_CURRENT_SOURCE_DIR}/agent/kelzoagent.h\"\n")
set(_kelzo_forward_old "")
if(EXISTS "${_kelzo_forward_dir}/kelzoagent.h")
    file(READ "${_kelzo_forward_dir}/kelzoagent.h" _kelzo_forward_old)
endif()
if(NOT _kelzo_forward_old STREQUAL _kelzo_forward_text)
    file(WRITE "${_kelzo_forward_dir}/kelzoagent.h" "${_kelzo_forward_text}")
endif()

# Both spellings, <KelzoAgent/kelzoagent.h> and <kelzoagent.h>, work in the build and the installed
# tree alike (Qt puts include/ and include/QtCore on the path for the same reason).
target_include_directories(kelzoagent PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${KELZO_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${KELZO_INSTALL_INCLUDEDIR}/KelzoAgent>)

if(NOT KELZO_INSTALL)
    return()
endif()

install(TARGETS kelzoagent EXPORT ${KELZO_PACKAGE_NAME}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

install(FILES
        ${CMAKE_CURRENT_SOURCE_DIR}/agent/kelzoagent.h
        ${CMAKE_CURRENT_BINARY_DIR}/kelzoagent_export.h
    DESTINATION ${KELZO_INSTALL_INCLUDEDIR}/KelzoAgent
    COMPONENT Development)

install(EXPORT ${KELZO_PACKAGE_NAME}Targets
    NAMESPACE Kelzo::
    FILE ${KELZO_PACKAGE_NAME}Targets.cmake
    DESTINATION ${KELZO_INSTALL_CMAKEDIR}
    COMPONENT Development)

# The other Qt major version's names, for the package's refusal of a project that uses that Qt.
if(KELZO_QT_MAJOR_VERSION STREQUAL "5")
    set(KELZO_OTHER_QT_MAJOR_VERSION 6)
    set(KELZO_OTHER_PACKAGE_NAME KelzoAgentQt6)
    set(KELZO_OTHER_EXPORT_NAME AgentQt6)
else()
    set(KELZO_OTHER_QT_MAJOR_VERSION 5)
    set(KELZO_OTHER_PACKAGE_NAME KelzoAgent)
    set(KELZO_OTHER_EXPORT_NAME Agent)
endif()
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/KelzoAgentConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${KELZO_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${KELZO_INSTALL_CMAKEDIR})
# Within one major version the exported calls only grow, so any 1.x at or above the asked one will do.
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/${KELZO_PACKAGE_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/${KELZO_PACKAGE_NAME}Config.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/${KELZO_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${KELZO_INSTALL_CMAKEDIR}
    COMPONENT Development)

# The .pc file finds its prefix from its own place (${pcfiledir}), so an install moved with
# `cmake --install --prefix` or DESTDIR still points at itself, as the CMake package does.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${KELZO_INSTALL_INCLUDEDIR}")
    set(KELZO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(KELZO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    if(IS_ABSOLUTE "${KELZO_INSTALL_INCLUDEDIR}")
        set(KELZO_PC_INCLUDEDIR "${KELZO_INSTALL_INCLUDEDIR}")
    else()
        set(KELZO_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}/${KELZO_INSTALL_INCLUDEDIR}")
    endif()
else()
    file(RELATIVE_PATH _kelzo_pc_up "/kelzo-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kelzo-prefix")
    string(REGEX REPLACE "/$" "" _kelzo_pc_up "${_kelzo_pc_up}")
    set(KELZO_PC_PREFIX "\${pcfiledir}/${_kelzo_pc_up}")
    set(KELZO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(KELZO_PC_INCLUDEDIR "\${prefix}/${KELZO_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelzoagent.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelzoagent${KELZO_NAME_SUFFIX}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelzoagent${KELZO_NAME_SUFFIX}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)
