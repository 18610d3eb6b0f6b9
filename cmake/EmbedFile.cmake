# Writes a C++ source that defines one std::string_view over the exact bytes of a file.
#   cmake -DIN=<file> -DOUT=<source> -DNAMESPACE=<ns> -DNAME=<symbol> -P EmbedFile.cmake
# Every byte becomes a \xNN escape, so the text needs no quoting rules and keeps NUL bytes.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
# 32 bytes to a line of the string literal (CMake's regular expressions have no counted repeats).
string(REPEAT "[0-9a-f]" 64 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
get_filename_component(inName "${IN}" NAME)
file(WRITE "${OUT}" "// Generated from ${inName} at build time; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

extern const std::string_view ${NAME};
const std::string_view ${NAME}{
    \"${escaped}\",
    ${size}};

}  // namespace ${NAMESPACE}
")
