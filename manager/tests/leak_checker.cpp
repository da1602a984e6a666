// Settings of the leak checker for the manager's test program (sanitizer
// build only; without the checker nothing calls these).
//
// The program loads several modules at run time that keep thread-local state
// (the fake plugs and the language module, each with its own copy of the
// server utility library, and the spelling library the language module
// brings). With that many dynamically loaded thread-local blocks, GCC 12's leak
// checker reads a damaged record of them at exit in some memory layouts and
// crashes ("Tracer caught signal 11") after every test has passed. Leaving
// thread-local storage out of the roots it scans avoids the faulty walk; it can
// only make the checker report more, never less. The one thing it then reports
// is the loader's own list of a module's dependencies, reachable only through
// the loader's thread-local tables, which is suppressed by name.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_map_object_deps\n"; }
