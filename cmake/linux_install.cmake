# The installed Linux build's layout (the Debian package, scripts/package):
#   bin/norvane                                the program
#   lib/norvane/libnorvane_window.so           the window module
#   lib/norvane/libnorvane_shell.so            the menus of --register
#   lib/norvane/libnorvane_cli.so              the terminal commands' module
#   share/norvane/web/                         the page
#   share/norvane/cacert.pem                   -> the system's certificate list
#   share/applications/, share/metainfo/, share/icons/hicolor/
#   share/kio/servicemenus/, share/nemo/actions/   "Norvane ile gönder" for every user
#   share/doc/norvane/copyright
# Only a packaged build (-DNORV_PACKAGED=ON) finds its files this way.

set(NORV_APP_ID com.norvane.Desktop)
set(NORV_PACKAGING ${CMAKE_SOURCE_DIR}/packaging/linux)
set(NORV_ICON_SIZES 16 24 32 48 64 128 256 512)

if(NORV_PACKAGED)
  target_compile_definitions(norv_light PRIVATE NORV_MODULE_DIR="../lib/norvane")
endif()

# The PNG icons are drawn from the SVG at build time.
find_program(NORV_RSVG_CONVERT rsvg-convert)
set(NORV_ICON_PNGS)
if(NORV_RSVG_CONVERT)
  foreach(size ${NORV_ICON_SIZES})
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${NORV_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${NORV_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${NORV_PACKAGING}/${NORV_APP_ID}.svg
      DEPENDS ${NORV_PACKAGING}/${NORV_APP_ID}.svg VERBATIM)
    list(APPEND NORV_ICON_PNGS ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(norv_icons ALL DEPENDS ${NORV_ICON_PNGS})
endif()

configure_file(${NORV_PACKAGING}/${NORV_APP_ID}.metainfo.xml ${CMAKE_BINARY_DIR}/${NORV_APP_ID}.metainfo.xml @ONLY)

install(TARGETS norvane RUNTIME DESTINATION bin)
if(TARGET norvane_window)
  install(TARGETS norvane_window LIBRARY DESTINATION lib/norvane)
endif()
install(TARGETS norvane_shell LIBRARY DESTINATION lib/norvane)
install(TARGETS norvane_cli LIBRARY DESTINATION lib/norvane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/desktop/web/ DESTINATION share/norvane/web)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/norvane\")
  file(CREATE_LINK ${NORV_CA_SOURCE} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/norvane/cacert.pem\" SYMBOLIC)
")
install(FILES ${NORV_PACKAGING}/${NORV_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/${NORV_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${NORV_PACKAGING}/${NORV_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${NORV_PACKAGING}/${NORV_APP_ID}.send.desktop DESTINATION share/kio/servicemenus)
install(FILES ${NORV_PACKAGING}/${NORV_APP_ID}.send.nemo_action DESTINATION share/nemo/actions)
install(FILES ${NORV_PACKAGING}/copyright DESTINATION share/doc/norvane)
