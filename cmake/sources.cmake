# Which source files make up the hand-off path and the base library, shared
# by the Linux, macOS and Windows builds.
#
# A platform variant is a sibling file whose name ends in the system's
# suffix: _common everywhere, then _posix and _linux on Linux, _posix and
# _mac on macOS, _win on Windows.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(NORV_SYSTEM_SUFFIXES win)
elseif(APPLE)
  set(NORV_SYSTEM_SUFFIXES posix mac)
else()
  set(NORV_SYSTEM_SUFFIXES posix linux)
endif()

# Keeps the files of `var` that are either no platform variant or a variant
# of this system.
function(norv_select_system_sources var)
  set(kept)
  foreach(src ${${var}})
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_(common|posix|linux|mac|win)$")
      if(CMAKE_MATCH_1 STREQUAL "common" OR CMAKE_MATCH_1 IN_LIST NORV_SYSTEM_SUFFIXES)
        list(APPEND kept ${src})
      endif()
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# The hand-off path: parse the command line and talk to the running window.
file(GLOB NORV_LIGHT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/light/*.cpp)
norv_select_system_sources(NORV_LIGHT_SOURCES)

# Every source of the program's folders below desktop/, per folder, for this
# system. Folders depend downward only (scripts/check-layers):
#   window -> app -> send, recipients, update, shell -> service -> base -> platform, light
foreach(folder app send recipients update shell service base platform)
  file(GLOB NORV_${folder}_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/${folder}/*.cpp)
  norv_select_system_sources(NORV_${folder}_SOURCES)
endforeach()
# The peer-owner check serves both sides of the hand-off: a launch checks the
# listener's owner before it sends, so the check goes with the hand-off path.
file(GLOB NORV_PEER_USER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/peer_user_*.cpp)
norv_select_system_sources(NORV_PEER_USER_SOURCES)
list(APPEND NORV_LIGHT_SOURCES ${NORV_PEER_USER_SOURCES})
list(REMOVE_ITEM NORV_platform_SOURCES ${NORV_PEER_USER_SOURCES})
# The console (help, version, and the terminal commands' output) is written
# to by main itself, so it goes with the hand-off path too.
file(GLOB NORV_CONSOLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/console_*.cpp)
norv_select_system_sources(NORV_CONSOLE_SOURCES)
list(APPEND NORV_LIGHT_SOURCES ${NORV_CONSOLE_SOURCES})
list(REMOVE_ITEM NORV_platform_SOURCES ${NORV_CONSOLE_SOURCES})
# The shell module's entry is built into that module alone (CMakeLists.txt).
list(REMOVE_ITEM NORV_shell_SOURCES ${CMAKE_SOURCE_DIR}/desktop/shell/shell_command.cpp)
# The release key is a library of its own: the test-key program builds it
# again with another key.
list(REMOVE_ITEM NORV_update_SOURCES ${CMAKE_SOURCE_DIR}/desktop/update/release_key.cpp)

# The base library holds the modules that need neither libcurl, OpenSSL's
# TLS, cpp-httplib nor a web view: settings, local files, the log, threads,
# the shell integrations, the token store, the primary's side of the hand-off
# and the web view runtime check; and the platform layer under them.
set(NORV_BASE_EXTRA_SOURCES)
foreach(name service/secret_store service/token_store_linux service/token_store_mac service/token_store_win
    app/instance app/webview2 app/webview2_posix app/webview2_win)
  list(APPEND NORV_BASE_EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/desktop/${name}.cpp)
endforeach()
norv_select_system_sources(NORV_BASE_EXTRA_SOURCES)
set(NORV_BASE_SOURCES ${NORV_base_SOURCES} ${NORV_shell_SOURCES} ${NORV_platform_SOURCES} ${NORV_BASE_EXTRA_SOURCES})
# Notifications and keeping the machine awake serve the window's sends, and
# the system's certificates serve TLS: they belong with the core, not beneath it.
file(GLOB NORV_DESKTOP_SERVICE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/notifier_*.cpp
  ${CMAKE_SOURCE_DIR}/desktop/platform/notifier_*.mm
  ${CMAKE_SOURCE_DIR}/desktop/platform/sleep_inhibitor_*.cpp
  ${CMAKE_SOURCE_DIR}/desktop/platform/system_certificates_*.cpp)
norv_select_system_sources(NORV_DESKTOP_SERVICE_SOURCES)
list(REMOVE_ITEM NORV_BASE_SOURCES ${NORV_DESKTOP_SERVICE_SOURCES})

# Every other module of the program but main and the window: the core.
set(NORV_CORE_SOURCES ${NORV_app_SOURCES} ${NORV_send_SOURCES} ${NORV_recipients_SOURCES} ${NORV_update_SOURCES}
  ${NORV_service_SOURCES} ${NORV_DESKTOP_SERVICE_SOURCES})
list(REMOVE_ITEM NORV_CORE_SOURCES ${NORV_BASE_SOURCES})
