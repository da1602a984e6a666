# The window layer's menu template reader (menu resources of any module).
kelto_fuzz(menu_template SOURCES menu_template.cpp LIBS kelto_ui)
