# Read by cpack before it packs: the Debian package ships optimised programs
# only, never a debug or sanitizer build.
if(NOT CPACK_TAVRIX_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   OR NOT CPACK_TAVRIX_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "The package is made from an optimised build without sanitizers "
                      "(this one: '${CPACK_TAVRIX_BUILD_TYPE}', sanitizer '${CPACK_TAVRIX_SANITIZE}'); "
                      "use scripts/package")
endif()
