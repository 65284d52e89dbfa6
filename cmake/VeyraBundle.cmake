# The layout of an audio-server plug-in bundle, as the server loads it, in
# one place for the shipped drivers and the tests' own plug-ins:
#
#   <bundle>/Contents/Info.plist           names the factory and the executable
#   <bundle>/Contents/MacOS/<executable>   the module, with no prefix or suffix
#   <bundle>/Contents/Resources/<icon>     when there is one
#
# veyra_plug_in_bundle(<module target> <bundle folder> INFO_PLIST <file>
#                      [CONFIGURE] [ICON <file>])
# CONFIGURE fills the property list's @VARIABLES@ from the caller's
# variables; without it the file is copied as it is.
function(veyra_plug_in_bundle target bundle_dir)
  cmake_parse_arguments(ARG "CONFIGURE" "INFO_PLIST;ICON" "" ${ARGN})
  if(NOT ARG_INFO_PLIST)
    message(FATAL_ERROR "veyra_plug_in_bundle(${target}): INFO_PLIST is required")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${bundle_dir}/Contents/MacOS")
  if(ARG_CONFIGURE)
    configure_file("${ARG_INFO_PLIST}" "${bundle_dir}/Contents/Info.plist" @ONLY)
  else()
    configure_file("${ARG_INFO_PLIST}" "${bundle_dir}/Contents/Info.plist" COPYONLY)
  endif()
  if(ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" NAME)
    configure_file("${ARG_ICON}" "${bundle_dir}/Contents/Resources/${icon}" COPYONLY)
  endif()
endfunction()
