# The symbolic icons the client's screens and GTK's own widgets in them ask
# for, pre-rendered from the system's Adwaita SVGs into recolourable
# `.symbolic.png` files (gtk-encode-symbolic-svg) in an icon theme of our own,
# app/share/icons/orvik-symbolic. GTK then never needs the SVG pixbuf loader,
# which maps librsvg and its libraries, some 7 MB of a session's resident
# memory, for a gear and a spinner. toolkit::theme::apply() puts the theme in
# front of Adwaita; an icon missing here still comes from Adwaita.
#
# The sizes follow Adwaita's own: exact renderings at the common sizes, a
# large one that GTK scales for any other size, and for the icons Adwaita
# draws at most 32 px large (the spinner) the same limit.
set(ORVIK_SYMBOLIC_THEME orvik-symbolic)
set(ORVIK_SYMBOLIC_ICONS
  # Asked for by name in our screens and overlays.
  accessories-calculator action-unavailable application-x-firmware audio-x-generic camera-video computer
  dialog-error dialog-warning drive-harddisk drive-removable-media edit-clear edit-clear-all emblem-ok
  emblem-system folder folder-open go-bottom go-down go-home go-next go-previous go-up image-missing
  image-x-generic input-gaming input-keyboard input-mouse input-touchpad list-remove media-removable
  network-server network-wired object-select package-x-generic pan-down pan-up power-profile-performance
  preferences-desktop-keyboard-shortcuts process-stop security-high text-x-generic touch-disabled user-home
  video-display video-x-generic view-conceal view-fullscreen view-grid view-refresh weather-storm
  window-close x-office-document x-office-spreadsheet
  # Asked for by GTK's widgets and its default style sheet: spinner, combo
  # box and menu arrows, spin buttons, entries.
  process-working pan-start pan-end list-add open-menu edit-find)
set(ORVIK_SYMBOLIC_FIXED_SIZES 16 24 32 48)
set(ORVIK_SYMBOLIC_LARGE_SIZE 96)

find_program(ORVIK_ENCODE_SYMBOLIC gtk-encode-symbolic-svg)
find_path(ORVIK_ADWAITA_DIR index.theme PATHS /usr/share/icons/Adwaita NO_DEFAULT_PATH)
if(NOT ORVIK_ENCODE_SYMBOLIC OR NOT ORVIK_ADWAITA_DIR)
  message(WARNING "gtk-encode-symbolic-svg or the Adwaita icons missing (scripts/setup installs libgtk-3-bin "
                  "and adwaita-icon-theme): the client's icons come from the SVG theme")
  add_custom_target(orvik_symbolic_icons)
  return()
endif()

set(theme_dir ${ORVIK_APP_DIR}/share/icons/${ORVIK_SYMBOLIC_THEME})
set(outputs)
foreach(name IN LISTS ORVIK_SYMBOLIC_ICONS)
  set(svg "")
  foreach(sub scalable/actions scalable/ui scalable/status scalable/devices scalable/places scalable/mimetypes
              scalable/emblems scalable/legacy scalable-up-to-32/status)
    if(NOT svg AND EXISTS ${ORVIK_ADWAITA_DIR}/${sub}/${name}-symbolic.svg)
      set(svg ${ORVIK_ADWAITA_DIR}/${sub}/${name}-symbolic.svg)
      set(up_to_32 ${sub})
    endif()
  endforeach()
  if(NOT svg)
    message(STATUS "Symbolic icon ${name}-symbolic: not in Adwaita here, left to the system theme")
    continue()
  endif()
  set(sizes ${ORVIK_SYMBOLIC_FIXED_SIZES})
  set(large_dir scalable)
  if(up_to_32 MATCHES "^scalable-up-to-32")
    set(sizes 16 24 32)
    set(large_dir scalable-up-to-32)
  endif()
  set(commands)
  set(files)
  foreach(size IN LISTS sizes)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${theme_dir}/${size}x${size}
                         COMMAND ${ORVIK_ENCODE_SYMBOLIC} -o ${theme_dir}/${size}x${size} ${svg} ${size}x${size})
    list(APPEND files ${theme_dir}/${size}x${size}/${name}-symbolic.symbolic.png)
  endforeach()
  set(L ${ORVIK_SYMBOLIC_LARGE_SIZE})
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory ${theme_dir}/${large_dir}
                       COMMAND ${ORVIK_ENCODE_SYMBOLIC} -o ${theme_dir}/${large_dir} ${svg} ${L}x${L})
  list(APPEND files ${theme_dir}/${large_dir}/${name}-symbolic.symbolic.png)
  add_custom_command(OUTPUT ${files} ${commands} DEPENDS ${svg} VERBATIM
    COMMENT "Rendering the symbolic icon ${name}")
  list(APPEND outputs ${files})
endforeach()

add_custom_command(OUTPUT ${theme_dir}/index.theme
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/data/icons/${ORVIK_SYMBOLIC_THEME}.theme ${theme_dir}/index.theme
  DEPENDS ${CMAKE_SOURCE_DIR}/data/icons/${ORVIK_SYMBOLIC_THEME}.theme VERBATIM)
add_custom_target(orvik_symbolic_icons ALL DEPENDS ${outputs} ${theme_dir}/index.theme)
