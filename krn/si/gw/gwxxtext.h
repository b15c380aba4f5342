// Gateway protocol vocabulary: names of request types, connection types,
// protocols, states, return codes and monitor commands, and the names of the
// bits of the header's info bytes and of the connect answer's accept bytes.
//
// A number without a name is written with "%d" into a 32-byte buffer of the
// function and of the calling thread, valid until that thread's next call
// of the same function.
#pragma once

#include "flat/kuvdefs.h"

// Longest results of the bit-set printers, terminator excluded.
#define GW_INFO_TEXT_LEN 150
#define GW_INFO2_TEXT_LEN 110
#define GW_INFO3_TEXT_LEN 135
#define GW_INFO4_TEXT_LEN 50
#define GW_VECTOR_TEXT_LEN 92
#define GW_ACCEPT_INFO_TEXT_LEN 74
#define GW_ACCEPT_INFO2_TEXT_LEN 37

typedef enum W9_CONV_STATE {
  W9_RESET = 0,
  W9_INIT,
  W9_WAIT_FOR_ACCEPT,
  W9_SEND,
  W9_RECEIVE,
  W9_RECEIVE_WAIT_FOR_DATA,
  W9_WAIT_FOR_SYNC,
  W9_DO_ACCEPT,
  W9_SEND_DO_ACCEPT,
  W9_RECEIVE_DO_ACCEPT,
  W9_WAIT_FOR_CANCEL,
  W9_WAIT_FOR_ERROR,
  W9_ERROR_DURING_ACCEPT,
} W9_CONV_STATE;

typedef enum GW_REG_STATE {
  GW_REG_NOT_USED = 0,
  GW_REG_INIT,
  GW_REG_WAITING,
  GW_REG_RUNNING,
  GW_REG_SECU_ERROR,
  GW_REG_NOREG_ERROR,
  GW_REG_NORULE_ERROR,
} GW_REG_STATE;

KUV_BEGIN_C

const char *GwFuncName(unsigned char code);
const char *GwGetConnStr(unsigned char code);
// The protocol code (1 to 7) or its letter ('I', 'E', 'C', 'F', 'R').
const char *GwConnProt(unsigned char code);
const char *GwRequestStr(unsigned char code);
const char *GwGetClientInfo(unsigned char code);
const char *GwStateName(int state);
const char *GwRegStateName(int state);
const char *GwConnState(int state);
const char *GwGwState(unsigned char state);
const char *GwSysState(int state);
const char *GwWpState(int state);
const char *GwGetAdmState(int state);
const char *GwGetConnType(unsigned char type);
const char *GwGetNetStat(int state);
const char *GwGetCmdStr(unsigned char command);
const char *GwGetAppcRc(int code);
const char *GwGetKuvRc(int code);
const char *GwCpicDataReceived(int value);
const char *GwCpicStatusReceived(int value);
const char *GwCpicRqtsReceived(int value);

// Names of the set bits, lowest first, into the caller's buffer (room for
// the longest result above and the NUL); "" for a null buffer.
const char *GwGetInfo(unsigned char bits, char *buffer);
const char *GwGetInfo2(unsigned char bits, char *buffer);
const char *GwGetInfo3(unsigned char bits, char *buffer);
const char *GwGetInfo4(unsigned char bits, char *buffer);
const char *GwGetVector(unsigned char bits, char *buffer);
const char *GwGetAcceptInfo(unsigned char bits, char *buffer);
const char *GwGetAcceptInfo2(unsigned char bits, char *buffer);

// Remote start method's name, or its "%d", into the caller's buffer (32
// bytes suffice); "" for a null buffer.
const char *GwPrintRemStart(int method, char *buffer);

KUV_END_C
