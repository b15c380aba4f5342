/*
 * Fuzz target for the frame reader. It copies the input to the heap and reads up to 64 frames in a
 * row with ZpcPUnFrame. Each frame's used length, token, data and extension entries must lie
 * inside its own bytes, and its announced levels must be in order. Frames of known types are
 * rebuilt with ZpcPMakeFrame and must read back the same, and error frames go through
 * ZpcPReceiveErrorFrame. Finally the whole input is passed through the two network-text
 * converters, and any broken rule is returned as a text, or an empty string if all rules hold.
 */
#include "tests/krn/zpc/zpcframe_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "krn/zpc/zpcxx.h"

namespace zpctest {

namespace {

// A null pointer is accepted only with a zero length. Otherwise p must lie at or after lo, and n
// bytes must fit before hi. For example, with p at lo and hi 24 bytes further on, n of 24 passes
// and n of 25 fails.
bool inside(const unsigned char *p, size_t n, const unsigned char *lo, const unsigned char *hi) {
  return p == nullptr ? n == 0 : p >= lo && n <= static_cast<size_t>(hi - p);
}

// Record owns one session descriptor carrying the eyecatcher. Its destructor frees the names, the
// error record and the frame buffer that the calls may have filled.
struct Record {
  ZPC_HDL_DESC d = {};
  Record() { d.eyecatcher = ZPC_EYECATCHER; }
  ~Record() {
    ZpcPFreeName(&d.me);
    ZpcPFreeName(&d.peer);
    ZpcPFreeErrRec(&d);
    ZpcPFreeBuffer(&d.frame);
  }
};

// Built again from what was read, a frame reads the same.
std::string remake(const ZPC_FRAME &f) {
  Record maker;
  maker.d.mech_id = f.mech_id;
  gss_buffer_desc token = {f.token_len, const_cast<unsigned char *>(f.token)};
  gss_buffer_desc data = {f.data_len, const_cast<unsigned char *>(f.data)};
  // The extension table is handed to ZpcPMakeFrame only when the read frame set extension flags.
  const ZPC_EXT_ENTRY *ext = f.ext_flags != 0 ? f.ext : nullptr;
  if (ZpcPMakeFrame(&maker.d, &token, &data, f.type, f.flags, ext, &maker.d.frame) != 0)
    return "a frame that was read cannot be made";
  ZPC_FRAME g;
  // The made frame is read with no session, so only the frame layout is checked here.
  if (ZpcPUnFrame(nullptr, maker.d.frame.data, maker.d.frame.length, &g) != 0) return "a made frame is refused";
  if (g.type != f.type || g.flags != f.flags || g.mech_id != f.mech_id || g.token_len != f.token_len ||
      g.data_len != f.data_len || (f.token_len != 0 && memcmp(g.token, f.token, f.token_len) != 0) ||
      (f.data_len != 0 && memcmp(g.data, f.data, f.data_len) != 0))
    return "a made frame reads differently";
  // Each extension entry must match in presence, in length and in its bytes.
  for (int i = 0; i < ZPC_FRAME_EXT_ENTRIES; ++i) {
    if ((f.ext[i].data == nullptr) != (g.ext[i].data == nullptr) || f.ext[i].length != g.ext[i].length ||
        (f.ext[i].length != 0 && memcmp(f.ext[i].data, g.ext[i].data, f.ext[i].length) != 0))
      return "an extension entry reads differently";
  }
  return "";
}

} // namespace

std::string ZpcFrameFuzzOne(const uint8_t *data, size_t size) {
  // An exact copy on the heap, so that a read past the end is caught.
  std::vector<unsigned char> copy(data, data + size);
  const unsigned char *begin = copy.data();
  const unsigned char *end = begin + size;
  const unsigned char *p = begin;
  Record session;
  for (int frames = 0; frames < 64; ++frames) {
    ZPC_FRAME f;
    size_t left = static_cast<size_t>(end - p);
    // When no input is left, begin is passed with length 0, so the reader sees an empty input
    // through a non-null pointer.
    int rc = ZpcPUnFrame(&session.d, left != 0 ? p : begin, left, &f);
    if (rc != 0) {
      if (rc != ZPCERR_INVALID_FRAME) return "the reader gave neither 0 nor -12";
      break;
    }
    const unsigned char *frame_end = p + f.used;
    // Every frame has a header of at least 24 bytes and can never use more bytes than remain in
    // the input.
    if (f.used < 24 || f.used > left || f.header_len < 24) return "bytes used outside the input";
    if (!inside(f.token, f.token_len, p, frame_end) || !inside(f.data, f.data_len, p, frame_end))
      return "token or data outside the frame";
    // Extension entries may lie only in the header part that follows the first 24 bytes.
    for (const ZPC_EXT_ENTRY &e : f.ext)
      if (e.data != nullptr && !inside(e.data, e.length, p + 24, p + f.header_len))
        return "an extension entry outside the header";
    // min and use are either both zero or both non-zero, and they must satisfy min ≤ use ≤ max ≤
    // 3.
    if ((f.peer_qop_min == 0) != (f.peer_qop_use == 0) || f.peer_qop_min > f.peer_qop_use ||
        f.peer_qop_use > f.peer_qop_max || f.peer_qop_max > 3)
      return "announced levels out of order";
    if (f.type < ZPC_FR_COUNT) {
      std::string failure = remake(f);
      if (!failure.empty()) return failure;
    }
    if (f.type == ZPC_FR_ERROR) {
      // err_count is reset so that each error frame is handled as if it were the first.
      session.d.err_count = 0;
      int code = ZpcPReceiveErrorFrame(&session.d, &f);
      if (code >= 0) return "an error notice reported success";
      if (session.d.state != ZPC_ST_ERROR) return "an error notice left the state";
    }
    // The next frame is read starting from the end of this one.
    p = frame_end;
  }
  // Texts of peers, read as network characters.
  char text[64];
  ZpcPNetToString(begin, size, text, sizeof text);
  // If strnlen reaches the full 64 bytes, no terminator was written.
  if (strnlen(text, sizeof text) == sizeof text) return "a network text is not terminated";
  // Only the localized string's memory matters here, so it is freed without being looked at.
  free(ZpcPLocalizeString(begin, size, 300));
  return "";
}

} // namespace zpctest
