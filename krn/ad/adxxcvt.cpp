/*
 * Converts the 100 data bytes of an administration record between the internal form and the wire
 * form, with one pair of functions per opcode, and hands out the default opcode-to-pair table.
 * Most layouts are Field tables walked by ApplyToExt and ApplyToInt: text runs are copied byte for
 * byte, and 32- or 16-bit numbers move between host order and big-endian, possibly at different
 * offsets. Reset-buffered-table, EM administration and storage records have their own converters.
 * Storage favourites may be turned to EBCDIC when the per-thread ad_client_is_ex flag is set. Text
 * helpers for storage and favourite types and the echo handler complete the file; destination
 * bytes that no rule names are not written.
 */
#include "krn/ad/adxxcvt.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/dptrc/dptrc.h"
#include "base/ni/nixx.h"
#include "flat/kuvcoding.h"
#include "krn/rscp/rscpsc6.h"
#include "krn/rscp/rscpsce8.h"

namespace {

// The file name handed to DpTrcErrAt along with the line of an error trace.
constexpr char kModuleFile[] = "krn/ad/adxxcvt";

#define Trc AdTrc

// One field of a layout: copied (texts are byte copies with one-byte
// characters), or a number turned between host and network order.
enum Kind : unsigned char { kEnd, kCopy, kN32, kN16 };
// ext and in are byte offsets into the wire and internal data. width is used only by kCopy; a
// number's size follows from its kind (4 or 2 bytes).
struct Field {
  Kind kind;
  unsigned char ext, in, width;
};

// The same offset on both sides, so the field keeps its place: C(15, 13) copies bytes 15 to 27.
constexpr Field C(unsigned char at, unsigned char width) { return {kCopy, at, at, width}; }

// Walks the layout up to its kEnd entry. Numbers are read with memcpy, so no alignment is needed,
// and written big-endian: a host value 0x01020304 goes out as the bytes 01 02 03 04.
void ApplyToExt(const Field *f, const unsigned char *in, unsigned char *ext) {
  for (; f->kind != kEnd; ++f) {
    if (f->kind == kCopy) {
      memcpy(ext + f->ext, in + f->in, f->width);
    } else if (f->kind == kN32) {
      uint32_t v;
      memcpy(&v, in + f->in, 4);
      KuvPutBe32(ext + f->ext, v);
    } else {
      uint16_t v;
      memcpy(&v, in + f->in, 2);
      KuvPutBe16(ext + f->ext, v);
    }
  }
}

// The mirror of ApplyToExt: big-endian wire numbers are stored in host order at the internal
// offsets, and copies go the other way.
void ApplyToInt(const Field *f, const unsigned char *ext, unsigned char *in) {
  for (; f->kind != kEnd; ++f) {
    if (f->kind == kCopy) {
      memcpy(in + f->in, ext + f->ext, f->width);
    } else if (f->kind == kN32) {
      const uint32_t v = KuvGetBe32(ext + f->ext);
      memcpy(in + f->in, &v, 4);
    } else {
      const uint16_t v = KuvGetBe16(ext + f->ext);
      memcpy(in + f->in, &v, 2);
    }
  }
}

// Ends every layout; both loops stop only on it, which is why the macro appends it after the
// fields.
constexpr Field E{kEnd, 0, 0, 0};

// Defines the table kName and the pair NameToExt/NameToInt that the PAIR entries of kPairs refer
// to.
#define AD_LAYOUT_PAIR(Name, ...)                                                                                   \
  const Field k##Name[] = {__VA_ARGS__, E};                                                                         \
  void Name##ToExt(const unsigned char *in, unsigned char *ext) { ApplyToExt(k##Name, in, ext); }                   \
  void Name##ToInt(const unsigned char *ext, unsigned char *in) { ApplyToInt(k##Name, ext, in); }

// General copies eight fields covering bytes 0 to 33; bytes 34 to 99 of the destination are not
// written. SessionRequest below moves fields: internal byte 0 to wire 0, the host number at
// internal 4 to big-endian wire 1..4, and 40 bytes from internal 8 to wire 5.
AD_LAYOUT_PAIR(AdCvtRecGeneral, C(0, 3), C(3, 3), C(6, 3), C(9, 3), C(12, 3), C(15, 13), C(28, 3), C(31, 3))
AD_LAYOUT_PAIR(AdCvtRecProfile, C(0, 100))
AD_LAYOUT_PAIR(AdCvtRecWpStat, C(0, 3), C(3, 4), C(7, 11), C(18, 5), C(23, 3), C(26, 3), C(29, 5), C(34, 5),
               C(39, 11), C(50, 8), C(58, 3), C(61, 12), C(73, 3), C(76, 10))
AD_LAYOUT_PAIR(AdCvtRecQueue, C(0, 4), C(4, 11), C(15, 11), C(26, 11), C(37, 11), C(48, 11))
AD_LAYOUT_PAIR(AdCvtRecStartStop, C(0, 3), C(3, 20), C(23, 2), C(25, 64))
AD_LAYOUT_PAIR(AdCvtRecWpConf, C(0, 3), C(3, 3), C(6, 3), C(9, 3), C(12, 3), C(15, 3))
AD_LAYOUT_PAIR(AdCvtRecUsrLst, C(0, 3), C(3, 12), C(15, 12), C(27, 4), C(31, 8), C(39, 11), C(50, 3), C(53, 3),
               C(56, 11), C(67, 1))
AD_LAYOUT_PAIR(AdCvtRecWpKill, C(0, 11), C(11, 1), C(12, 3), C(15, 12))
AD_LAYOUT_PAIR(AdCvtRecTimeinfo, C(0, 11), C(11, 14), C(25, 6), C(31, 11))
AD_LAYOUT_PAIR(AdCvtRecTmReconnect, C(0, 11), C(11, 5), C(16, 11), C(27, 5))
AD_LAYOUT_PAIR(AdCvtRecDbReconnect, C(0, 32), C(32, 5))
AD_LAYOUT_PAIR(AdCvtRecWpConf2, C(0, 3), C(3, 3), C(6, 3), C(9, 3), C(12, 3), C(15, 3), C(18, 3))
AD_LAYOUT_PAIR(AdCvtRecGeneral2, C(0, 3), C(3, 3), C(6, 3), C(9, 3), C(12, 3), C(15, 13), C(28, 3), C(31, 3),
               C(34, 3), C(37, 3), C(40, 3))
AD_LAYOUT_PAIR(AdCvtRecSetListParam, C(0, 11), C(11, 11))
AD_LAYOUT_PAIR(AdCvtRecCountWps, C(0, 88))
AD_LAYOUT_PAIR(AdCvtRecQueue2, C(0, 98))
AD_LAYOUT_PAIR(AdCvtRecShutdownState, C(0, 8))
AD_LAYOUT_PAIR(AdCvtRecShutdownInfo, C(0, 100))
AD_LAYOUT_PAIR(AdCvtRecShutdownError, C(0, 100))
AD_LAYOUT_PAIR(AdCvtRecTbxDisplace, C(0, 3), C(3, 3))
AD_LAYOUT_PAIR(AdCvtRecArfcNoreq, C(0, 11), C(11, 11), C(22, 11), C(33, 11), C(44, 3), C(47, 11), C(58, 4),
               C(62, 20), C(82, 16))
AD_LAYOUT_PAIR(AdCvtRecDelUser, C(0, 50), C(50, 10), C(60, 11))
AD_LAYOUT_PAIR(AdCvtRecShrParam, C(0, 96), C(96, 2))
AD_LAYOUT_PAIR(AdCvtRecResetUsr02, C(0, 3), C(3, 12))
AD_LAYOUT_PAIR(AdCvtRecSelfident, C(0, 100))
AD_LAYOUT_PAIR(AdCvtRecDpTraceChange, C(0, 11), C(11, 4))
AD_LAYOUT_PAIR(AdCvtRecDpDumpNiHdl, C(0, 11), C(11, 1))
AD_LAYOUT_PAIR(AdCvtRecDpCallDelayed, Field{kN32, 0, 0, 4})
AD_LAYOUT_PAIR(AdCvtRecSecSessionUpdate, C(0, 3), C(3, 32), C(35, 32))
AD_LAYOUT_PAIR(AdCvtRecSecSessionTerminate, C(0, 3), C(3, 32), C(35, 16), C(51, 1))
AD_LAYOUT_PAIR(AdCvtRecLoadInfo, C(0, 85))
AD_LAYOUT_PAIR(AdCvtRecTest, C(0, 5))
AD_LAYOUT_PAIR(AdCvtRecHandleAcl, C(0, 8))
AD_LAYOUT_PAIR(AdCvtRecOAuthBuffReset, C(0, 3), C(3, 36))
AD_LAYOUT_PAIR(AdCvtRecSessionRequest, C(0, 1), Field{kN32, 1, 4, 4}, Field{kCopy, 5, 8, 40})
AD_LAYOUT_PAIR(AdCvtRecSoftCancel, C(0, 11), C(11, 11), C(22, 11))
AD_LAYOUT_PAIR(AdCvtKernelUpdateInfo, C(0, 8))
AD_LAYOUT_PAIR(AdCvtRecCheckService, C(0, 92))

// The reserved bytes 1 to 3 go out as zero bytes and come in unchanged.
void AdCvtResetBufferedTableToExt(const unsigned char *in, unsigned char *ext) {
  // Bytes 4 to 33 are copied; bytes 34 to 99 of the wire record are not written.
  ext[0] = in[0];
  memset(ext + 1, 0, 3);
  memcpy(ext + 4, in + 4, 30);
}
void AdCvtResetBufferedTableToInt(const unsigned char *ext, unsigned char *in) {
  // The reserved bytes are taken as received, whatever the sender put there.
  memcpy(in, ext, 4);
  memcpy(in + 4, ext + 4, 30);
}

// Size of the text area, bytes 10 to 99 of the record.
constexpr int kBufTabText = 90;

// Layout: four copied bytes, three 16-bit numbers at 4, 6 and 8, the third being the text length,
// then the text at 10.
void AdCvtResetBufferedTableParamToExt(const unsigned char *in, unsigned char *ext) {
  static const unsigned char blanks[AD_DATA_LEN] = {
#define B8 ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '
      B8, B8, B8, B8, B8, B8, B8, B8, B8, B8, B8, B8, ' ', ' ', ' ', ' '
#undef B8
  };
  // An internal record of 100 blanks leaves the wire record entirely unwritten.
  if (memcmp(in, blanks, AD_DATA_LEN) == 0)
    return;
  memcpy(ext, in, 4);
  uint16_t v[3];
  memcpy(v, in + 4, sizeof v);
  // A length of 12 copies text bytes 10 to 21; 95 exceeds 90 and zeroes bytes 10 to 99 instead.
  for (int i = 0; i < 3; ++i)
    KuvPutBe16(ext + 4 + 2 * i, v[i]);
  // A length beyond the text area leaves it cleared.
  if (v[2] > kBufTabText)
    memset(ext + 10, 0, kBufTabText);
  else
    memcpy(ext + 10, in + 10, v[2]);
}

// A received length over 90 is stored as 90 and 90 text bytes are copied: a wire length of 95
// becomes 90 internally.
void AdCvtResetBufferedTableParamToInt(const unsigned char *ext, unsigned char *in) {
  memcpy(in, ext, 4);
  uint16_t v[3];
  for (int i = 0; i < 3; ++i)
    v[i] = KuvGetBe16(ext + 4 + 2 * i);
  if (v[2] > kBufTabText)
    v[2] = kBufTabText;
  memcpy(in + 4, v, sizeof v);
  memcpy(in + 10, ext + 10, v[2]);
}

// ---- EM administration records --------------------------------------------------------------

// A counted text field through the code page layer; traced when it fails.
void EmField(bool to_ext, const unsigned char *from, unsigned char *to, int width, const char *name) {
  // Converts width units of from into to, in the direction given by to_ext; a nonzero return only
  // causes a trace, and the record conversion goes on.
  int out = 0;
  const int rc = to_ext ? UcnToUtf8nFastOverlap_2(reinterpret_cast<char *>(to), width, &out,
                                                  reinterpret_cast<const KUV_UC *>(from), width)
                        : Utf8nToUcnFastOverlap_2(reinterpret_cast<KUV_UC *>(to), width, &out,
                                                  reinterpret_cast<const char *>(from), width);
  if (rc != 0)
    Trc(1, "%s: conversion of %s failed (%d)\n", to_ext ? "EmAdmCvtToExt" : "EmAdmCvtToInt", name, rc);
}

void AdCvtRecEmAdmToExt(const unsigned char *in, unsigned char *ext) {
  // The sub-opcode is the 3-character decimal text at the start of the data; "  2" gives 2. Any
  // value other than 1, 2 or 3, including -1 for a field without a number, leaves the wire record
  // unwritten.
  const int op = AdStrToNum(reinterpret_cast<const char *>(in), 3);
  if (op != 1 && op != 2 && op != 3) {
    Trc(2, "%s: Unknown EM-ADM opcode %d\n", "EmAdmCvtToExt", op);
    return;
  }
  AdNumToUtf8(op, reinterpret_cast<char *>(ext), 3);
  // Sub-opcode 1 keeps its layout: bytes 3 to 58 are copied unchanged.
  if (op == 1) {
    memcpy(ext + 3, in + 3, 56);
    return;
  }
  // Sub-opcodes 2 and 3: internal bytes 56 to 59 are not sent, so the internal bytes 60 to 95 land
  // at wire 56 to 91.
  memcpy(ext + 3, in + 3, 4);
  // Non-printable key bytes go out as the digit 0 (the caller's record is
  // left as it is).
  unsigned char key[16];
  memcpy(key, in + 7, 16);
  for (unsigned char &c : key)
    if (c < 0x20 || c > 0x7e)
      c = '0';
  EmField(true, key, ext + 7, 16, "Key");
  EmField(true, in + 23, ext + 23, 16, "Info");
  memcpy(ext + 39, in + 39, 11);
  EmField(true, in + 50, ext + 50, 6, "PrivTime");
  memcpy(ext + 56, in + 60, 36);
}

void AdCvtRecEmAdmToInt(const unsigned char *ext, unsigned char *in) {
  // The sub-opcode arrives as UTF-8 text, read through AdUtf8ToNum.
  const int op = AdUtf8ToNum(reinterpret_cast<const char *>(ext), 3);
  if (op != 1 && op != 2 && op != 3) {
    Trc(2, "%s: Unknown EM-ADM opcode %d\n", "EmAdmCvtToInt", op);
    return;
  }
  // A nonzero result from AdNumToStr means the number did not fit the 3-byte field; the conversion
  // then stops after an error trace.
  if (AdNumToStr(op, reinterpret_cast<char *>(in), 3) != 0) {
    DpTrcErrAt(tf, kModuleFile, __LINE__, "%s: OpCode USAGE conversation failed (%d)\n", "EmAdmCvtToInt", op);
    return;
  }
  if (op == 1) {
    memcpy(in + 3, ext + 3, 56);
    return;
  }
  // Copies bytes 3 to 22; the key part, 7 to 22, is written again by the conversion that follows.
  memcpy(in + 3, ext + 3, 20);
  EmField(false, ext + 7, in + 7, 16, "Key");
  EmField(false, ext + 23, in + 23, 16, "Info");
  memcpy(in + 39, ext + 39, 11);
  EmField(false, ext + 50, in + 50, 6, "PrivTime");
  // Fills the four internal bytes that the wire form leaves out with blanks, so wire 56 to 91
  // return to internal 60 to 95.
  memset(in + 56, ' ', 4);
  memcpy(in + 60, ext + 56, 36);
}

// ---- typed storage records ---------------------------------------------------------------------

void TraceFavourite(const unsigned char *d, int version) {
  // Decoding is done only for the trace, so nothing happens below trace level 2.
  if (ct_level < 2)
    return;
  NI_NODEADDR a;
  // Versions 1 and 2 carry an IPv4 address at 34, turned into a node address; versions 3 and 4
  // carry 16 address bytes at 48.
  if (version <= 2) {
    uint32_t v4;
    memcpy(&v4, d + 34, 4);
    a = NiTransIPv4ToNode(v4);
  } else {
    memcpy(a.addr, d + 48, 16);
  }
  char addr[46];
  NiAddrToStr2(&a, addr, sizeof addr, 1);
  Trc(2, "LGFAV NAME=%.*s, VERS=%d, ADDR=%s, SRV=%d, REL=%.*s\n", 20, reinterpret_cast<const char *>(d + 4), version,
      addr, KuvGetBe16(d + 42), 4, reinterpret_cast<const char *>(d + 44));
  if (version == 2 || version == 4) {
    // ID, type and the two reread times start at 48 in version 2 and at 36 in version 4; the times
    // are signed big-endian 16-bit values.
    const int at = version == 2 ? 48 : 36;
    char type[64];
    const int16_t trr = static_cast<int16_t>(KuvGetBe16(d + at + 2));
    const int16_t lrr = static_cast<int16_t>(KuvGetBe16(d + at + 4));
    Trc(2, "LGFAV NAME=%.*s, ID=%d, TYPE=%d (%s), TIME_REREAD=%d, LOGON_REREAD=%d\n", 20,
        reinterpret_cast<const char *>(d + 4), d[at], d[at + 1], AdGetFavType(d[at + 1], type), trr, lrr);
  }
}

// The favourite record in a short-text value; its numbers stay in network
// order in both forms.
void Favourite(const unsigned char *from, unsigned char *to, bool to_ext, const char *func) {
  // The version byte is copied before the check, so an unknown version still reaches the
  // destination while the rest of the favourite is not written.
  const int version = from[33];
  to[33] = from[33];
  if (version < 1 || version > 4) {
    Trc(2, "%s: unknown version %d\n", func, version);
    return;
  }
  memcpy(to + 34, from + 34, 10);
  memcpy(to + 48, from + 48, 16);
  memcpy(to + 4, from + 4, 20);
  memcpy(to + 24, from + 24, AD_FAV_EYECATCHER_LEN);
  memcpy(to + 44, from + 44, 4);
  TraceFavourite(to, version);
  // Only toward the wire and only while the executor flags an EBCDIC partner; name, eyecatcher and
  // release are converted after the trace, so the trace shows the text before conversion.
  if (to_ext && ad_client_is_ex) {
    A7nToE8nInPlace(reinterpret_cast<char *>(to + 4), 20);
    A7nToE8nInPlace(reinterpret_cast<char *>(to + 24), AD_FAV_EYECATCHER_LEN);
    A7nToE8nInPlace(reinterpret_cast<char *>(to + 44), 4);
  }
}

void RzlStrg(const unsigned char *from, unsigned char *to, bool to_ext) {
  const char *func = to_ext ? "AdCvtRecRzlStrgToExt" : "AdCvtRecRzlStrgToInt";
  // The 24-byte header, with the type in byte 0 and the 20-byte name at 4, is copied first; the
  // type then decides how the 76 value bytes from offset 24 are handled.
  memcpy(to, from, 24);
  const int type = from[0];
  Trc(3, "%s %s TY %d, NL %d, VO %d, VL %d, NA %.*s\n", func, AdStrgText(type), from[0], from[1], from[2], from[3], 20,
      reinterpret_cast<const char *>(from + 4));
  const unsigned char *v = from + 24;
  switch (type) {
  case 10:
  case 90:
    memcpy(to + 24, v, 76);
    Trc(3, "%s %s\n", func, AdStrgText(type));
    break;
  case 11:
  case 21:
  case 31:
  case 41:
  case 51:
    memcpy(to + 24, v, 76);
    if (ct_level >= 3) {
      int n[10];
      for (int i = 0; i < 10; ++i)
        n[i] = static_cast<int>(KuvGetBe32(v + 4 * i));
      Trc(3, "%s %s VAL %d %d %d %d %d %d %d %d %d %d\n", func, AdStrgText(type), n[0], n[1], n[2], n[3], n[4], n[5],
          n[6], n[7], n[8], n[9]);
    }
    break;
  case 15:
  case 16:
  case 17:
  case 20:
    memcpy(to + 24, v, 76);
    if (ct_level >= 3)
      Trc(3, "%s %s VAL %d %d %d %d\n", func, AdStrgText(type), static_cast<int>(KuvGetBe32(v)),
          static_cast<int>(KuvGetBe32(v + 4)), static_cast<int>(KuvGetBe32(v + 8)),
          static_cast<int>(KuvGetBe32(v + 12)));
    break;
  case 12:
  case 13:
  case 22:
  case 23:
  case 32:
  case 33:
  case 42:
  case 43:
  case 52:
  case 53:
    // A value of these types counts as a favourite only when it begins with the eyecatcher;
    // otherwise it is copied like any other value.
    if (memcmp(v, AD_FAV_EYECATCHER, AD_FAV_EYECATCHER_LEN) == 0) {
      Favourite(from, to, to_ext, func);
    } else {
      memcpy(to + 24, v, 76);
      Trc(3, "%s VAL %.*s\n", func, 76, reinterpret_cast<const char *>(v));
    }
    break;
  default:
    memcpy(to + 24, v, 76);
    Trc(3, "%s unknown STRG type %d\n", func, type);
    break;
  }
}

void AdCvtRecRzlStrgToExt(const unsigned char *in, unsigned char *ext) { RzlStrg(in, ext, true); }
void AdCvtRecRzlStrgToInt(const unsigned char *ext, unsigned char *in) { RzlStrg(ext, in, false); }

#define PAIR(op, Name) {op, Name##ToExt, Name##ToInt}
#define NONE(op) {op, AdCvtNoneToExt, AdCvtNoneToInt}

// Opcodes in ascending order, ended by a null entry; each entry is opcode, to-wire function,
// to-internal function. Opcodes 25 and 26 share one pair, as do 46 and 67, and 1 and 79; opcodes
// not listed, such as 10 or 20, have no entry here.
const AD_CVT_PAIR kPairs[] = {
    PAIR(0, AdCvtRecGeneral),
    PAIR(1, AdCvtRecProfile),
    PAIR(2, AdCvtRecWpStat),
    PAIR(3, AdCvtRecQueue),
    PAIR(4, AdCvtRecStartStop),
    PAIR(5, AdCvtRecWpConf),
    PAIR(6, AdCvtRecUsrLst),
    PAIR(7, AdCvtRecWpKill),
    PAIR(8, AdCvtRecTimeinfo),
    PAIR(9, AdCvtRecTmReconnect),
    PAIR(13, AdCvtRecDbReconnect),
    NONE(14),
    NONE(15),
    PAIR(16, AdCvtRecWpConf2),
    PAIR(17, AdCvtRecGeneral2),
    PAIR(18, AdCvtRecSetListParam),
    NONE(19),
    PAIR(21, AdCvtRecRzlStrg),
    PAIR(22, AdCvtRecCountWps),
    PAIR(23, AdCvtRecQueue2),
    PAIR(25, AdCvtRecEmAdm),
    PAIR(26, AdCvtRecEmAdm),
    PAIR(27, AdCvtRecShutdownState),
    PAIR(28, AdCvtRecShutdownInfo),
    PAIR(29, AdCvtRecShutdownError),
    PAIR(31, AdCvtRecTbxDisplace),
    NONE(32),
    NONE(33),
    NONE(40),
    PAIR(41, AdCvtRecArfcNoreq),
    NONE(42),
    PAIR(43, AdCvtRecDelUser),
    NONE(44),
    NONE(45),
    PAIR(46, AdCvtRecShrParam),
    NONE(47),
    PAIR(48, AdCvtRecResetUsr02),
    NONE(49),
    NONE(50),
    NONE(51),
    NONE(52),
    NONE(53),
    PAIR(60, AdCvtRecSelfident),
    PAIR(61, AdCvtRecDpTraceChange),
    PAIR(62, AdCvtRecDpDumpNiHdl),
    PAIR(63, AdCvtRecDpCallDelayed),
    NONE(64),
    NONE(65),
    NONE(66),
    PAIR(67, AdCvtRecShrParam),
    PAIR(68, AdCvtRecSecSessionUpdate),
    PAIR(69, AdCvtRecSecSessionTerminate),
    NONE(71),
    PAIR(72, AdCvtRecLoadInfo),
    PAIR(73, AdCvtRecTest),
    PAIR(74, AdCvtRecHandleAcl),
    NONE(75),
    PAIR(76, AdCvtRecOAuthBuffReset),
    PAIR(77, AdCvtResetBufferedTable),
    PAIR(78, AdCvtRecSessionRequest),
    PAIR(79, AdCvtRecProfile),
    PAIR(82, AdCvtRecSoftCancel),
    NONE(83),
    PAIR(84, AdCvtKernelUpdateInfo),
    NONE(85),
    NONE(86),
    PAIR(87, AdCvtRecCheckService),
    NONE(88),
    NONE(89),
    NONE(90),
    PAIR(91, AdCvtResetBufferedTableParam),
    NONE(92),
    {0, nullptr, nullptr},
};
// Counts the terminator too, so adding or removing a pair means changing this number.
static_assert(sizeof kPairs / sizeof kPairs[0] == 73, "72 registered pairs");

// Holds the text AdStrgText makes for an unnamed type; the pointer it returns is valid in the same
// thread until its next such call.
thread_local char strg_number[32];

} // namespace

