# The header-only libraries of the cross build, as imported targets named as their packages
# name them, so that the core library links the same targets on every platform. The include
# folder holds only these libraries (scripts/build-windows.sh stages it), never the rest of
# the build machine's headers.
set(MIRROVANE_LIBRARY_INCLUDE "" CACHE PATH "Include folder with the header-only libraries")
if(NOT MIRROVANE_LIBRARY_INCLUDE)
  message(FATAL_ERROR "MIRROVANE_LIBRARY_INCLUDE must name the staged header-only libraries")
endif()

function(mirrovane_header_only_target name)
  add_library(${name} INTERFACE IMPORTED)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${MIRROVANE_LIBRARY_INCLUDE}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${MIRROVANE_LIBRARY_INCLUDE}" ${ARGN})
endfunction()

mirrovane_header_only_target(Boost::headers)
mirrovane_header_only_target(nlohmann_json::nlohmann_json)
mirrovane_header_only_target(fmt::fmt-header-only INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
mirrovane_header_only_target(spdlog::spdlog_header_only
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
  INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)
