# The built-in images. Each is drawn as SVG in images/, rendered to a PNG of
# its exact size at build time and compiled into the client as bytes
# (orvik::embedded_png, see embedded_png.h), so the program reads no image
# file at run time. Included at the end of orvik/CMakeLists.txt; links the
# result into client_app.
find_program(ORVIK_RSVG_CONVERT rsvg-convert REQUIRED)
# rsvg-convert writes an opaque picture (the background) without its alpha
# channel; pngcrush puts it back, so that every one of these is RGBA.
find_program(ORVIK_PNGCRUSH pngcrush REQUIRED)
# standalone is the one palette image; pngquant gives it a palette whose
# entries keep their own alpha, so its anti-aliased edge survives.
find_program(ORVIK_PNGQUANT pngquant REQUIRED)

set(ORVIK_ASSETS_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ORVIK_ASSETS_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/assets)
file(MAKE_DIRECTORY ${ORVIK_ASSETS_OUTPUT_DIR})

# file name, symbol, width, height, colour type, in the order in which the
# client preloads them.
set(ORVIK_IMAGES
  login         Login         509  65   rgba
  reboot        Reboot        28   28   rgba
  linux         Linux         197  231  rgba
  re_start      ReStart       53   53   rgba
  background    Background    1920 1080 rgba
  set           Set           53   53   rgba
  shutdown      Shutdown      28   28   rgba
  logo          Logo          330  296  rgba
  shut          Shut          54   53   rgba
  windows       Windows       191  155  rgba
  open          Open          452  299  rgba
  setting       Setting       26   28   rgba
  login_reboot  LoginReboot   36   37   rgba
  login_logo    LoginLogo     85   82   rgba
  login_setting LoginSetting  36   36   rgba
  login_close   LoginClose    37   36   rgba
  save          Save          452  299  rgba
  standalone    Standalone    61   61   palette)

set(orvik_pngs)
set(orvik_png_names)
list(LENGTH ORVIK_IMAGES orvik_image_fields)
math(EXPR orvik_image_last "${orvik_image_fields} - 1")
foreach(i RANGE 0 ${orvik_image_last} 5)
  math(EXPR i_symbol "${i} + 1")
  math(EXPR i_width "${i} + 2")
  math(EXPR i_height "${i} + 3")
  math(EXPR i_type "${i} + 4")
  list(GET ORVIK_IMAGES ${i} name)
  list(GET ORVIK_IMAGES ${i_symbol} symbol)
  list(GET ORVIK_IMAGES ${i_width} width)
  list(GET ORVIK_IMAGES ${i_height} height)
  list(GET ORVIK_IMAGES ${i_type} type)
  set(svg ${ORVIK_ASSETS_SOURCE_DIR}/images/${name}.svg)
  set(png ${ORVIK_ASSETS_OUTPUT_DIR}/${name}.png)
  if(type STREQUAL "palette")
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${ORVIK_RSVG_CONVERT} --width ${width} --height ${height} --output ${png}.rendered ${svg}
      COMMAND ${ORVIK_PNGQUANT} --force --strip --speed 1 --output ${png} 256 ${png}.rendered
      COMMAND ${CMAKE_COMMAND} -E remove ${png}.rendered
      DEPENDS ${svg}
      COMMENT "Rendering image ${name}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${ORVIK_RSVG_CONVERT} --width ${width} --height ${height} --output ${png}.rendered ${svg}
      COMMAND ${ORVIK_PNGCRUSH} -s -c 6 -m 10 -rem allb ${png}.rendered ${png}
      COMMAND ${CMAKE_COMMAND} -E remove ${png}.rendered
      DEPENDS ${svg}
      COMMENT "Rendering image ${name}"
      VERBATIM)
  endif()
  list(APPEND orvik_pngs ${png})
  list(APPEND orvik_png_names "${name}:${symbol}")
endforeach()

list(JOIN orvik_png_names "," orvik_png_names_joined)
set(orvik_embedded_png_cc ${ORVIK_ASSETS_OUTPUT_DIR}/embedded_png.cc)
add_custom_command(
  OUTPUT ${orvik_embedded_png_cc}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${orvik_embedded_png_cc} -DINPUT_DIR=${ORVIK_ASSETS_OUTPUT_DIR}
          -DNAMES=${orvik_png_names_joined} -P ${ORVIK_ASSETS_SOURCE_DIR}/embed_png.cmake
  DEPENDS ${orvik_pngs} ${ORVIK_ASSETS_SOURCE_DIR}/embed_png.cmake
  COMMENT "Embedding the built-in images"
  VERBATIM)

add_library(orvik_assets STATIC ${orvik_embedded_png_cc})
set_target_properties(orvik_assets PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(orvik_assets PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_app PRIVATE orvik_assets)
