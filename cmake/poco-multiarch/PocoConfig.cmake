# POCO for a cross build: the target's runtime libraries from the multiarch
# directory (libpocofoundation80, libpocoxml80 of the target's architecture)
# with the architecture-independent headers of the build machine's
# libpoco-dev. Gives Poco::Foundation and Poco::XML with the same usage
# requirements as Debian's own package configuration, so that a cross build
# compiles against POCO exactly as a native one does.
set(_ncx_poco_known Foundation XML)
set(_ncx_poco_so 80)
if(NOT Poco_FIND_COMPONENTS)
  set(Poco_FIND_COMPONENTS Foundation)
endif()

find_path(Poco_INCLUDE_DIR Poco/Foundation.h)

foreach(_ncx_component IN LISTS Poco_FIND_COMPONENTS)
  set(Poco_${_ncx_component}_FOUND FALSE)
  if(NOT _ncx_component IN_LIST _ncx_poco_known)
    continue()
  endif()
  find_library(Poco_${_ncx_component}_LIBRARY
    NAMES Poco${_ncx_component} libPoco${_ncx_component}.so.${_ncx_poco_so})
  if(Poco_${_ncx_component}_LIBRARY AND Poco_INCLUDE_DIR)
    set(Poco_${_ncx_component}_FOUND TRUE)
  endif()
endforeach()

if(Poco_Foundation_FOUND AND NOT TARGET Poco::Foundation)
  add_library(Poco::Foundation SHARED IMPORTED)
  set_target_properties(Poco::Foundation PROPERTIES
    IMPORTED_LOCATION ${Poco_Foundation_LIBRARY}
    IMPORTED_SONAME libPocoFoundation.so.${_ncx_poco_so}
    INTERFACE_COMPILE_DEFINITIONS "POCO_UNBUNDLED;$<$<CONFIG:Debug>:_DEBUG>;POCO_ENABLE_CPP14;POCO_ENABLE_CPP11;POCO_OS_FAMILY_UNIX;_REENTRANT;_THREAD_SAFE;_LARGEFILE64_SOURCE;_FILE_OFFSET_BITS=64;_XOPEN_SOURCE=500;POCO_HAVE_FD_EPOLL"
    INTERFACE_COMPILE_FEATURES cxx_std_14
    INTERFACE_LINK_LIBRARIES "pthread;dl;rt")
endif()
if(Poco_XML_FOUND AND NOT TARGET Poco::XML)
  find_package(EXPAT REQUIRED)
  add_library(Poco::XML SHARED IMPORTED)
  set_target_properties(Poco::XML PROPERTIES
    IMPORTED_LOCATION ${Poco_XML_LIBRARY}
    IMPORTED_SONAME libPocoXML.so.${_ncx_poco_so}
    INTERFACE_COMPILE_DEFINITIONS POCO_UNBUNDLED
    INTERFACE_LINK_LIBRARIES "Poco::Foundation;EXPAT::EXPAT")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Poco
  REQUIRED_VARS Poco_INCLUDE_DIR
  HANDLE_COMPONENTS)
