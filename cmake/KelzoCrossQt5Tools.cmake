# Qt 5's package files name its build tools inside the Qt they describe, which in a cross build is
# the device's: moc and rcc for the device's processor. Qt 5 keeps tool targets that already exist,
# so the same tools of this machine's Qt 5 (the same version, so the same moc output) are declared
# first. Qt 6 does the same by itself through QT_HOST_PATH.
find_program(KELZO_HOST_QT5_MOC moc PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(KELZO_HOST_QT5_RCC rcc PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(KELZO_HOST_QT5_QMAKE qmake PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KELZO_HOST_QT5_MOC OR NOT KELZO_HOST_QT5_RCC)
    message(FATAL_ERROR "A Qt 5 cross build runs this machine's Qt 5 moc and rcc: install qtbase5-dev-tools, "
        "or set KELZO_HOST_QT5_MOC and KELZO_HOST_QT5_RCC")
endif()
foreach(_tool moc rcc qmake)
    string(TOUPPER ${_tool} _TOOL)
    if(KELZO_HOST_QT5_${_TOOL} AND NOT TARGET Qt5::${_tool})
        add_executable(Qt5::${_tool} IMPORTED)
        set_target_properties(Qt5::${_tool} PROPERTIES IMPORTED_LOCATION "${KELZO_HOST_QT5_${_TOOL}}")
    endif()
endforeach()
get_target_property(QT_MOC_EXECUTABLE Qt5::moc LOCATION)
