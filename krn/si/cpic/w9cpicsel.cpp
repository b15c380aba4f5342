/*
 * Changes to the shared select set are made only by the listening thread; other threads ask for
 * them by message. post() records the request in the record's select_status and
 * select_request_time, then sends a 32-byte wake-up message to the wake-up server, whose handle is
 * armed in the set. KUV_CMGETNEXTHDL collects each message and STIApplyWakeupMsg carries it out
 * once the slot's record confirms it. STICheckSelectMask, which KUV_CMLISTEN calls now and then,
 * finishes requests whose message never arrived after cpic_select_check_timeout seconds.
 * STIInitSelSet must succeed before any of this works.
 */
#include "krn/si/cpic/w9cpicsel.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "krn/kuv/err.h"
#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"

NISEL *cpic_selset = nullptr;
int selset_initialized = 0;
NI_WAKEUP_SERVER *server_handle = nullptr;
int server_nihdl = -1;
NI_WAKEUP_CLIENT *client_handle = nullptr;
// Each post while this is positive skips the send and counts down. The request is still recorded,
// so STICheckSelectMask finishes it later.
int cpic_wakeup_drop = 0;

namespace {

// Handles whose close was posted: the slot may already be free (the
// conversation ended), so a delete is checked against this list, never
// against the table. Guarded by conv_proto_cs.
struct PendingClose {
  int hdl;
  // When the close was posted; this dates the entry for the timeout in STICheckSelectMask.
  time_t since;
};
std::vector<PendingClose> pending_closes;

// Uses the native byte order; the message only travels between threads of the same process.
void put32(unsigned char *p, int32_t v) { memcpy(p, &v, 4); }
int32_t get32(const unsigned char *p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Message layout: handle at byte 0, mode at 4, operation at 8, user-data pointer at 16 and slot at
// 24; all other bytes are zero.
int post(CONV_PROTO *conv, int nihdl, int op, unsigned char mode, void *user_data) {
  static const char *const fn = "STISelPost";
  unsigned char msg[CPIC_WAKEUP_MSG_LEN] = {};
  put32(msg, nihdl);
  put32(msg + 4, mode);
  put32(msg + 8, op);
  memcpy(msg + 16, &user_data, sizeof user_data);
  put32(msg + 24, (int32_t)conv->slot);
  bool drop = false;
  {
    // The request is recorded before the send, so a lost or skipped message can still be finished
    // by STICheckSelectMask.
    ConvLock lock;
    conv->select_status = op;
    conv->select_request_time = time(nullptr);
    if (op == CPIC_SEL_ADD) conv->user_data = user_data;
    if (op == CPIC_SEL_DELETE) pending_closes.push_back({nihdl, conv->select_request_time});
    if (cpic_wakeup_drop > 0) {
      cpic_wakeup_drop--;
      drop = true;
    }
  }
  static const char *const kind[] = {"", "add", "clear", "del"};
  if (!drop) {
    // Without a client handle nothing is sent and the post fails with NIEINVAL, but the recorded
    // request stays in place.
    int rc = client_handle == nullptr ? NIEINVAL : NiWakeupExec2(client_handle, msg, sizeof msg);
    if (rc != 0) {
      NiErrSet(rc);
      CpicTrc(1, "%s: NiWakeupExec2(%p,%p,%d)) failed (%s)\n", fn, (void *)client_handle, (void *)msg,
                 (int)sizeof msg, NiErrStr(rc));
      return rc;
    }
  }
  CpicTrc(3, "%s: set Select Status %s for hdl %d\n", fn, kind[op], nihdl);
  return 0;
}

// Takes the handle out of the list of posted closes; false when it is not there.
bool take_pending_close(int hdl) {
  // Removes only the first matching entry; a handle posted for closing twice is listed twice.
  auto it = std::find_if(pending_closes.begin(), pending_closes.end(), [hdl](const PendingClose &p) {
    return p.hdl == hdl;
  });
  if (it == pending_closes.end()) return false;
  pending_closes.erase(it);
  return true;
}

int close_in_set(int hdl, const char *fn) {
  // All modes are cleared first, and the handle is closed even if the clear failed; a clear error
  // wins over a close error.
  int rc = NiSelClear(cpic_selset, hdl, 255);
  if (rc != 0) CpicTrc(1, "%s: NiSelClear failed (%s)\n", fn, NiErrStr(rc));
  int crc = NiCloseHandle(hdl);
  if (crc != 0) CpicTrc(1, "%s: NiCloseHandle failed (%s)\n", fn, NiErrStr(crc));
  return rc != 0 ? rc : crc;
}

}  // namespace

int STISelSet(CONV_PROTO *conv, int nihdl, void *user_data) {
  // Arms the handle for reading; post() also stores the user data in the record for a later redo.
  return post(conv, nihdl, CPIC_SEL_ADD, NISEL_READ, user_data);
}

int STISelClear(CONV_PROTO *conv, int nihdl, unsigned char mode) {
  return post(conv, nihdl, CPIC_SEL_CLEAR, mode, nullptr);
}

int STISelDelete(CONV_PROTO *conv, int nihdl) { return post(conv, nihdl, CPIC_SEL_DELETE, 255, nullptr); }

// Checks the flag without the lock first, then again under wakeup_cs, so only one thread builds
// the set and the wake-up pair.
int STIInitSelSet(int *rc) {
  static const char *const fn = "STIInitSelSet";
  int src = CM_OK;
  if (STInitGlobals(&src, 0, nullptr, 0) != CM_OK) return CpicAnswer(rc, src);
  if (__atomic_load_n(&selset_initialized, __ATOMIC_ACQUIRE)) return CpicAnswer(rc, CM_OK);
  if (int lrc = ThrCSLock(&wakeup_cs); lrc != 0) {
    char text[64];
    snprintf(text, sizeof text, "ThrCSLock(wakeup_cs) failed (%d)", lrc);
    CPIC_ERR_SET(C_CS_ERROR, "", text);
    CpicTrcErr(__FILE__, __LINE__, "%s: %s\n", fn, text);
    return CpicAnswer(rc, CM_PRODUCT_SPECIFIC_ERROR);
  }
  // Releases wakeup_cs on every return below.
  struct Unlock {
    ~Unlock() { ThrCSUnlock(&wakeup_cs); }
  } unlock;
  if (selset_initialized) return CpicAnswer(rc, CM_OK);
  // A set built by an earlier, failed attempt is kept and reused.
  if (cpic_selset == nullptr) {
    NISEL *set = nullptr;
    int nrc = NiSelNewSet2(&set, cpic_max_conv);
    if (nrc != 0) {
      NiErrSet(nrc);
      CpicTrcErr(__FILE__, __LINE__, "%s: NiSelNewSet(%p,%d) failed (%d)", fn, (void *)&set, cpic_max_conv, nrc);
      return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
    }
    cpic_selset = set;
    CpicTrc(2, "%s: created select set (%d sockets)\n", fn, cpic_max_conv);
  }
  int nrc = NiWakeupOpen(&server_handle);
  if (nrc != 0) {
    NiErrSet(nrc);
    CpicTrcErr(__FILE__, __LINE__, "%s: NiWakeupOpen failed (%s)\n", fn, NiErrStr(nrc));
    server_handle = nullptr;
    return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  }
  server_nihdl = NiWakeupGetNiHdl(server_handle);
  nrc = NiWakeupAttach(server_handle, &client_handle);
  if (nrc != 0) {
    NiErrSet(nrc);
    CpicTrcErr(__FILE__, __LINE__, "%s: NiWakeupAttach() failed (%s)\n", fn, NiErrStr(nrc));
  } else if ((nrc = NiSelSet(cpic_selset, server_nihdl, NISEL_READ, nullptr)) != 0) {
    NiErrSet(nrc);
    CpicTrcErr(__FILE__, __LINE__, "%s: NiSelSet(%p,%d,NI_READ,NULL) failed (%s)\n", fn, (void *)cpic_selset,
               server_nihdl, NiErrStr(nrc));
    NiWakeupDetach(&client_handle);
  }
  // Any failure closes the wake-up pair again and leaves the flag unset, so the next call tries
  // again.
  if (nrc != 0) {
    client_handle = nullptr;
    NiWakeupClose(&server_handle);
    server_handle = nullptr;
    server_nihdl = -1;
    return CpicAnswer(rc, CM_RESOURCE_FAILURE_NO_RETRY);
  }
  // The release store makes the handles visible before the flag that other threads check.
  __atomic_store_n(&selset_initialized, 1, __ATOMIC_RELEASE);
  return CpicAnswer(rc, CM_OK);
}

int STIApplyWakeupMsg(const unsigned char *msg, unsigned length) {
  // Traces carry the name of KUV_CMGETNEXTHDL, the call this runs under.
  static const char *const fn = "KUV_CMGETNEXTHDL";
  if (msg == nullptr || length != CPIC_WAKEUP_MSG_LEN) {
    CpicTrc(1, "%s: wake-up message of %u bytes dropped\n", fn, length);
    return -1;
  }
  int hdl = get32(msg), mode = get32(msg + 4), op = get32(msg + 8), slot = get32(msg + 24);
  // Only what the table says is acted on: the message names a change, the
  // slot's record decides whether it is one of ours.
  bool valid = false;
  void *data = nullptr;
  {
    ConvLock lock;
    bool slot_ok = conv_proto != nullptr && slot >= 0 && slot < cpic_max_conv;
    CONV_PROTO *c = slot_ok ? &conv_proto[slot] : nullptr;
    // A delete is checked against the list of posted closes, because its slot may have been freed
    // already. The record's status is reset only if it still shows that delete.
    if (op == CPIC_SEL_DELETE) {
      valid = take_pending_close(hdl);
      if (valid && c != nullptr && c->in_use && c->select_status == CPIC_SEL_DELETE) c->select_status = 0;
    } else if (c != nullptr && c->in_use && c->read_hdl == hdl && hdl != -1) {
      valid = true;
      data = c->user_data;
      c->select_status = 0;
    }
  }
  if (!valid) {
    CpicTrc(1, "%s: wake-up message (op %d, hdl %d, slot %d) names no such conversation, dropped\n", fn, op, hdl,
            slot);
    return -1;
  }
  int rc = 0;
  switch (op) {
    case CPIC_SEL_ADD:
      rc = NiSelSet(cpic_selset, hdl, (unsigned char)mode, data);
      if (rc != 0) CpicTrc(1, "%s: NiSelSet failed (%s)\n", fn, NiErrStr(rc));
      break;
    case CPIC_SEL_CLEAR:
      rc = NiSelClear(cpic_selset, hdl, (unsigned char)mode);
      if (rc != 0) CpicTrc(1, "%s: NiSelClear failed (%s)\n", fn, NiErrStr(rc));
      break;
    case CPIC_SEL_DELETE:
      close_in_set(hdl, fn);
      break;
    default:
      CpicTrc(1, "%s: unknown mask (%d)\n", fn, op);
      break;
  }
  CpicTrc(3, "%s: reset Select Status on hdl %d\n", fn, hdl);
  return 0;
}

// Under the conversation lock, this compares each outstanding request with the set. A request that
// has already reached its goal is simply reset. One older than cpic_select_check_timeout is redone
// directly. Example: an add requested at 100 with a timeout of 10 is found not in the set at 111,
// so NiSelSet arms it with the stored user data.
int STICheckSelectMask(time_t now, int *rc) {
  static const char *const fn = "STICheckSelectMask";
  int out = 0;
  ConvLock lock;
  for (int i = 0; conv_proto != nullptr && i < cpic_max_conv; i++) {
    CONV_PROTO *c = &conv_proto[i];
    if (!c->in_use || c->select_status == 0) continue;
    int hdl = c->read_hdl;
    if (c->select_status == CPIC_SEL_DELETE) {
      // Its close is carried by the list of posted closes below.
      c->select_status = 0;
      continue;
    }
    // A clear is done when the handle has left the set, an add when it is in.
    bool member = cpic_selset != nullptr && hdl != -1 && NiSelIsMember(cpic_selset, hdl);
    if (member == (c->select_status == CPIC_SEL_ADD)) {
      c->select_status = 0;
      continue;
    }
    // A younger request may still have its message waiting in the queue, so it is left alone.
    if (now - c->select_request_time < cpic_select_check_timeout) continue;
    int nrc = 0;
    if (c->select_status == CPIC_SEL_ADD) {
      CpicTrc(1, "%s: UDP package drop on hdl %d, reg_hook %d\n", fn, hdl, c->reg_hook);
      nrc = NiSelSet(cpic_selset, hdl, NISEL_READ, c->user_data);
      if (nrc != 0) CpicTrc(1, "%s: NiSelSet failed (%s)\n", fn, NiErrStr(nrc));
    } else if (c->select_status == CPIC_SEL_CLEAR) {
      CpicTrc(1, "%s: UDP package drop on hdl %d, SelClear\n", fn, hdl);
      nrc = NiSelClear(cpic_selset, hdl, 255);
      if (nrc != 0) CpicTrc(1, "%s: NiSelClear failed (%s)\n", fn, NiErrStr(nrc));
    } else {
      // A status other than add, clear or delete is reported as 3 and reset.
      out = 3;
    }
    // When several redos fail, the last failure is the one reported.
    if (nrc != 0) out = nrc;
    c->select_status = 0;
  }
  for (size_t k = 0; k < pending_closes.size();) {
    PendingClose p = pending_closes[k];
    if (now - p.since < cpic_select_check_timeout) {
      k++;
      continue;
    }
    CpicTrc(1, "%s: UDP package drop on hdl %d, SelDelete\n", fn, p.hdl);
    // The entry is erased without advancing k, so the next entry moves into position k.
    pending_closes.erase(pending_closes.begin() + (long)k);
    if (int nrc = close_in_set(p.hdl, fn); nrc != 0) out = nrc;
  }
  // *rc is 0 when everything matched; the return value is always 0.
  if (rc != nullptr) *rc = out;
  return 0;
}
