# The icon readers of the window layer (icon images, .ico and PNG files, a
# module's icon section). The seeds are icons the tests' writers make and the
# resource compiler's section of the tests' icon file.
kelto_fuzz(icon_image SOURCES icon_image.cpp LIBS kelto_ui kelto_sys)
