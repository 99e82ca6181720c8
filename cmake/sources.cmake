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

# The modules that need neither libcurl, OpenSSL's TLS, cpp-httplib nor a web
# view: settings, local files, the token store, the log, threads, the
# primary's side of the hand-off, the web view runtime check, the shell
# integrations; and the platform layer under them.
set(NORV_BASE_MODULES files settings secret_store log threads text shell_quote instance webview2
  shell_windows shell_macos plist)
set(NORV_BASE_SOURCES)
foreach(module ${NORV_BASE_MODULES})
  list(APPEND NORV_BASE_SOURCES ${CMAKE_SOURCE_DIR}/desktop/${module}.cpp)
endforeach()
file(GLOB NORV_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/*.cpp)
# Notifications and keeping the machine awake serve the window's sends, and
# the system's certificates serve TLS: they belong with the core, not beneath it.
file(GLOB NORV_DESKTOP_SERVICE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/platform/notifier_*.cpp
  ${CMAKE_SOURCE_DIR}/desktop/platform/sleep_inhibitor_*.cpp
  ${CMAKE_SOURCE_DIR}/desktop/platform/system_certificates_*.cpp)
list(REMOVE_ITEM NORV_PLATFORM_SOURCES ${NORV_DESKTOP_SERVICE_SOURCES})
norv_select_system_sources(NORV_PLATFORM_SOURCES)
norv_select_system_sources(NORV_DESKTOP_SERVICE_SOURCES)
list(APPEND NORV_BASE_SOURCES ${NORV_PLATFORM_SOURCES})

# Every other module of the program but main and the window: the core.
file(GLOB NORV_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/*.cpp)
list(REMOVE_ITEM NORV_CORE_SOURCES ${CMAKE_SOURCE_DIR}/desktop/main.cpp ${NORV_BASE_SOURCES})
list(APPEND NORV_CORE_SOURCES ${NORV_DESKTOP_SERVICE_SOURCES})
