# The index session's temporary files read back (postings reader, spill
# replay) and the seed writer of their corpus.
kelto_fuzz(index_spill SOURCES index_spill.cpp LIBS kelto_query)

if(NOT KELTO_FUZZ)
  add_executable(fuzz_index_seeds index_seeds.cpp)
  target_link_libraries(fuzz_index_seeds PRIVATE kelto_query kelto_store kelto_srvutil)
endif()
