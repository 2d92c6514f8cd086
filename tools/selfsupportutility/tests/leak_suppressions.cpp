// fontconfig keeps its configuration in memory that it frees only through FcFini, which Qt does
// not call; the leak checker would report it at the end of every GUI test.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
