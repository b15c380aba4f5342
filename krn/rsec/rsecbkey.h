// The store's built-in keys, each replaceable by a setting: the record key
// (used by the record cipher in place of an all-zero key), the default
// coder's DES key and the fallback key-encryption key of key files.
//
// A setting is read from the environment variable, else, while a profile is
// in effect ("KUVPROFILE_IN_EFFECT" set), from the profile parameter. Its
// value is the key in hexadecimal (48 or 16 digits), or the absolute path of
// a file whose first line holds them; such a file must be a regular file of
// the process's user that group and others cannot use. Unset or blank: the
// built-in value. Data written under the built-in values stay readable: the
// built-in values are always available below for a second attempt.
#pragma once

#include <stdint.h>

#include "flat/kuvdefs.h"

#define RSEC_RECORD_KEY_LEN 24
#define RSEC_CODER_KEY_LEN 8
#define RSEC_KEK_LEN 24
#define RSEC_HMAC_OBSCURED_LEN 16

#define RSEC_RECORDKEY_ENV "RSEC_WRDT_RECORDKEY"
#define RSEC_RECORDKEY_PARAM "rsec/wrdt_recordkey"
#define RSEC_CODERKEY_ENV "RSEC_WRDT_CODERKEY"
#define RSEC_CODERKEY_PARAM "rsec/wrdt_coderkey"
#define RSEC_KEKFALLBACK_ENV "RSEC_WRDT_KEKFALLBACK"
#define RSEC_KEKFALLBACK_PARAM "rsec/wrdt_kekfallback"

// Where a key came from. On a failure the built-in value is given.
#define RSEC_BKEY_BUILTIN 0    // no setting
#define RSEC_BKEY_SETTING 1    // the setting's value
#define RSEC_BKEY_E_VALUE (-1) // not a key in hexadecimal of the right length (or all zero)
#define RSEC_BKEY_E_FILE (-2)  // the key file cannot be read
#define RSEC_BKEY_E_UNSAFE (-3) // the key file is not a regular file of the user, or open to others

KUV_BEGIN_C

// The keys in effect: the setting's value, else the built-in one.
int rsecRecordKey(unsigned char key[RSEC_RECORD_KEY_LEN]);
int rsecDefaultCoderKey(unsigned char key[RSEC_CODER_KEY_LEN]);
int rsecKekFallback(unsigned char key[RSEC_KEK_LEN]);

// A setting's text (the environment variable, else the profile parameter
// while a profile is in effect), or NULL when it is unset or blank.
const char *rsecKeySettingText(const char *env, const char *param);

// The built-in values.
void rsecBuiltinRecordKey(unsigned char key[RSEC_RECORD_KEY_LEN]);
void rsecBuiltinDefaultCoderKey(unsigned char key[RSEC_CODER_KEY_LEN]);
void rsecBuiltinKekFallback(unsigned char key[RSEC_KEK_LEN]);

// Material from which the store derives the key of its record seals with the
// default coder. Part of the file format, not a secret: the seals only guard
// against accidental damage.
extern const unsigned char rsecwrdtHmacKeyObscured[RSEC_HMAC_OBSCURED_LEN];

KUV_END_C