// Gives the table itself, not a copy; it stays valid for the life of the program.
const AD_CVT_PAIR *AdDefaultCvtPairs(void) { return kPairs; }

// A straight copy of all 100 data bytes, for opcodes whose data has the same form on both sides.
void AdCvtNoneToExt(const unsigned char *internal, unsigned char *external) {
  memcpy(external, internal, AD_DATA_LEN);
}
void AdCvtNoneToInt(const unsigned char *external, unsigned char *internal) {
  memcpy(internal, external, AD_DATA_LEN);
}

// Named types give fixed texts; any other, such as 99, gives "99" in the per-thread buffer.
const char *AdStrgText(int type) {
  switch (type) {
  case 10: return "TYPE_READALL";
  case 11: return "TYPE_READALL_I";
  case 12: return "TYPE_READALL_C";
  case 13: return "TYPE_READALL_LC";
  case 15: return "TYPE_READALL_OFFSET_I";
  case 16: return "TYPE_READALL_OFFSET_C";
  case 17: return "TYPE_READALL_OFFSET_LC";
  case 20: return "TYPE_READALL_OFFSET";
  case 21: return "TYPE_READ_I";
  case 22: return "TYPE_READ_C";
  case 23: return "TYPE_READ_LC";
  case 31: return "TYPE_WRITE_I";
  case 32: return "TYPE_WRITE_C";
  case 33: return "TYPE_WRITE_LC";
  case 41: return "TYPE_DEL_I";
  case 42: return "TYPE_DEL_C";
  case 43: return "TYPE_DEL_LC";
  case 51: return "TYPE_CREATE_I";
  case 52: return "TYPE_CREATE_C";
  case 53: return "TYPE_CREATE_LC";
  case 90: return "TYPE_DUMP";
  default:
    snprintf(strg_number, sizeof strg_number, "%d", type);
    return strg_number;
  }
}

