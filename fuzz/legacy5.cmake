# The 3.x server's stored definitions (character and paragraph attributes)
# and record headings, read from damaged files.
kelto_fuzz(legacy_definitions SOURCES legacy_definitions.cpp LIBS kelto_legacy)
