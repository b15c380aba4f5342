// Control calls of the test GSS-API mechanism library (zpctm): scripted
// behaviour that a real mechanism and KDC cannot produce on demand. The
// settings are process-wide; zpctm_reset restores the defaults.
#pragma once

// Settings (zpctm_set):
//   "mechs"         bits of the mechanisms gss_indicate_mechs reports:
//                   1 Kerberos pre-RFC 1964, 2 Kerberos, 4 the crypto
//                   library's, 8 NTLM, 16 a mechanism no adapter knows
//                   (default 16 for the external adapter build, else 2)
//   "mech_id"       mechanism id the external adapter reports (default 90)
//   "wrap_overhead" its wrap overhead (default 64)
//   "adapter_fails" kuvzpc_init_adapter answers 1
//   "no_conf"       the external adapter offers integrity only
//   "rounds"        context tokens of the initiator per handshake (default 1)
//   "context_time"  seconds gss_context_time reports; 0 expired (default 3600)
//   "cred_time"     credential lifetime (default indefinite)
//   "ret_flags"     context flags returned (default mutual, replay, conf, integ)
//   "false_conf"    wrap and unwrap report no confidentiality
//   "one_step"      the initiator completes on its first token, the
//                   acceptor without a token of its own
//   "other_peer"    the acceptor authenticates "other@ZPCTEST"
//   "unwrap_grow"   unwrap returns more bytes than the token held
//   "export_pad"    bytes added to an exported context
//   "cr_major", "cr_minor", "cr_length"   the crypto library's version record
//                   (default 8, 5, 88; length 0: gss_get_version fails)
//   "fail_<function>"  major status that function returns (e.g.
//                   "fail_wrap"), with the minor status "fail_minor"
//   "display_fails" gss_display_status fails
//   "odd_nametype"  gss_display_name reports a name type no adapter knows
//                   (else that of the mechanism served)
// zpctm_count("<function>") tells how often a function was called.
#define ZPCTM_CONTROL "zpctm_set"
#define ZPCTM_RESET "zpctm_reset"
#define ZPCTM_COUNT "zpctm_count"

typedef void (*zpctm_set_f)(const char *key, long value);
typedef void (*zpctm_reset_f)(void);
typedef long (*zpctm_count_f)(const char *function);
