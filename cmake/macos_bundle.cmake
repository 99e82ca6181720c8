# The macOS application bundle, Norvane.app in the build folder:
#   Contents/Info.plist                          bundle id, version, lowest macOS, high resolution
#   Contents/MacOS/Norvane                       the program
#   Contents/Frameworks/libnorvane_window.dylib  the window module (light/window_module.hpp)
#   Contents/Resources/Norvane.icns              the icon, drawn from the SVG at build time
#   Contents/Resources/norv_desktop/web/         the page
#   Contents/Resources/norv_desktop/cacert.pem   the CA file
# `cmake --build --preset macos --target norv_bundle` makes it whole; the
# README's release section signs, notarises and packs it.

set(NORV_APP_NAME Norvane)
set(NORV_BUNDLE_ID com.norvane.desktop)
set(NORV_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/linux/com.norvane.Desktop.svg)

configure_file(${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in ${CMAKE_BINARY_DIR}/Info.plist @ONLY)
set_target_properties(norvane PROPERTIES
  MACOSX_BUNDLE ON
  OUTPUT_NAME ${NORV_APP_NAME}
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/Info.plist)

# The icon: the SVG drawn at every size an .icns holds (rsvg-convert, from
# librsvg), packed by the system's iconutil.
find_program(NORV_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(NORV_ICONUTIL iconutil REQUIRED)
set(iconset ${CMAKE_BINARY_DIR}/${NORV_APP_NAME}.iconset)
set(icns ${CMAKE_BINARY_DIR}/${NORV_APP_NAME}.icns)
set(draw_commands)
foreach(size 16 32 128 256 512)
  math(EXPR double "${size} * 2")
  list(APPEND draw_commands
    COMMAND ${NORV_RSVG_CONVERT} -w ${size} -h ${size} -o ${iconset}/icon_${size}x${size}.png ${NORV_ICON_SVG}
    COMMAND ${NORV_RSVG_CONVERT} -w ${double} -h ${double} -o ${iconset}/icon_${size}x${size}@2x.png ${NORV_ICON_SVG})
endforeach()
add_custom_command(OUTPUT ${icns}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${iconset}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
  ${draw_commands}
  COMMAND ${NORV_ICONUTIL} --convert icns --output ${icns} ${iconset}
  DEPENDS ${NORV_ICON_SVG} VERBATIM)

# Everything beside the executable, copied into the bundle at every build.
set(contents $<TARGET_BUNDLE_CONTENT_DIR:norvane>)
add_custom_target(norv_bundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/Frameworks ${contents}/Resources/norv_desktop
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:norvane_window> ${contents}/Frameworks/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${icns} ${contents}/Resources/${NORV_APP_NAME}.icns
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${contents}/Resources/norv_desktop/web
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/desktop/web ${contents}/Resources/norv_desktop/web
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NORV_CA_SOURCE} ${contents}/Resources/norv_desktop/cacert.pem
  DEPENDS ${icns} ${NORV_WEB_FILES} ${NORV_CA_SOURCE}
  VERBATIM)
add_dependencies(norv_bundle norvane norvane_window)
