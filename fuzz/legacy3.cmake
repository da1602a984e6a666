# The 3.x server's query-side harnesses: the hit and excerpt search over
# record text, and the word-coded stored text of records.
kelto_fuzz(legacy_hits SOURCES legacy_hits.cpp LIBS kelto_legacy)
kelto_fuzz(legacy_stored_text SOURCES legacy_stored_text.cpp LIBS kelto_legacy)
