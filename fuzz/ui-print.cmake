# Harnesses of the window layer's metafiles (platform/ui) and their seed writer.
kelto_fuzz(metafile SOURCES metafile.cpp LIBS kelto_ui)
if(NOT KELTO_FUZZ)
  add_executable(fuzz_ui_print_seeds ui_print_seeds.cpp)
  target_link_libraries(fuzz_ui_print_seeds PRIVATE kelto_ui)
endif()