// buffer must hold 64 bytes. 0 to 100 is BEST, 101 to 200 RANDOM, 202 WEIGHTED_ROUND_ROBIN, 201
// and 203 to 255 ROUND_ROBIN, and anything else its number: 150 gives "RANDOM", 300 gives "300". A
// null buffer gives an empty text.
const char *AdGetFavType(int type, char *buffer) {
  if (buffer == nullptr)
    return "";
  const char *name = nullptr;
  if (type >= 0 && type <= 100)
    name = "BEST";
  else if (type >= 101 && type <= 200)
    name = "RANDOM";
  else if (type == 202)
    name = "WEIGHTED_ROUND_ROBIN";
  else if (type == 201 || (type >= 203 && type <= 255))
    name = "ROUND_ROBIN";
  if (name != nullptr)
    snprintf(buffer, 64, "%s", name);
  else
    snprintf(buffer, 64, "%d", type);
  return buffer;
}

// Answers with exactly one reply record whose data is the request's 100 bytes; returns 0 in every
// case, and null arguments are skipped.
int AdEcho(const unsigned char *request, unsigned char *reply, unsigned char *status) {
  if (status != nullptr)
    *status = AD_STAT_LAST;
  if (reply != nullptr && request != nullptr)
    memcpy(reply, request, AD_DATA_LEN);
  return 0;
}

// Takes no level and forwards to AdEcho, so its answer is the same.
int AdEchoSec(const unsigned char *request, unsigned char *reply, unsigned char *status) {
  return AdEcho(request, reply, status);
}
