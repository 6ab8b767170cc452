# `cmake --install <build> [--prefix P]` lays the client out as
#   P/lib/orvik/{desktop_runner,lib/}   the bundle (RPATH $ORIGIN/lib)
#   P/bin/orvik                         a relative link to the bundle's program
#   P/share/applications/com.quillmor.orvik.desktop   the launcher entry for both link schemes
#   P/share/icons/hicolor/{16x16,...,512x512}/apps/com.quillmor.orvik.png and scalable/apps/...svg
# Everything that names the prefix is written at install time, so a --prefix
# given then (not the configure-time CMAKE_INSTALL_PREFIX) is the one used.
set(ORVIK_INSTALL_DIR lib/orvik)
set(ORVIK_ICON_NAME com.quillmor.orvik)
set(ORVIK_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/${ORVIK_ICON_NAME}.svg)
set(ORVIK_ICON_SIZES 16 24 32 48 64 128 256 512)

install(DIRECTORY ${ORVIK_APP_DIR}/ DESTINATION ${ORVIK_INSTALL_DIR} USE_SOURCE_PERMISSIONS)

# The PNG sizes of the hicolor theme, rendered from the one SVG.
find_program(ORVIK_RSVG_CONVERT rsvg-convert)
install(FILES ${ORVIK_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
if(ORVIK_RSVG_CONVERT)
  set(icon_pngs)
  foreach(size IN LISTS ORVIK_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${ORVIK_ICON_NAME}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${ORVIK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${ORVIK_ICON_SVG}
      DEPENDS ${ORVIK_ICON_SVG}
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(orvik_icons ALL DEPENDS ${icon_pngs})
else()
  message(WARNING "rsvg-convert not found (scripts/setup installs librsvg2-bin): only the SVG icon is installed")
endif()

install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  # bin/orvik: relative, so the tree still works when moved or staged with DESTDIR.
  set(link "$ENV{DESTDIR}${prefix}/bin/orvik")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${prefix}/bin")
  file(REMOVE "${link}")
  file(CREATE_LINK ../lib/orvik/desktop_runner "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
  message(STATUS "Installing: ${link}")

  # The entry's Exec names the program by its absolute path; a prefix with
  # blanks or reserved characters is quoted as the desktop entry rules ask.
  set(exec "${prefix}/bin/orvik")
  if(NOT exec MATCHES "^[A-Za-z0-9/._+-]+$")
    string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
    foreach(ch "\"" "`" "$")
      string(REPLACE "${ch}" "\\\\${ch}" exec "${exec}")
    endforeach()
    set(exec "\"${exec}\"")
  endif()
  set(ORVIK_INSTALL_EXEC "${exec}")
]])
install(CODE "
  configure_file(\"${CMAKE_SOURCE_DIR}/data/com.quillmor.orvik.desktop\"
                 \"${CMAKE_BINARY_DIR}/install-time/com.quillmor.orvik.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/install-time/com.quillmor.orvik.desktop\")
")
