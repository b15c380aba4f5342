// Runtime errors: error variables, the raiser and the raising text functions.
#include "krn/ivra/runt/yxrabax.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/thr/thrxx.h"
#include "flat/strrfb.h"

namespace {

// The thread key of the error variables; -1 until the key is created, which key_ready checks
// without taking a lock.
THR_KEY vars_key = -1;
YX_RABAX_EXIT_HOOK exit_hook = nullptr;

void destroy_vars(void *value) { free(value); }

// Creates the key on first use, starting the thread library if needed; THR_RC_EXISTS also counts
// as success.
bool key_ready() {
  if (__atomic_load_n(&vars_key, __ATOMIC_ACQUIRE) != -1) return true;
  if (!ThrIsInitDone() && ThrLibInit() != THR_RC_OK) return false;
  THR_RC rc = ThrKeyGet(&vars_key, destroy_vars);
  return rc == THR_RC_OK || rc == THR_RC_EXISTS;
}

// A new block comes from calloc, so every text starts empty; each length is set to -1 (unset),
// which yx_rabax shows as an empty text. When the block cannot be stored in the thread slot it is
// freed, and null is returned.
YX_RX_VARS *own_vars(bool create) {
  if (!key_ready()) return nullptr;
  auto *v = static_cast<YX_RX_VARS *>(ThrKeyVarGet(&vars_key));
  if (v != nullptr || !create) return v;
  v = static_cast<YX_RX_VARS *>(calloc(1, sizeof(YX_RX_VARS)));
  if (v == nullptr) return nullptr;
  for (int &len : v->length) len = -1;
  if (ThrKeyVarSet(&vars_key, v) != THR_RC_OK) {
    free(v);
    return nullptr;
  }
  return v;
}

} // namespace

YX_RX_VARS *yx_rx_vars(void) { return own_vars(false); }

// The text is formatted on the stack first, so a thread gets its variables only when a non-empty
// text is stored. For a 250-character result, vsnprintf returns 250 with 200 characters and a NUL
// in the buffer, len becomes 200, and the copy keeps that NUL.
void yx_rx_var_fmt(int n, const KUV_UC *format, ...) {
  if (n < 1 || n > YX_RX_VAR_COUNT || format == nullptr) return;
  KUV_UC text[YX_RX_VAR_LEN + 1];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (len <= 0) return;
  if (len > YX_RX_VAR_LEN) len = YX_RX_VAR_LEN;
  YX_RX_VARS *v = own_vars(true);
  if (v == nullptr) return;
  memcpy(v->text[n - 1], text, (size_t)len + 1);
  v->text[n - 1][len] = '\0';
  v->length[n - 1] = len;
}

// The hook pointer is read once, so a hook swapped in meanwhile is not half-seen. The variables
// are freed only after the hook has read their texts. The thread then ends with -1 as its result.
void yx_rabax(const KUV_UC *function, const KUV_UC *error_id, int line, const KUV_UC *source_id,
              const void *ignored) {
  YX_RABAX_EXIT_HOOK hook = __atomic_load_n(&exit_hook, __ATOMIC_ACQUIRE);
  if (hook != nullptr) {
    static const KUV_UC empty[] = "";
    const KUV_UC *texts[YX_RX_VAR_COUNT];
    int count = 1;
    texts[0] = empty;
    if (YX_RX_VARS *v = own_vars(false)) {
      count = YX_RX_VAR_COUNT;
      for (int i = 0; i < YX_RX_VAR_COUNT; i++) texts[i] = v->length[i] >= 0 ? v->text[i] : empty;
    }
    hook(function, error_id, line, source_id, texts, count);
  }
  // Also clears the thread slot, so the key's destructor finds nothing to free again.
  yx_rabax_free(nullptr);
  ThrExit((void *)(intptr_t)-1);
}

YX_RABAX_EXIT_HOOK yx_RabaxExitHook(YX_RABAX_EXIT_HOOK hook) {
  return __atomic_exchange_n(&exit_hook, hook, __ATOMIC_ACQ_REL);
}

// The slot is cleared before freeing, so destroy_vars does not free the block a second time at
// thread end. When the caller passes a block other than the thread's own, both are freed.
void yx_rabax_free(YX_RX_VARS *vars) {
  YX_RX_VARS *own = own_vars(false);
  if (vars == nullptr) vars = own;
  if (own != nullptr) (void)ThrKeyVarSet(&vars_key, nullptr);
  if (vars != own && own != nullptr) free(own);
  free(vars);
}

void yx_rabax_pro_exit(void) {
  // Only a key that was created is deleted.
  if (__atomic_load_n(&vars_key, __ATOMIC_ACQUIRE) != -1) (void)ThrKeyDel(&vars_key);
}

void yx_rabax_ByteLenCheck(const KUV_UC *function, int line, const KUV_UC *text) {
  yx_rabax(function, "IVRA_ASSERT", line, text, nullptr);
}

void yx_rx_tptr(...) {}
void yx_rx_load(int) {}
void yx_rx_set(...) {}
void yx_RabaxHook(...) {}
void yx_rx_note(const KUV_UC *) {}
void yx_rx_source(const KUV_UC *, int) {}

// A null buffer or size 0 raises before formatting. Otherwise a negative result or one not below
// size raises: with size 8, an 8-character text returns 8 and raises, because the NUL does not
// fit.
int yx_snprintfU(int line, const KUV_UC *source, KUV_UC *buffer, size_t size, const KUV_UC *format, ...) {
  yx_rx_source(source, line);
  if (buffer == nullptr) {
    yx_rx_var_fmt(1, "sprintf_s Overflow, dest == NULL, size %lu chars", (unsigned long)size);
    yx_rabax("yx_snprintfU", "RUNT_INTERNAL_ERROR", __LINE__, "yxrabax", nullptr);
  }
  if (size == 0) {
    yx_rx_var_fmt(1, "sprintf_s Overflow, dest != NULL, size %lu chars", 0UL);
    yx_rabax("yx_snprintfU", "RUNT_INTERNAL_ERROR", __LINE__, "yxrabax", nullptr);
  }
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf_sRFB(buffer, size, format, ap);
  va_end(ap);
  if (len >= 0 && (size_t)len < size) return len;
  yx_rx_var_fmt(1, "sprintf_s Overflow, dest %lu chars", (unsigned long)size);
  yx_rabax("yx_snprintfU", "RUNT_INTERNAL_ERROR", __LINE__, "yxrabax", nullptr);
}

// Any nonzero result of strcpy_sRFB raises; the error text gives the buffer size.
int yx_strcpyU(int line, const KUV_UC *source, KUV_UC *buffer, size_t size, const KUV_UC *text) {
  yx_rx_source(source, line);
  if (strcpy_sRFB(buffer, size, text) == 0) return 0;
  // The message text is spelled as the runtime always spelled it.
  yx_rx_var_fmt(1, "strpcy_s Overflow, dest %lu chars", (unsigned long)size);
  yx_rabax("yx_strcpyU", "RUNT_INTERNAL_ERROR", __LINE__, "yxrabax", nullptr);
}

// Same pattern as yx_strcpyU; a nonzero result of strcat_sRFB raises.
int yx_strcatU(int line, const KUV_UC *source, KUV_UC *buffer, size_t size, const KUV_UC *text) {
  yx_rx_source(source, line);
  if (strcat_sRFB(buffer, size, text) == 0) return 0;
  yx_rx_var_fmt(1, "strcat_s Overflow, dest %lu chars", (unsigned long)size);
  yx_rabax("yx_strcatU", "RUNT_INTERNAL_ERROR", __LINE__, "yxrabax", nullptr);
}
