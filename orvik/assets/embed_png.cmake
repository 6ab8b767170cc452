# cmake -DOUTPUT=<file.cc> -DINPUT_DIR=<dir> -DNAMES=<file:Symbol,...> -P embed_png.cmake
#
# Writes the PNG files <INPUT_DIR>/<file>.png into one C++ source as byte
# arrays orvik::embedded_png::k<Symbol>Png, as embedded_png.h declares them.
# The bytes go in as string literals of hexadecimal escapes: compilers read
# those far faster than a braced list of a few hundred thousand numbers.
cmake_minimum_required(VERSION 3.25)

set(text "// Generated from the rendered images; do not edit.\n")
string(APPEND text "#include \"orvik/assets/embedded_png.h\"\n\nnamespace orvik::embedded_png {\nnamespace {\n")
set(spans "")
# Commas, not semicolons, separate the entries: a custom command would split
# its argument at a semicolon.
string(REPLACE "," ";" NAMES "${NAMES}")
foreach(entry IN LISTS NAMES)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 symbol)
  file(READ ${INPUT_DIR}/${name}.png hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 64 bytes a line ("\x89\x50..."), each line its own literal. CMake's
  # regular expressions have no counted repetition, so the pattern is spelt out.
  string(REPEAT "[0-9a-f][0-9a-f]" 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${lines}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  set(symbol "k${symbol}Png")
  string(APPEND text "// ${name}.png, ${size} bytes\nconst std::uint8_t ${symbol}Bytes[] =\n    \"${escaped}\";\n")
  string(APPEND spans "constinit const std::span<const std::uint8_t> ${symbol}{${symbol}Bytes, ${size}};\n")
endforeach()
string(APPEND text "}  // namespace\n\n${spans}\n}  // namespace orvik::embedded_png\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
