// A test GSS-API mechanism, built several ways from this one source:
//   ZPCTM_PREFIX   the prefix of the GSS-API names: gss_ or kuvgss_
//   ZPCTM_ADAPTER  exports kuvzpc_init_adapter (an external adapter library)
//   ZPCTM_V1       version-1 protection calls (seal, unseal, sign, verify)
//                  in place of wrap, unwrap, get_mic and verify_mic
//   ZPCTM_NO_EXPORT  without export and import of contexts
// and with the crypto library's entry points as the header of the version
// query says.
// Its tokens and protection are plain and deterministic: it proves nothing
// about security, only how the adapter drives a mechanism.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "krn/zpc/zpcgss.h"
#include "tests/krn/zpc/zpctm.h"

#define TM_CAT2(a, b) a##b
#define TM_CAT(a, b) TM_CAT2(a, b)
#define TM(name) TM_CAT(ZPCTM_PREFIX, name)
#define TM_API extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mu;
std::map<std::string, long> settings;
std::map<std::string, long> counts;

long defaults(const std::string &key) {
#ifdef ZPCTM_ADAPTER
  if (key == "mechs") return 16;
#else
  if (key == "mechs") return 2;
#endif
  if (key == "mech_id") return 90;
  if (key == "wrap_overhead") return 64;
  if (key == "rounds") return 1;
  if (key == "context_time") return 3600;
  if (key == "cred_time") return static_cast<long>(GSS_C_INDEFINITE);
  if (key == "ret_flags") return GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
  if (key == "cr_major") return 8;
  if (key == "cr_minor") return 5;
  if (key == "cr_length") return 88;
  return 0;
}

long get(const std::string &key) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = settings.find(key);
  return it != settings.end() ? it->second : defaults(key);
}

// Counts the call; a scripted failure of the function is its result.
OM_uint32 enter(const char *function, OM_uint32 *minor) {
  std::string key = function;
  {
    std::lock_guard<std::mutex> lock(mu);
    ++counts[key];
  }
  if (minor != nullptr) *minor = 0;
  long fail = get("fail_" + key);
  if (fail != 0 && minor != nullptr) *minor = static_cast<OM_uint32>(get("fail_minor"));
  return static_cast<OM_uint32>(fail);
}

gss_OID_desc oid_of(const char *bytes, size_t length) { return {static_cast<OM_uint32>(length), const_cast<char *>(bytes)}; }
#define TM_OID(b) oid_of(b, sizeof b - 1)

const gss_OID_desc kMechs[5] = {TM_OID(ZPC_OID_KRB5_OLD), TM_OID(ZPC_OID_KRB5), TM_OID(ZPC_OID_VELMOR),
                                TM_OID(ZPC_OID_NTLM), TM_OID("\x2b\x06\x01\x04\x01\x81\x01\x01")};
gss_OID_desc kNameType = TM_OID(ZPC_OID_KRB5_PRINCIPAL);

// The first mechanism of the set: what exported names carry.
gss_OID_desc own_mech() {
  long mask = get("mechs");
  for (int i = 0; i < 5; ++i)
    if (mask & (1L << i)) return kMechs[i];
  return kMechs[1];
}

void set_buffer(gss_buffer_t out, const std::string &bytes) {
  if (out == nullptr) return;
  out->length = bytes.size();
  out->value = malloc(bytes.size() + 1);
  memcpy(out->value, bytes.data(), bytes.size());
  static_cast<char *>(out->value)[bytes.size()] = '\0';
}

std::string text_of(const gss_buffer_desc *b) {
  return b != nullptr && b->value != nullptr ? std::string(static_cast<const char *>(b->value), b->length) : "";
}

} // namespace

struct gss_name_struct {
  std::string text;
};

struct gss_cred_id_struct {
  std::string name;
  int usage;
};

struct gss_ctx_id_struct {
  bool initiator;
  int round;
  bool complete;
  std::string self, peer;
};

namespace {

const char kDefaultName[] = "tmuser@ZPCTEST";

std::string name_of_token(const std::string &token) {
  size_t at = token.find(':');
  return at == std::string::npos ? "" : token.substr(at + 1);
}

// A checksum of the data: what the MIC holds.
uint32_t fnv(const std::string &data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) h = (h ^ c) * 16777619u;
  return h;
}

