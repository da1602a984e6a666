# The record ids that clients hand KtSrv3 back.
kelto_fuzz(legacy_record_id SOURCES legacy_record_id.cpp LIBS kelto_legacy)
