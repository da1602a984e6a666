# The variable pages' answers checked against their definition.
kelto_fuzz(varpage_answers SOURCES varpage_answers.cpp LIBS kelto_store)
