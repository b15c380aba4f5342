/*
 * Converts text between Java's 16-bit units and single bytes, raises Java exceptions by class
 * name, and trims whitespace in place.
 */
#include "ext/qum20_jni/jnisupport.h"

#include <string.h>

namespace {

bool isTrimmed(char c) {
  // Form feed is not among these, so it is kept.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v';
}

} // namespace

void toAscii(const jchar *source, char *destination, size_t count) {
  for (size_t i = 0; i < count; ++i)
    destination[i] = (char)(unsigned char)(source[i] & 0xFF);
}

void toUnicode(const char *source, jchar *destination, size_t count) {
  for (size_t i = 0; i < count; ++i)
    destination[i] = (jchar)(unsigned char)source[i];
}

void throwJExceptionByName(JNIEnv *env, const char *className, const char *message) {
  jclass cls = env->FindClass(className);
  if (cls == nullptr)
    return;
  env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
}

void strTrimBegin(char *text) {
  size_t skip = 0;
  while (text[skip] != '\0' && isTrimmed(text[skip]))
    ++skip;
  // Moves the rest down together with its terminator, hence the extra byte.
  if (skip > 0)
    memmove(text, text + skip, strlen(text + skip) + 1);
}

void strTrimEnd(char *text) {
  size_t n = strlen(text);
  size_t end = n;
  while (end > 0 && isTrimmed(text[end - 1]))
    --end;
  // A text of blanks only is left to strTrimBegin.
  if (end > 0)
    text[end] = '\0';
}
