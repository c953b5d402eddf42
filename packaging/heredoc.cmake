# Writes to OUT the here-document that follows the text MARKER in the file IN
# (the lines between "<<'EOF'" and the closing "EOF"). The packages ship the
# files that the daemon's environment check writes, taken from the check's
# own text so the two never differ.
#   cmake -DIN=... -DMARKER=... -DOUT=... [-DMODE=0755] -P heredoc.cmake
file(READ "${IN}" text)
string(FIND "${text}" "${MARKER}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN}: no \"${MARKER}\"")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
set(open "<<'EOF'\n")
string(FIND "${text}" "${open}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${IN}: no here-document after \"${MARKER}\"")
endif()
string(LENGTH "${open}" openLength)
math(EXPR start "${start} + ${openLength}")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\nEOF\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${IN}: here-document after \"${MARKER}\" does not end")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${text}" 0 ${end} body)
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
