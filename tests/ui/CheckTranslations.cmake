# Every window text the sources mark for translation has its translation,
# and the translation file holds no text the sources no longer use: lupdate
# reads the sources into a copy of the file and marks what is missing
# "unfinished" and what is gone "vanished".
#   cmake -DLUPDATE=... -DSOURCE_DIR=... -DTS_FILE=... -DWORK_DIR=... -P CheckTranslations.cmake
file(MAKE_DIRECTORY "${WORK_DIR}")
get_filename_component(name "${TS_FILE}" NAME)
set(copy "${WORK_DIR}/${name}")
configure_file("${TS_FILE}" "${copy}" COPYONLY)
execute_process(
  COMMAND "${LUPDATE}" -locations none -source-language ja -target-language en
          "${SOURCE_DIR}/ui" "${SOURCE_DIR}/app" "${SOURCE_DIR}/resources" -ts "${copy}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lupdate failed (${status}):\n${output}")
endif()
file(READ "${copy}" updated)
string(REGEX MATCHALL "<source>[^<]*</source>[ \n]*<translation type=\"(unfinished|vanished|obsolete)\"" stale "${updated}")
if(stale)
  string(REPLACE ";" "\n" stale "${stale}")
  message(FATAL_ERROR "${name} is behind the sources (run lupdate as resources/CMakeLists.txt says, then translate):\n${stale}")
endif()
message(STATUS "${name}: every marked text is translated\n${output}")
