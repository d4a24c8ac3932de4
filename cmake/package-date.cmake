# Read by cpack before it makes the package (CPACK_PROJECT_CONFIG_FILE):
# every date inside the .deb (the ar members, each entry of control.tar and
# data.tar) becomes SOURCE_DATE_EPOCH, so two packages of the same sources
# have the same bytes however far apart they were made. A SOURCE_DATE_EPOCH
# already set (by a distribution's build) is kept; otherwise it is the date
# of the last commit, or, outside a git checkout, of the newest entry of
# doc/changelog, as Debian's own package builds take it.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(epoch "")
  find_program(PRINTPREP_GIT git)
  if(PRINTPREP_GIT)
    execute_process(COMMAND ${PRINTPREP_GIT} -C "${CPACK_PRINTPREP_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    # The trailer of the newest entry: " -- NAME <MAIL>  Tue, 15 Dec 2026 12:00:00 +0000".
    file(STRINGS "${CPACK_PRINTPREP_SOURCE_DIR}/doc/changelog" trailers REGEX "^ -- ")
    list(GET trailers 0 trailer)
    string(REGEX REPLACE "^ -- .*>  " "" when "${trailer}")
    execute_process(COMMAND date -u -d "${when}" +%s
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING "no date for the package's files (no git, and doc/changelog's date unread): "
                    "they carry the time of packaging")
  endif()
endif()
