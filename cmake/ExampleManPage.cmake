# cmake -DEXAMPLE=conf/voro_cs.conf.example -DNAME=voro_cs.conf -DPROGRAM='castellan (8)'
#       -DOUT=voro_cs.conf.5 -P ExampleManPage.cmake
# A section-5 page from a commented example file: its first line names the
# file's purpose, and the example itself, every setting with its default,
# is the page's body.
file(READ "${EXAMPLE}" text)
# The first sentence of the opening comment, over as many lines as it takes.
string(REGEX MATCH "^# [^:\n]+: ([^.]+)[.]" _first "${text}")
string(REGEX REPLACE "\n# *" " " purpose "${CMAKE_MATCH_1}")
# roff: a backslash is written \e; a line that starts with a dot or an
# apostrophe would be a request.
string(REPLACE "\\" "\\e" body "${text}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" body "${body}")
string(TOUPPER "${NAME}" upper)
file(WRITE "${OUT}" ".TH ${upper} 5 \"\" \"voro\" \"File Formats\"
.SH NAME
${NAME} \\- ${purpose}
.SH DESCRIPTION
The file as shipped in the examples folder of the documentation. Lines
starting with '#' or ';' are comments; the commented lines that hold a
setting show the value taken when the line is absent.
.SH EXAMPLE
.nf
${body}.fi
.SH \"SEE ALSO\"
.BR ${PROGRAM}
")
