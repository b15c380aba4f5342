// Conversations of com.kuv.qum.jni.CpicConnection: the static operations
// behind its natives. Connects go to a named gateway or to the gateway of
// the application server a message server chooses for a logon group; data,
// close, cancel and the trace go straight to CPI-C. Failures are thrown as
// RfcCommunicationException with the text Java is to see.
#pragma once

#include <stddef.h>

#include <string>

#include "base/ni/nixx.h"

// Buffer sizes of the connect road (terminator included).
#define CPICCONN_HOST_LEN 1024
#define CPICCONN_SERV_LEN 40
#define CPICCONN_GROUP_LEN 256
#define CPICCONN_ZPC_NAME_LEN 257
#define CPICCONN_ID_LEN 8
// The largest piece handed to one CPI-C send.
#define CPICCONN_SEND_CHUNK 28000
// The largest receive CPI-C takes; a bigger buffer is offered this much.
#define CPICCONN_RECEIVE_MAX 32000
#define CPICCONN_TRACE_DIR_LEN 260

class CpicConnection {
public:
  // Once per process: threads, code pages, CPI-C attach, 8042 conversations.
  static void init();

  // Opens and allocates a conversation; id gets 8 bytes (9 with the NUL).
  // zpcData: the 776-byte Zpc settings, or null for a plain conversation.
  static int connectAsClient(const char *gatewayHost, const char *gatewayService, const char *lu, const char *tp,
                             unsigned char *zpcData, char *conversationId);
  // The message server's choice for group (a buffer of CPICCONN_GROUP_LEN;
  // an empty group becomes the first group the server lists): host
  // (CPICCONN_HOST_LEN) and port. With Zpc data whose partner name is empty,
  // the chosen server's Zpc name fills it; a name given is kept.
  static int getASfromMS(const char *msHost, const char *msService, char *host, char *group, unsigned short *port,
                         unsigned char *zpcData);
  static std::string getLGErrorMsg(int code);

  // Sends length bytes in chunks of at most 28000; the count.
  static int send(const char *conversationId, const char *data, int length);
  // status: data received, status received, received length. Returns 0,
  // 10001 or 18; *received (may be null) the bytes CPI-C put into buffer,
  // which status[2] no longer tells after a partner message.
  static int receive(const char *conversationId, char *buffer, int capacity, int *status, int timeout,
                     int *received = nullptr);
  // A normal end by the partner with status[2] bytes of data in buffer:
  // false when the data is no partner message (the receive returns 18);
  // else true and the text to raise, status[2] then the text's length when
  // there was a message.
  static bool partnerEnd(const char *buffer, int capacity, int *status, std::string *message);
  // An empty library of the Zpc settings from the environment's ZPC_LIB (at
  // most 256 characters of it).
  static void zpcLibraryFromEnvironment(unsigned char *zpcData);
  static int close(const char *conversationId);
  static int cancel(const char *conversationId);
  static int setTrace(int level, const char *file);
  static int getTraceLevel();

  // Facts about this process, filled on first use.
  static const char *getOwnProgramName();
  static const char *getOwnHostName();
  static const char *getOwnIPAddr();
  static const char *getOwnIPV6Addr();
  static const NI_NODEADDR *getOwnIPNodeAddr();
  static const char *getOwnUserName();

  // Zpc facts of a protected conversation and conversions between a Zpc
  // name and its ACL key; a null or empty library is taken from ZPC_LIB.
  // 0, or RfcInvalidParameterException with the CPI-C error text.
  static int getZpcPartnerName(const char *conversationId, char *name, int capacity);
  // *length: the key's capacity in, its length out.
  static int getZpcPartnerKey(const char *conversationId, unsigned char *key, int *length);
  static int zpcNameToKey(const char *library, const char *name, unsigned char *key, int *length);
  static int zpcKeyToName(const char *library, const unsigned char *key, int keyLength, char *name, int capacity);

  static int threadInit();
  static int threadCleanUp();
  static int cleanUp();

private:
  static void getOwnHostInfo();
};
