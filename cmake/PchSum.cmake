# cmake -DCOMPILER=<clang++> -DPCH=<file.pch> -DBINARY_ROOT=<dir> -DSOURCE_ROOT=<dir> -P PchSum.cmake
# Writes <file.pch>.sum: a digest of what went into a clang precompiled
# header (its recorded options, and each input file's name and contents),
# with the tree's own folders taken out of the paths. The .pch itself names
# the folders of the tree that built it, so it differs from clone to clone,
# and one taken from the compiler cache into another clone points at files
# that may be gone; ccache (pch_external_checksum) hashes this digest
# instead, which is the same in every clone. The compiler is in ccache's
# own hash already.
execute_process(COMMAND ${COMPILER} -cc1 -module-file-info ${PCH}
                OUTPUT_VARIABLE info ERROR_VARIABLE info RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${PCH}: ${info}")
endif()
set(digest "")
string(REPLACE "\n" ";" lines "${info}")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Input file: (.+)$")
    string(REGEX REPLACE " \\[System\\]$" "" input "${CMAKE_MATCH_1}")
    # A missing input would make the header unusable anyway.
    file(SHA256 "${input}" contents)
    string(APPEND digest "${input} ${contents}\n")
  elseif(NOT line MATCHES "^Information for module file")
    string(APPEND digest "${line}\n")
  endif()
endforeach()
string(REPLACE "${BINARY_ROOT}" "<build>" digest "${digest}")
string(REPLACE "${SOURCE_ROOT}" "<source>" digest "${digest}")
string(SHA256 sum "${digest}")
file(WRITE "${PCH}.sum" "${sum}\n")
