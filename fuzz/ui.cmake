# Harnesses of the window layer (platform/ui).
kelto_fuzz(dialog_template SOURCES dialog_template.cpp LIBS kelto_ui kelto_sys)
