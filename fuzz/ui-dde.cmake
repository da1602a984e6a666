# Harnesses of the DDE transport (platform/sys); the corpus seeds are frames
# the transport's encoder wrote (an initiate, an execute, a find, two in a row).
kelto_fuzz(dde_wire SOURCES dde_wire.cpp LIBS kelto_sys)
