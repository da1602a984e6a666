# Harnesses of the controls library (controls/) and their seed writer.
if(TARGET kelto_controls)
  kelto_fuzz(document_records SOURCES document_records.cpp
    LIBS kelto_controls kelto_uiutil kelto_ui IbxMgr4)
  if(NOT KELTO_FUZZ)
    add_executable(fuzz_controls_seeds controls_seeds.cpp)
    target_link_libraries(fuzz_controls_seeds PRIVATE kelto_text kelto_sys)
  endif()
endif()
