// A library for the loader tests: its name, an interface entry, an entry
// that fails, and a symbol found only in this library.
#define DLFIX_STR2(x) #x
#define DLFIX_STR(x) DLFIX_STR2(x)
#define DLFIX_CAT2(a, b) a##b
#define DLFIX_CAT(a, b) DLFIX_CAT2(a, b)

#define DLFIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int token;
}

DLFIX_EXPORT const char *dlfix_name(void) { return DLFIX_STR(DLFIX_NAME); }
DLFIX_EXPORT void *dlfix_entry(void) { return &token; }
DLFIX_EXPORT void *dlfix_null_entry(void) { return nullptr; }
extern "C" {
__attribute__((visibility("default"))) int DLFIX_CAT(dlfix_only_, DLFIX_NAME) = 1;
}
