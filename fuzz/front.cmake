# The server front's readers of link files, search-folder lists and name
# databases (outside text).
kelto_fuzz(front_names SOURCES front_names.cpp LIBS kelto_front_names)
