# The Windows build (preset "windows"): mingw-w64 here, the Win32 API.
# It builds the hand-off path, the base library with its Windows platform
# layer, the core over static libcurl and OpenSSL, the executable, the
# WebView2 window as a DLL beside it; and their tests, run under Wine.

find_package(Threads REQUIRED)

# Static OpenSSL, libcurl and cpp-httplib's header, built for mingw-w64 from
# Debian's sources by scripts/build-windows-deps (once per machine; the script
# only prints the folder when they are there already).
set(NORV_WIN_DEPS "" CACHE PATH "Folder of the Windows libraries (include/, lib/); built when empty")
if(NOT NORV_WIN_DEPS)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps
    OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps failed")
  endif()
  string(REGEX REPLACE ".*\n" "" deps_out "${deps_out}")
  set(NORV_WIN_DEPS "${deps_out}" CACHE PATH "Folder of the Windows libraries (include/, lib/); built when empty" FORCE)
endif()
foreach(file include/curl/curl.h include/openssl/ssl.h include/httplib.h lib/libcurl.a lib/libssl.a lib/libcrypto.a)
  if(NOT EXISTS ${NORV_WIN_DEPS}/${file})
    message(FATAL_ERROR "${NORV_WIN_DEPS}/${file} is missing: run scripts/build-windows-deps")
  endif()
endforeach()
add_library(norv_win_crypto STATIC IMPORTED)
set_target_properties(norv_win_crypto PROPERTIES IMPORTED_LOCATION ${NORV_WIN_DEPS}/lib/libcrypto.a)
target_include_directories(norv_win_crypto SYSTEM INTERFACE ${NORV_WIN_DEPS}/include)
target_link_libraries(norv_win_crypto INTERFACE ws2_32 crypt32 bcrypt advapi32 user32)
add_library(norv_win_ssl STATIC IMPORTED)
set_target_properties(norv_win_ssl PROPERTIES IMPORTED_LOCATION ${NORV_WIN_DEPS}/lib/libssl.a)
target_link_libraries(norv_win_ssl INTERFACE norv_win_crypto)
add_library(norv_win_curl STATIC IMPORTED)
set_target_properties(norv_win_curl PROPERTIES IMPORTED_LOCATION ${NORV_WIN_DEPS}/lib/libcurl.a)
target_compile_definitions(norv_win_curl INTERFACE CURL_STATICLIB)
target_link_libraries(norv_win_curl INTERFACE norv_win_ssl norv_win_crypto ws2_32 crypt32 bcrypt wldap32 iphlpapi)

