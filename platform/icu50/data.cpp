// Stand-in of the ICU 50 data library: the common library stand-in needs it
// by name, as the real one does; it holds nothing else.
extern "C" __attribute__((visibility("default"))) int kuv_icu50_data_present(void) { return 1; }
