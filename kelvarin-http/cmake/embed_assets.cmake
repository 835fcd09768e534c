# Writes a C++ source holding every file under STATIC_DIR as a byte array,
# with a table sorted by relative path in ascending byte order. A file
# "X.gz" beside a file "X" is X's gzip form: it goes into X's record, not
# into a record of its own.
#   cmake -DSTATIC_DIR=... -DOUTPUT=... -P embed_assets.cmake
file(GLOB_RECURSE found RELATIVE "${STATIC_DIR}" LIST_DIRECTORIES false "${STATIC_DIR}/*")
set(files "")
foreach(rel IN LISTS found)
  if(rel MATCHES "^(.*)\\.gz$" AND EXISTS "${STATIC_DIR}/${CMAKE_MATCH_1}")
    continue()
  endif()
  list(APPEND files "${rel}")
endforeach()
list(SORT files COMPARE STRING CASE SENSITIVE)

# Appends the bytes of `path` to `arrays` as the array `name`; sets `size`.
macro(embed_array name path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char ${name}[] = {${bytes}};\n")
endmacro()

set(arrays "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  embed_array(file_${index} "${STATIC_DIR}/${rel}")
  set(file_size ${size})
  if(EXISTS "${STATIC_DIR}/${rel}.gz")
    embed_array(gzip_${index} "${STATIC_DIR}/${rel}.gz")
    string(APPEND table "    {\"${rel}\", file_${index}, ${file_size}, gzip_${index}, ${size}},\n")
  else()
    string(APPEND table "    {\"${rel}\", file_${index}, ${file_size}, nullptr, 0},\n")
  endif()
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
  const unsigned char* gzip;  // null when the file has no gzip form
  std::size_t gzip_size;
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