# Header-only libraries from Debian's packages, reached through a folder of
# their own so that no Linux header is on the include path.
set(NORV_WIN_INCLUDE ${CMAKE_BINARY_DIR}/third_party_include)
file(MAKE_DIRECTORY ${NORV_WIN_INCLUDE})
foreach(lib nlohmann spdlog fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps")
  endif()
  if(NOT EXISTS ${NORV_WIN_INCLUDE}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${NORV_WIN_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()
add_library(norv_win_headers INTERFACE)
target_include_directories(norv_win_headers SYSTEM INTERFACE ${NORV_WIN_INCLUDE})
# spdlog and fmt header-only: nothing of theirs is linked.
target_compile_definitions(norv_win_headers INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)

# The WebView2 SDK, restored from NuGet at configure time into the build
# folder by a restore project whose lock file pins the package's content
# hash (locked mode: a changed package fails here). Only the headers and the
# x64 WebView2Loader.dll are used; the loader is loaded at run time by its
# absolute path, never linked. The .NET SDK is needed for this build alone.
set(NORV_WEBVIEW2_PROJECT ${CMAKE_SOURCE_DIR}/packaging/windows/webview2-sdk)
set(NORV_WEBVIEW2_RESTORE ${CMAKE_BINARY_DIR}/webview2-sdk)
file(STRINGS ${NORV_WEBVIEW2_PROJECT}/webview2-sdk.csproj wv2_line REGEX "Microsoft.Web.WebView2\" Version=")
string(REGEX REPLACE ".*Version=\"\\[([0-9.]+)\\]\".*" "\\1" NORV_WEBVIEW2_VERSION "${wv2_line}")
set(NORV_WEBVIEW2_SDK ${NORV_WEBVIEW2_RESTORE}/packages/microsoft.web.webview2/${NORV_WEBVIEW2_VERSION})
foreach(file webview2-sdk.csproj packages.lock.json)
  configure_file(${NORV_WEBVIEW2_PROJECT}/${file} ${NORV_WEBVIEW2_RESTORE}/${file} COPYONLY)
endforeach()
if(NOT EXISTS ${NORV_WEBVIEW2_SDK}/build/native/include/WebView2.h)
  find_program(NORV_DOTNET dotnet)
  if(NOT NORV_DOTNET)
    message(FATAL_ERROR "dotnet (the .NET SDK) is missing: the Windows build restores the WebView2 SDK with it")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
      DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
      ${NORV_DOTNET} restore ${NORV_WEBVIEW2_RESTORE}/webview2-sdk.csproj --locked-mode
      --packages ${NORV_WEBVIEW2_RESTORE}/packages
    RESULT_VARIABLE wv2_rc OUTPUT_VARIABLE wv2_out ERROR_VARIABLE wv2_out)
  if(NOT wv2_rc EQUAL 0)
    message(FATAL_ERROR "dotnet restore of the WebView2 SDK failed:\n${wv2_out}")
  endif()
endif()
foreach(file build/native/include/WebView2.h build/native/x64/WebView2Loader.dll)
  if(NOT EXISTS ${NORV_WEBVIEW2_SDK}/${file})
    message(FATAL_ERROR "${NORV_WEBVIEW2_SDK}/${file} is missing after the restore")
  endif()
endforeach()
# WebView2.h with mingw-w64: the SDK's headers and a compatibility folder
# (EventToken.h). WebView2EnvironmentOptions.h is never included (it needs WRL's
# implements.h, which mingw-w64 lacks).
add_library(norv_webview2_sdk INTERFACE)
target_include_directories(norv_webview2_sdk SYSTEM INTERFACE ${NORV_WEBVIEW2_SDK}/build/native/include
  ${NORV_WEBVIEW2_PROJECT}/include)
set(NORV_WEBVIEW2_LOADER ${NORV_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

add_compile_definitions(NORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NORV_BUILD_DIR="${CMAKE_BINARY_DIR}"
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

add_library(norv_light STATIC ${NORV_LIGHT_SOURCES})
target_include_directories(norv_light PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
target_link_libraries(norv_light PUBLIC norv_win_headers Threads::Threads ws2_32 shell32 iphlpapi advapi32 user32)

add_library(norv_base STATIC ${NORV_BASE_SOURCES})
target_include_directories(norv_base PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
target_link_libraries(norv_base PUBLIC norv_light norv_win_headers Threads::Threads
  advapi32 bcrypt crypt32 iphlpapi shell32 ole32 ws2_32)

add_library(norv_release_key STATIC ${CMAKE_SOURCE_DIR}/desktop/update/release_key.cpp)
target_include_directories(norv_release_key PRIVATE ${CMAKE_SOURCE_DIR}/desktop)
target_link_libraries(norv_release_key PRIVATE norv_win_headers)
target_compile_definitions(norv_release_key PRIVATE NORV_RELEASE_PUBLIC_KEY="${NORV_RELEASE_PUBLIC_KEY}")

# cpp-httplib header-only, over Winsock; the core serves only plain HTTP on
# loopback with it, the tests also HTTPS.
add_library(norv_core STATIC ${NORV_CORE_SOURCES})
target_include_directories(norv_core PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
target_compile_definitions(norv_core PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(norv_core PUBLIC norv_base norv_light norv_win_curl norv_win_ssl norv_win_crypto
  norv_win_headers Threads::Threads ws2_32 crypt32 ole32 shell32 user32 powrprof norv_release_key)

# The application manifest goes in as a resource: paths past 260 characters,
# UTF-8 as the process code page, per-monitor DPI.
enable_language(RC)
# The program's icon, drawn from its SVG at build time (packaging/windows/make_icon.py).
find_program(NORV_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(NORV_PYTHON3 python3 REQUIRED)
set(NORV_WIN_ICON_DIR ${CMAKE_BINARY_DIR}/icon)
add_custom_command(OUTPUT ${NORV_WIN_ICON_DIR}/norvane.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORV_WIN_ICON_DIR}
  COMMAND ${NORV_PYTHON3} ${CMAKE_SOURCE_DIR}/packaging/windows/make_icon.py ${NORV_RSVG_CONVERT}
    ${CMAKE_SOURCE_DIR}/packaging/linux/com.norvane.Desktop.svg ${NORV_WIN_ICON_DIR}/norvane.ico
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/make_icon.py ${CMAKE_SOURCE_DIR}/packaging/linux/com.norvane.Desktop.svg
  VERBATIM)
set(NORV_WIN_RC ${CMAKE_SOURCE_DIR}/packaging/windows/norvane.rc)
set_source_files_properties(${NORV_WIN_RC} PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/windows/norvane.exe.manifest;${NORV_WIN_ICON_DIR}/norvane.ico")
# The terminal commands are linked in (on Linux and macOS they are a module
# that main loads only when one runs).
add_executable(norvane ${CMAKE_SOURCE_DIR}/desktop/main.cpp ${CMAKE_SOURCE_DIR}/desktop/terminal/module_win.cpp
  ${NORV_WIN_RC})
target_link_libraries(norvane PRIVATE norv_light norv_core)
target_include_directories(norvane PRIVATE ${NORV_WIN_ICON_DIR})  # windres finds the icon there
# A windowed program: Explorer starts one process per selected item, and a
# console program would open a console window for each. The commands that
# print use the console of the program that started them (light/cli.hpp).
target_link_options(norvane PRIVATE -mwindows)

# The window: a DLL beside the executable that main loads by absolute path
# only when this process opens the window (a hand-off loads neither it nor
# the runtime's loader), with WebView2Loader.dll and the page beside it.
add_library(norvane_window SHARED ${CMAKE_SOURCE_DIR}/desktop/window/run_window_win.cpp
  ${CMAKE_SOURCE_DIR}/desktop/window/window_win.cpp)
target_link_libraries(norvane_window PRIVATE norv_core norv_webview2_sdk ole32 oleaut32 shell32 user32 gdi32
  dwmapi uuid)
set_target_properties(norvane_window PROPERTIES PREFIX "" OUTPUT_NAME norvane_window)
target_link_options(norvane_window PRIVATE -static)
add_custom_command(TARGET norvane_window POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NORV_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:norvane>/WebView2Loader.dll
  VERBATIM)
file(GLOB NORV_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/web/*)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/norv_desktop/web/index.html
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/desktop/web ${CMAKE_BINARY_DIR}/norv_desktop/web
  DEPENDS ${NORV_WEB_FILES} VERBATIM)
add_custom_target(norv_web ALL DEPENDS ${CMAKE_BINARY_DIR}/norv_desktop/web/index.html)
add_dependencies(norvane norvane_window norv_web)

# The installer, Norvane-<version>-Setup.exe beside the program
# (scripts/build-installer, NSIS): `cmake --build --preset windows --target installer`.
add_custom_target(installer
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-installer --build ${CMAKE_BINARY_DIR} --exe $<TARGET_FILE:norvane>
  DEPENDS norvane norvane_window
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  VERBATIM)

option(NORV_BUILD_TESTS "Build the tests" ON)
if(NORV_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources (package googletest), built with this
  # compiler, without the warnings that are errors for our own code.
  set(NORV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(norv_own_flags "${CMAKE_CXX_FLAGS}")
  string(REPLACE "-Werror" "" CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NORV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(CMAKE_CXX_FLAGS "${norv_own_flags}")
  add_subdirectory(tests/windows)
endif()

# The upload benchmark, for a run under Wine beside the native one
# (NORV_WINE_BENCH of bench/upload_bench.sh); built only when asked for.
add_executable(upload_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/upload_bench.cpp)
target_link_libraries(upload_bench PRIVATE norv_core psapi)
