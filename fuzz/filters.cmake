# Harnesses of the filter interface.
kelto_fuzz(option_text SOURCES option_text.cpp LIBS IbxFlt4)
foreach(t fuzz_option_text fuzz_option_text_replay)
  if(TARGET ${t})
    add_dependencies(${t} TolEnu4)
  endif()
endforeach()
