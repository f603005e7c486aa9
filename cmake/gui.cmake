# The desktop program: the GTK 3 + WebKitGTK 4.1 backend of the window system, and kavelo-desktop itself.
if(NOT KAVELO_GUI)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(KAVELO_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 keybinder-3.0 x11
  ayatana-appindicator3-0.1 egl)

file(GLOB KAVELO_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/webview/*.cpp)
list(REMOVE_ITEM KAVELO_GUI_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/webview/asset_table.cpp)
add_library(kavelo_gui STATIC ${KAVELO_GUI_SOURCES})
target_link_libraries(kavelo_gui PUBLIC kavelo_platform kavelo_assets PkgConfig::KAVELO_GTK)

add_executable(kavelo-desktop ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
# The shell's start-up (in kavelo_core) drives the window system (kavelo_gui), which calls back into the shell.
target_link_libraries(kavelo-desktop PRIVATE "$<LINK_GROUP:RESCAN,kavelo_core,kavelo_gui>")
