# The 3.x server's harnesses (one per decoder of file bytes) and the writer of
# their seeds, which builds fixtures with tools/v3mkib.
kelto_fuzz(legacy_header SOURCES legacy_header.cpp LIBS kelto_legacy)
kelto_fuzz(legacy_btree SOURCES legacy_btree.cpp LIBS kelto_v3mkib)
kelto_fuzz(legacy_chain SOURCES legacy_chain.cpp LIBS kelto_legacy)
kelto_fuzz(legacy_names SOURCES legacy_names.cpp LIBS kelto_legacy)
# Stored hit sets.
kelto_fuzz(legacy_hitset SOURCES legacy_hitset.cpp LIBS kelto_legacy)
# 3.x record text into 4.x record text.
kelto_fuzz(legacy_record_text SOURCES legacy_record_text.cpp LIBS kelto_legacy)
# 3.x query texts, with the US English messages.
kelto_fuzz(legacy_query SOURCES legacy_query.cpp LIBS kelto_legacy)
foreach(t fuzz_legacy_query fuzz_legacy_query_replay)
  if(TARGET ${t})
    add_dependencies(${t} IbxEnu4)
  endif()
endforeach()
if(NOT KELTO_FUZZ)
  add_executable(fuzz_legacy_seeds legacy_seeds.cpp)
  target_link_libraries(fuzz_legacy_seeds PRIVATE kelto_v3mkib)
endif()
# The 3.x language page, value pictures and resource streams, with the seed
# writer of their corpora.
kelto_fuzz(v3_language SOURCES v3_language.cpp LIBS kelto_legacy)
kelto_fuzz(v3_pictures SOURCES v3_pictures.cpp LIBS kelto_legacy)
kelto_fuzz(v3_resource_stream SOURCES v3_resource_stream.cpp LIBS kelto_legacy)
if(NOT KELTO_FUZZ)
  add_executable(fuzz_v3_seeds v3_seeds.cpp)
  target_link_libraries(fuzz_v3_seeds PRIVATE kelto_legacy)
endif()
