# The words of the thesaurus and stem dictionaries' records, read from
# dictionary infobases that may be damaged.
kelto_fuzz(legacy_dictionary SOURCES legacy_dictionary.cpp LIBS kelto_legacy)
