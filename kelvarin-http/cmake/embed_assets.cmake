# Writes a C++ source holding every file under STATIC_DIR as a byte array,
# with a table sorted by relative path in ascending byte order.
#   cmake -DSTATIC_DIR=... -DOUTPUT=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE "${STATIC_DIR}" LIST_DIRECTORIES false "${STATIC_DIR}/*")
list(SORT files COMPARE STRING CASE SENSITIVE)

set(arrays "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${STATIC_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${rel}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  message(FATAL_ERROR "no files under ${STATIC_DIR}")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from the console build (kelvarin-http/console) by embed_assets.cmake. Do not edit.
#include <cstddef>

namespace kelvarin_http::web_assets::generated {

struct File {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
};

namespace {
// NOLINTBEGIN
${arrays}// NOLINTEND
}  // namespace

extern const File kFiles[];
extern const std::size_t kFileCount;

const File kFiles[] = {
${table}};
const std::size_t kFileCount = ${index};

}  // namespace kelvarin_http::web_assets::generated
")
# Always replaced: this step runs only after the console was built again, and
# an output older than the console's stamp would make it run on every build.
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
