// Helpers shared by the natives: text between Java's 16-bit characters and
// library text, raising a Java exception by class name, whitespace trimming,
// and the internal exceptions by which the roads report failures to their
// natives.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

// count units to count bytes, the low byte of each (no terminator written).
void toAscii(const jchar *source, char *destination, size_t count);
// count bytes to count units, each byte unsigned (no terminator written).
void toUnicode(const char *source, jchar *destination, size_t count);
// Raises a new className(message); when the class is missing, its lookup
// failure stays pending instead. The caller returns to Java right after.
void throwJExceptionByName(JNIEnv *env, const char *className, const char *message);
// Removes leading / trailing " \t\r\n\v". A text of nothing else becomes empty
// at the beginning and is left alone at the end.
void strTrimBegin(char *text);
void strTrimEnd(char *text);

// Failure of the secure store road: the store's code (or the layer's own).
class SecureStorageException {
public:
  int32_t rc;
  std::string text;
  SecureStorageException(int32_t code, std::string message) : rc(code), text(std::move(message)) {}
  explicit SecureStorageException(std::string message) : rc(-8), text(std::move(message)) {}
};

class RfcException {
public:
  std::string text;
  explicit RfcException(std::string message) : text(std::move(message)) {}
  virtual ~RfcException() = default;
};

class RfcInvalidParameterException : public RfcException {
public:
  explicit RfcInvalidParameterException(std::string message) : RfcException(std::move(message)) {}
};

class RfcCommunicationException : public RfcException {
public:
  explicit RfcCommunicationException(std::string message) : RfcException(std::move(message)) {}
};
