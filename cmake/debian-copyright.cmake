# Writes the copyright file of the Debian package from LICENSE, in Debian's
# machine-readable copyright format 1.0: the year and holder of LICENSE's
# copyright line become the Copyright field, and its permission notice and
# disclaimer the text of the Expat licence (Debian's name for this MIT
# variant), each line indented by one blank and an empty line written as
# " .", as the format asks. LICENSE stays the one place the terms are kept.
#
#   cmake -DLICENSE=LICENSE -DOUTPUT=copyright -P cmake/debian-copyright.cmake
file(READ "${LICENSE}" text)

string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)\n" found "\n${text}")
if(NOT found)
  message(FATAL_ERROR "${LICENSE}: no line \"Copyright (c) YEAR HOLDER\"")
endif()
set(holder "${CMAKE_MATCH_1}")

string(FIND "${text}" "Permission is hereby granted" start)
if(start LESS 0)
  message(FATAL_ERROR "${LICENSE}: no permission notice (\"Permission is hereby granted\")")
endif()
string(SUBSTRING "${text}" ${start} -1 body)
string(REGEX REPLACE "[ \t\n]+$" "" body "${body}")
string(REGEX REPLACE "[ \t]+\n" "\n" body "${body}")
# A run of empty lines is one paragraph break.
string(REGEX REPLACE "\n\n+" "\n.\n" body "${body}")
string(REPLACE "\n" "\n " body "${body}")

file(WRITE "${OUTPUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: printprep

Files: *
Copyright: ${holder}
License: Expat
 ${body}
")
