# Turns files into a C++ source that holds their bytes exactly, so that a checksum of the compiled-in
# text equals the checksum of the file. Run in script mode:
#   cmake -DOUTPUT=x.cpp -DNAMESPACE=ns -DFUNCTION=name -DBASE=dir -DFILES="a;b" -P EmbedFiles.cmake
# The generated function returns a span of {name, bytes} in the order given.
set(_body "")
set(_table "")
set(_index 0)
foreach(_file IN LISTS FILES)
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _size "${_hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  file(RELATIVE_PATH _name "${BASE}" "${_file}")
  string(APPEND _body "alignas(8) constexpr unsigned char k_file_${_index}[] = {${_bytes} 0};\n")
  string(APPEND _table "    {\"${_name}\", std::string_view(reinterpret_cast<const char*>(k_file_${_index}), ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.\n#include <span>\n#include <string_view>\n#include <utility>\n\nnamespace ${NAMESPACE} {\nnamespace {\n${_body}\nconst std::pair<std::string_view, std::string_view> k_files[] = {\n${_table}    {\"\", std::string_view()}};\n}  // namespace\n\nstd::span<const std::pair<std::string_view, std::string_view>> ${FUNCTION}() {\n  return {k_files, sizeof(k_files) / sizeof(k_files[0]) - 1};\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
