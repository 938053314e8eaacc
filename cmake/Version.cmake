# The program's version lives in one place, project(... VERSION ...). It reaches the
# code through a generated header (target gwversion) and each Windows executable's
# VERSIONINFO through gw_version_resource(), which includes the same header.
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    set(GW_VERSION_${part} 0)
  else()
    set(GW_VERSION_${part} ${PROJECT_VERSION_${part}})
  endif()
endforeach()
set(GW_VERSION_STRING ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${PROJECT_BINARY_DIR}/generated/gleanwright/version.h @ONLY)
# For scripts/package, which names the download after it.
file(WRITE ${PROJECT_BINARY_DIR}/gleanwright-version.txt "${PROJECT_VERSION}\n")

add_library(gwversion INTERFACE)
target_include_directories(gwversion INTERFACE ${PROJECT_BINARY_DIR}/generated)

# gw_version_resource(TARGET DESCRIPTION): gives the Windows executable TARGET a
# version resource (file and product version, product and company name, the
# description shown by Explorer and Task Manager). Does nothing elsewhere.
function(gw_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(GW_RC_NAME ${target})
  set(GW_RC_FILENAME ${target}.exe)
  set(GW_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/versioninfo.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
                              ${PROJECT_BINARY_DIR}/generated/gleanwright/version.h)
  target_sources(${target} PRIVATE ${rc})
  target_link_libraries(${target} PRIVATE gwversion)
endfunction()
