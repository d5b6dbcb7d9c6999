# Writes the Qt 5 module's plugins.qmltypes, the type description that Qt Creator and qmllint read,
# from the built plug-in itself, so that it follows every change of the QML class:
#   cmake -DQMLPLUGINDUMP=<tool> -DIMPORT_DIR=<qml import dir> -DOUTPUT=<file> -P dumpqmltypes.cmake
# The tool loads the plug-in in a QML engine; it needs no display. Its header line names the build
# folder, which the installed file has no business knowing, so it is left out.
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${QMLPLUGINDUMP}" -noforceqtquick -nonrelocatable Kelzo.Agent 1.0 "${IMPORT_DIR}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _types ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0 OR NOT _types MATCHES "\"Kelzo\\.Agent/KelzoAgent 1\\.0\"")
    message(FATAL_ERROR "qmlplugindump could not describe Kelzo.Agent (exit ${_result}):\n${_errors}\n${_types}")
endif()
string(REGEX REPLACE "// '[^\n]*'\n" "// qmlplugindump -noforceqtquick -nonrelocatable Kelzo.Agent 1.0\n" _types "${_types}")
file(WRITE "${OUTPUT}" "${_types}")