std::string mic_of(const std::string &data) {
  uint32_t h = fnv(data);
  return std::string("MIC") + std::string(reinterpret_cast<const char *>(&h), 4);
}

std::string wrap_data(const std::string &data, bool conf) {
  std::string out(1, conf ? 'C' : 'I');
  for (char c : data) out += conf ? static_cast<char>(c ^ 0x5A) : c;
  return out + mic_of(data);
}

} // namespace

// ---- control -----------------------------------------------------------------

TM_API void zpctm_set(const char *key, long value) {
  std::lock_guard<std::mutex> lock(mu);
  settings[key] = value;
}

TM_API void zpctm_reset(void) {
  std::lock_guard<std::mutex> lock(mu);
  settings.clear();
  counts.clear();
}

TM_API long zpctm_count(const char *function) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = counts.find(function);
  return it != counts.end() ? it->second : 0;
}

// ---- names -------------------------------------------------------------------

TM_API OM_uint32 TM(import_name)(OM_uint32 *minor, gss_buffer_t input, gss_OID, gss_name_t *out) {
  if (OM_uint32 f = enter("import_name", minor)) return f;
  std::string text = text_of(input);
  // An exported name: 04 01, the mechanism, then the name itself.
  if (text.size() > 4 && text[0] == 4 && text[1] == 1) {
    size_t oid_len = static_cast<unsigned char>(text[2]) << 8 | static_cast<unsigned char>(text[3]);
    size_t at = 4 + oid_len + 4;
    text = at <= text.size() ? text.substr(at) : "";
  }
  if (text.empty()) return GSS_S_BAD_NAME;
  *out = new gss_name_struct{text};
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(display_name)(OM_uint32 *minor, gss_name_t name, gss_buffer_t out, gss_OID *type) {
  if (OM_uint32 f = enter("display_name", minor)) return f;
  set_buffer(out, name->text);
  // The name type of the mechanism served, or one no adapter knows.
  static gss_OID_desc velmor_nt = TM_OID(ZPC_OID_VELMOR_NT);
  static gss_OID_desc ntlm_nt = TM_OID(ZPC_OID_NTLM_NT);
  static gss_OID_desc odd_nt = TM_OID("\x2b\x06\x01\x04\x01\x81\x01\x02");
  gss_OID_desc mech = own_mech();
  gss_OID nt = &kNameType;
  if (get("odd_nametype") != 0)
    nt = &odd_nt;
  else if (mech.elements == kMechs[2].elements)
    nt = &velmor_nt;
  else if (mech.elements == kMechs[3].elements)
    nt = &ntlm_nt;
  if (type != nullptr) *type = nt;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(compare_name)(OM_uint32 *minor, gss_name_t a, gss_name_t b, int *equal) {
  if (OM_uint32 f = enter("compare_name", minor)) return f;
  *equal = a->text == b->text;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(canonicalize_name)(OM_uint32 *minor, gss_name_t in, gss_OID, gss_name_t *out) {
  if (OM_uint32 f = enter("canonicalize_name", minor)) return f;
  *out = new gss_name_struct{in->text};
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(export_name)(OM_uint32 *minor, gss_name_t name, gss_buffer_t out) {
  if (OM_uint32 f = enter("export_name", minor)) return f;
  gss_OID_desc mech = own_mech();
  std::string bytes("\x04\x01", 2);
  size_t der = mech.length + 2;
  bytes += static_cast<char>(der >> 8);
  bytes += static_cast<char>(der);
  bytes += '\x06';
  bytes += static_cast<char>(mech.length);
  bytes.append(static_cast<const char *>(mech.elements), mech.length);
  uint32_t n = static_cast<uint32_t>(name->text.size());
  for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>(n >> s);
  bytes += name->text;
  set_buffer(out, bytes);
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(release_name)(OM_uint32 *minor, gss_name_t *name) {
  if (OM_uint32 f = enter("release_name", minor)) return f;
  delete *name;
  *name = nullptr;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(release_buffer)(OM_uint32 *minor, gss_buffer_t buffer) {
  if (OM_uint32 f = enter("release_buffer", minor)) return f;
  if (buffer != nullptr) {
    free(buffer->value);
    buffer->value = nullptr;
    buffer->length = 0;
  }
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(release_oid_set)(OM_uint32 *minor, gss_OID_set *set) {
  if (OM_uint32 f = enter("release_oid_set", minor)) return f;
  if (*set != nullptr) {
    free((*set)->elements);
    free(*set);
    *set = nullptr;
  }
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(indicate_mechs)(OM_uint32 *minor, gss_OID_set *out) {
  if (OM_uint32 f = enter("indicate_mechs", minor)) return f;
  long mask = get("mechs");
  gss_OID_set set = static_cast<gss_OID_set>(calloc(1, sizeof *set));
  set->elements = static_cast<gss_OID>(calloc(5, sizeof(gss_OID_desc)));
  for (int i = 0; i < 5; ++i)
    if (mask & (1L << i)) set->elements[set->count++] = kMechs[i];
  *out = set;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(inquire_names_for_mech)(OM_uint32 *minor, gss_OID, gss_OID_set *) {
  enter("inquire_names_for_mech", minor);
  return GSS_S_FAILURE;
}

TM_API OM_uint32 TM(display_status)(OM_uint32 *minor, OM_uint32 value, int type, gss_OID, OM_uint32 *context,
                                    gss_buffer_t out) {
  if (OM_uint32 f = enter("display_status", minor)) return f;
  if (get("display_fails") != 0) return GSS_S_FAILURE;
  char text[64];
  snprintf(text, sizeof text, type == GSS_C_GSS_CODE ? "zpctm major 0x%08x" : "zpctm minor %u", value);
  set_buffer(out, text);
  if (context != nullptr) *context = 0;
  return GSS_S_COMPLETE;
}

// ---- credentials ---------------------------------------------------------------

TM_API OM_uint32 TM(acquire_cred)(OM_uint32 *minor, gss_name_t name, OM_uint32, gss_OID_set, gss_cred_usage_t usage,
                                  gss_cred_id_t *out, gss_OID_set *mechs, OM_uint32 *lifetime) {
  if (OM_uint32 f = enter("acquire_cred", minor)) return f;
  *out = new gss_cred_id_struct{name != nullptr ? name->text : kDefaultName, usage};
  if (mechs != nullptr) *mechs = nullptr;
  if (lifetime != nullptr) *lifetime = static_cast<OM_uint32>(get("cred_time"));
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(release_cred)(OM_uint32 *minor, gss_cred_id_t *cred) {
  if (OM_uint32 f = enter("release_cred", minor)) return f;
  delete *cred;
  *cred = nullptr;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(inquire_cred)(OM_uint32 *minor, gss_cred_id_t cred, gss_name_t *name, OM_uint32 *lifetime,
                                  gss_cred_usage_t *usage, gss_OID_set *mechs) {
  if (OM_uint32 f = enter("inquire_cred", minor)) return f;
  if (name != nullptr) *name = new gss_name_struct{cred != nullptr ? cred->name : kDefaultName};
  if (lifetime != nullptr) *lifetime = static_cast<OM_uint32>(get("cred_time"));
  if (usage != nullptr) *usage = cred != nullptr ? cred->usage : GSS_C_BOTH;
  if (mechs != nullptr) *mechs = nullptr;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(inquire_cred_by_mech)(OM_uint32 *minor, gss_cred_id_t, gss_OID, gss_name_t *, OM_uint32 *,
                                          OM_uint32 *, gss_cred_usage_t *) {
  enter("inquire_cred_by_mech", minor);
  return GSS_S_FAILURE;
}

// ---- contexts ------------------------------------------------------------------
// Tokens: "I<round>:<initiator>" from the initiator, "A<round>:<acceptor>"
// back; the acceptor completes on the last initiator token, the initiator on
// the acceptor's answer to it.

TM_API OM_uint32 TM(init_sec_context)(OM_uint32 *minor, gss_cred_id_t cred, gss_ctx_id_t *ctx, gss_name_t target,
                                      gss_OID, OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t input,
                                      gss_OID *mech, gss_buffer_t out, OM_uint32 *ret_flags, OM_uint32 *time) {
  if (out != nullptr) {
    out->length = 0;
    out->value = nullptr;
  }
  if (OM_uint32 f = enter("init_sec_context", minor)) return f;
  long rounds = get("rounds");
  if (*ctx == nullptr) {
    *ctx = new gss_ctx_id_struct{true, 0, false, cred != nullptr ? cred->name : kDefaultName,
                                 target != nullptr ? target->text : ""};
  } else {
    std::string token = text_of(input);
    if (token.size() < 2 || token[0] != 'A' || token[1] - '0' != (*ctx)->round) return GSS_S_FAILURE | 0x00000010u;
  }
  gss_ctx_id_t c = *ctx;
  if (mech != nullptr) *mech = nullptr;
  if (ret_flags != nullptr) *ret_flags = static_cast<OM_uint32>(get("ret_flags"));
  if (time != nullptr) *time = static_cast<OM_uint32>(get("context_time"));
  if (get("one_step") != 0 && c->round == 0) {
    c->round = 1;
    c->complete = true;
    set_buffer(out, "I1:" + c->self);
    return GSS_S_COMPLETE;
  }
  if (c->round >= rounds) {
    c->complete = true;
    return GSS_S_COMPLETE;
  }
  ++c->round;
  set_buffer(out, "I" + std::to_string(c->round) + ":" + c->self);
  return GSS_S_CONTINUE_NEEDED;
}

TM_API OM_uint32 TM(accept_sec_context)(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_cred_id_t cred, gss_buffer_t input,
                                        gss_channel_bindings_t, gss_name_t *source, gss_OID *mech, gss_buffer_t out,
                                        OM_uint32 *ret_flags, OM_uint32 *time, gss_cred_id_t *delegated) {
  if (out != nullptr) {
    out->length = 0;
    out->value = nullptr;
  }
  if (OM_uint32 f = enter("accept_sec_context", minor)) return f;
  std::string token = text_of(input);
  if (token.size() < 2 || token[0] != 'I') return GSS_S_FAILURE | 0x00000011u;
  if (*ctx == nullptr)
    *ctx = new gss_ctx_id_struct{false, 0, false, cred != nullptr ? cred->name : kDefaultName, name_of_token(token)};
  gss_ctx_id_t c = *ctx;
  c->round = token[1] - '0';
  if (get("other_peer") != 0) c->peer = "other@ZPCTEST";
  if (get("one_step") == 0) set_buffer(out, "A" + std::to_string(c->round) + ":" + c->self);
  if (mech != nullptr) *mech = nullptr;
  if (ret_flags != nullptr) *ret_flags = static_cast<OM_uint32>(get("ret_flags"));
  if (time != nullptr) *time = static_cast<OM_uint32>(get("context_time"));
  if (delegated != nullptr) *delegated = nullptr;
  if (get("one_step") == 0 && c->round < get("rounds")) return GSS_S_CONTINUE_NEEDED;
  c->complete = true;
  if (source != nullptr) *source = new gss_name_struct{c->peer};
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(process_context_token)(OM_uint32 *minor, gss_ctx_id_t, gss_buffer_t) {
  enter("process_context_token", minor);
  return GSS_S_FAILURE;
}

TM_API OM_uint32 TM(delete_sec_context)(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_t out) {
  if (out != nullptr) out->length = 0;
  if (OM_uint32 f = enter("delete_sec_context", minor)) return f;
  delete *ctx;
  *ctx = nullptr;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(context_time)(OM_uint32 *minor, gss_ctx_id_t, OM_uint32 *time) {
  if (OM_uint32 f = enter("context_time", minor)) return f;
  long t = get("context_time");
  *time = static_cast<OM_uint32>(t);
  return t == 0 ? GSS_S_CONTEXT_EXPIRED : GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(inquire_context)(OM_uint32 *minor, gss_ctx_id_t ctx, gss_name_t *src, gss_name_t *target,
                                     OM_uint32 *time, gss_OID *mech, OM_uint32 *flags, int *initiator, int *open) {
  if (OM_uint32 f = enter("inquire_context", minor)) return f;
  const std::string &ini = ctx->initiator ? ctx->self : ctx->peer;
  const std::string &acc = ctx->initiator ? ctx->peer : ctx->self;
  if (src != nullptr) *src = new gss_name_struct{ini};
  if (target != nullptr) *target = new gss_name_struct{acc};
  if (time != nullptr) *time = static_cast<OM_uint32>(get("context_time"));
  if (mech != nullptr) *mech = nullptr;
  if (flags != nullptr) *flags = static_cast<OM_uint32>(get("ret_flags"));
  if (initiator != nullptr) *initiator = ctx->initiator;
  if (open != nullptr) *open = ctx->complete;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(wrap_size_limit)(OM_uint32 *minor, gss_ctx_id_t, int, gss_qop_t, OM_uint32 limit, OM_uint32 *max) {
  if (OM_uint32 f = enter("wrap_size_limit", minor)) return f;
  *max = limit > 8 ? limit - 8 : 0;
  return GSS_S_COMPLETE;
}

// ---- protection ------------------------------------------------------------------

namespace {

OM_uint32 do_mic(const char *fn, OM_uint32 *minor, gss_buffer_t data, gss_buffer_t out) {
  if (OM_uint32 f = enter(fn, minor)) return f;
  set_buffer(out, mic_of(text_of(data)));
  return GSS_S_COMPLETE;
}

OM_uint32 do_verify(const char *fn, OM_uint32 *minor, gss_buffer_t data, gss_buffer_t mic) {
  if (OM_uint32 f = enter(fn, minor)) return f;
  return text_of(mic) == mic_of(text_of(data)) ? GSS_S_COMPLETE : 0x60000u; // BAD_SIG
}

OM_uint32 do_wrap(const char *fn, OM_uint32 *minor, int conf_req, gss_buffer_t in, int *conf, gss_buffer_t out) {
  if (OM_uint32 f = enter(fn, minor)) return f;
  set_buffer(out, wrap_data(text_of(in), conf_req != 0));
  if (conf != nullptr) *conf = get("false_conf") != 0 ? 0 : conf_req != 0;
  return GSS_S_COMPLETE;
}

OM_uint32 do_unwrap(const char *fn, OM_uint32 *minor, gss_buffer_t in, gss_buffer_t out, int *conf) {
  if (OM_uint32 f = enter(fn, minor)) return f;
  std::string t = text_of(in);
  if (t.size() < 8 || (t[0] != 'C' && t[0] != 'I')) return 0x90000u; // DEFECTIVE_TOKEN
  bool c = t[0] == 'C';
  std::string data = t.substr(1, t.size() - 8);
  if (c)
    for (char &ch : data) ch = static_cast<char>(ch ^ 0x5A);
  if (t.substr(t.size() - 7) != mic_of(data)) return 0x60000u;
  if (get("unwrap_grow") != 0) data += std::string(16, 'G');
  set_buffer(out, data);
  if (conf != nullptr) *conf = get("false_conf") != 0 ? 0 : c;
  return GSS_S_COMPLETE;
}

} // namespace

#ifndef ZPCTM_V1
TM_API OM_uint32 TM(get_mic)(OM_uint32 *minor, gss_ctx_id_t, gss_qop_t, gss_buffer_t data, gss_buffer_t out) {
  return do_mic("get_mic", minor, data, out);
}
TM_API OM_uint32 TM(verify_mic)(OM_uint32 *minor, gss_ctx_id_t, gss_buffer_t data, gss_buffer_t mic, gss_qop_t *qop) {
  if (qop != nullptr) *qop = 0;
  return do_verify("verify_mic", minor, data, mic);
}
TM_API OM_uint32 TM(wrap)(OM_uint32 *minor, gss_ctx_id_t, int conf_req, gss_qop_t, gss_buffer_t in, int *conf,
                          gss_buffer_t out) {
  return do_wrap("wrap", minor, conf_req, in, conf, out);
}
TM_API OM_uint32 TM(unwrap)(OM_uint32 *minor, gss_ctx_id_t, gss_buffer_t in, gss_buffer_t out, int *conf,
                            gss_qop_t *qop) {
  if (qop != nullptr) *qop = 0;
  return do_unwrap("unwrap", minor, in, out, conf);
}
#else
TM_API OM_uint32 TM(sign)(OM_uint32 *minor, gss_ctx_id_t, int, gss_buffer_t data, gss_buffer_t out) {
  return do_mic("sign", minor, data, out);
}
TM_API OM_uint32 TM(verify)(OM_uint32 *minor, gss_ctx_id_t, gss_buffer_t data, gss_buffer_t mic, int *qop) {
  if (qop != nullptr) *qop = 0;
  return do_verify("verify", minor, data, mic);
}
TM_API OM_uint32 TM(seal)(OM_uint32 *minor, gss_ctx_id_t, int conf_req, int, gss_buffer_t in, int *conf,
                          gss_buffer_t out) {
  return do_wrap("seal", minor, conf_req, in, conf, out);
}
TM_API OM_uint32 TM(unseal)(OM_uint32 *minor, gss_ctx_id_t, gss_buffer_t in, gss_buffer_t out, int *conf, int *qop) {
  if (qop != nullptr) *qop = 0;
  return do_unwrap("unseal", minor, in, out, conf);
}
#endif

#ifndef ZPCTM_NO_EXPORT
TM_API OM_uint32 TM(export_sec_context)(OM_uint32 *minor, gss_ctx_id_t *ctx, gss_buffer_t out) {
  if (OM_uint32 f = enter("export_sec_context", minor)) return f;
  gss_ctx_id_t c = *ctx;
  std::string bytes = std::string(c->initiator ? "i" : "a") + static_cast<char>('0' + c->round) +
                      (c->complete ? "c" : "o") + c->self + '\n' + c->peer + '\n' +
                      std::string(static_cast<size_t>(get("export_pad")), 'P');
  set_buffer(out, bytes);
  delete c;
  *ctx = nullptr;
  return GSS_S_COMPLETE;
}

TM_API OM_uint32 TM(import_sec_context)(OM_uint32 *minor, gss_buffer_t in, gss_ctx_id_t *ctx) {
  if (OM_uint32 f = enter("import_sec_context", minor)) return f;
  std::string t = text_of(in);
  size_t nl = t.find('\n');
  if (t.size() < 3 || (t[0] != 'i' && t[0] != 'a') || nl == std::string::npos) return 0x90000u;
  size_t end = t.find('\n', nl + 1);
  if (end == std::string::npos) end = t.size();
  *ctx = new gss_ctx_id_struct{t[0] == 'i', t[1] - '0', t[2] == 'c', t.substr(3, nl - 3), t.substr(nl + 1, end - nl - 1)};
  return GSS_S_COMPLETE;
}
#endif

TM_API OM_uint32 TM(inquire_mechs_for_name)(OM_uint32 *minor, gss_name_t, gss_OID_set *) {
  enter("inquire_mechs_for_name", minor);
  return GSS_S_FAILURE;
}

// ---- the crypto library's version query, and the adapter entry -------------------

// The plain build answers the crypto library's version query, the build
// without export is the older line with module init only, the version-1
// build has neither.
#if !defined(ZPCTM_V1) && !defined(ZPCTM_NO_EXPORT)
TM_API int kuvcr_get_version(const ZPC_CR_VERSION **record) {
  static ZPC_CR_VERSION version;
  long length = get("cr_length");
  if (length == 0) return 1;
  version = {};
  version.major = static_cast<int>(get("cr_major"));
  version.minor = static_cast<int>(get("cr_minor"));
  version.length = static_cast<int>(length);
  version.version = "zpctm crypto 8.5.0";
  *record = &version;
  return 0;
}

TM_API int kuvcr_get_velmordir(const char **source, const char **dir) {
  *source = "zpctm settings";
  *dir = nullptr;
  return 0;
}
#elif defined(ZPCTM_NO_EXPORT)
TM_API int velmor_module_init(void) { return 0; }
#endif

#ifdef ZPCTM_ADAPTER
TM_API int kuvzpc_init_adapter(void *descriptor, int size, int slot) {
  if (get("adapter_fails") != 0 || descriptor == nullptr || size < 104) return 1;
  // The descriptor's fixed layout, written byte by byte as a foreign library would.
  unsigned char *d = static_cast<unsigned char *>(descriptor);
  auto u32 = [d](int at, uint32_t v) { memcpy(d + at, &v, 4); };
  auto ptr = [d](int at, const void *p) { memcpy(d + at, &p, sizeof p); };
  static gss_OID_desc nt = TM_OID(ZPC_OID_KRB5_PRINCIPAL);
  u32(0, 1);
  u32(4, 0);
  ptr(8, "zpctm external adapter (test mechanism)");
  u32(16, static_cast<uint32_t>(get("mech_id")));
  d[20] = 1; // integrity
  d[21] = get("no_conf") != 0 ? 0 : 1; // confidentiality
  d[22] = 0;
#ifdef ZPCTM_NO_EXPORT
  d[23] = 0;
#else
  d[23] = 1;
#endif
  u32(24, static_cast<uint32_t>(get("wrap_overhead")));
  ptr(32, &nt);
  ptr(72, "zpctmext");
  d[80] = 1;
  d[81] = 1;
  ptr(96, "zpctm 1.0");
  (void)slot;
  return 0;
}
#endif
