# Writes a C++ source that holds the bytes of a text file as a std::string_view,
# so that a file kept as itself in the tree (the built-in schema) becomes part
# of the library without a copy pasted into C++.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name>
#         -DHEADER=<header declaring the symbol> -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
# Every byte as a hex escape, sixteen to a line: the text arrives byte for
# byte, whatever quotes, backslashes or line ends it holds.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REPEAT "\\\\x.." 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\"\\1\"\n    " lines "${escaped}")
# The last line holds what is left over.
string(REGEX REPLACE "\n    ((\\\\x..)+)$" "\n    \"\\1\"" lines "${lines}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by cmake/embed_text.cmake; edit that file instead.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[] =
    ${lines};
}  // namespace

extern constexpr std::string_view ${SYMBOL}{kBytes, sizeof kBytes - 1};

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
