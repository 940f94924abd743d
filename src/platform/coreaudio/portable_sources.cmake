# The Core Audio layer's sources that need no Apple header. The macOS platform library builds
# them with the rest of the layer; the unit tests build them on every platform.
set(BREVLO_COREAUDIO_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/capture_permission_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_audio_codes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/property_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_description_writer.cpp
)
