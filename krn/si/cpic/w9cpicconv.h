// Starting a conversation: initialisation (slot, parameters, side
// information, gateway connect, INIT request) and the attribute calls and
// allocation that follow it.
#pragma once

#include <stdint.h>

#include "krn/si/cpic/w9cpic.h"

// Offsets in the 776-byte Zpc settings record.
#define CPIC_ZPC_MARKER 0
#define CPIC_ZPC_PARTNERNAME 2
#define CPIC_ZPC_MYNAME 259
#define CPIC_ZPC_LIB 516
#define CPIC_ZPC_MODE 773
#define CPIC_ZPC_QOP 774
#define CPIC_ZPC_ROLE 775
#define CPIC_ZPC_NAME_LEN 256

#define CPIC_LU_LEN 128
#define CPIC_ROUTE_WORK_LEN 129

KUV_BEGIN_C

// Gives a new conversation the gateway's id; when that id is in use in the
// table already, the gateway keeps it and the conversation gets a fresh
// local one.
void STITakeGwConvId(CONV_PROTO *conv, const char *gw_id, const char *fn);

// Initialisation of a conversation; a blank protocol letter, a null or empty
// text and trace level -1 leave a parameter to the side information.
KUV_API int STINIT(char *conv_id, const char *dest, int *rc);
KUV_API int KUV_STINIT2(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                        const char *gw_serv, char protocol, int trace_level, int *rc);
KUV_API int KUV_STINIT3(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                        const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc, int *rc);
KUV_API int KUV_STINIT4(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                        const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc,
                        CPIC_INIT_OPT *options, int *rc);
KUV_API int KUV_STINIT5(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                        const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc,
                        CPIC_INIT_OPT *options, void *user_data, int *rc);
KUV_API int KUV_STINIT6(char *conv_id, const char *dest, const char *lu, const char *tp, const char *gw_host,
                        const char *gw_serv, char protocol, int trace_level, const unsigned char *zpc,
                        CPIC_INIT_OPT *options, void *user_data, const DISTRIBUTED_TRACING_1 *dt, int *rc);

// A route string given as partner LU (protocol I): "/H/host/S/service"
// names gateway host and service, ".../H/host" the host behind the route
// (the service then comes from the TP name). On success 0 and the four
// texts replaced (capacities: lu and tp CPIC_ROUTE_WORK_LEN, host
// CPIC_GW_HOST_LEN + 1, service CPIC_GW_SERV_LEN + 1); else -1 and all kept.
int STIRouteInLu(const char *fn, char *lu, char *tp, char *gw_host, char *gw_serv);

// Attributes and allocation of an initialised conversation.
KUV_API int STALLC(const char *conv_id, int *rc);
KUV_API int STSTPN(const char *conv_id, const char *tp_name, const uint32_t *length, int *rc);
KUV_API int STSPLN(const char *conv_id, const char *lu_name, const uint32_t *length, int *rc);
KUV_API int STSCSP(const char *conv_id, const char *password, const uint32_t *length, int *rc);
KUV_API int STSCSU(const char *conv_id, const char *user, const uint32_t *length, int *rc);
KUV_API int STSCST(const char *conv_id, const int32_t *type, int *rc);
KUV_API int STETPN(const char *conv_id, char *tp_name, int32_t *length, int *rc);
KUV_API int STSYNC(const char *conv_id, int *rc);
KUV_API int STSRT(const char *conv_id, const int32_t *type, int *rc);
KUV_API int STSCT(const char *conv_id, const int32_t *type, int *rc);

KUV_END_C
