// Certificates, distinguished names and certificate entry lists.
#include "platform/kuvcrypto/kuvcrint.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#define API extern "C" __attribute__((visibility("default")))

namespace {
// DER contents of id-ce-subjectAltName (2.5.29.17), followed by the tag.
const unsigned char kSanPrefix[] = {0x55, 0x1D, 0x11};

char *dup_bio(BIO *b) {
  char *data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  char *text = static_cast<char *>(malloc(n + 1));
  if (text != nullptr) {
    memcpy(text, data, n);
    text[n] = 0;
  }
  return text;
}

struct Entries {
  std::vector<KUVCR_CERT_ENTRY> entries;
  std::vector<std::unique_ptr<unsigned char[]>> oids;
  std::vector<std::string> values;
};

// The list and everything it points to are one allocation of this shape.
struct ListBlock {
  KUVCR_CERT_ENTRY_LIST list;
  Entries e;
};

void add(Entries *e, int kind, const unsigned char *oid, int oid_length, std::string value) {
  auto copy = std::make_unique<unsigned char[]>(oid_length);
  memcpy(copy.get(), oid, oid_length);
  e->entries.push_back({kind, oid_length, copy.get(), nullptr});
  e->oids.push_back(std::move(copy));
  e->values.push_back(std::move(value));
}

std::string ip_text(const ASN1_OCTET_STRING *ip) {
  char text[INET6_ADDRSTRLEN] = "";
  int n = ASN1_STRING_length(ip);
  const unsigned char *d = ASN1_STRING_get0_data(ip);
  if (n == 4) inet_ntop(AF_INET, d, text, sizeof text);
  else if (n == 16) inet_ntop(AF_INET6, d, text, sizeof text);
  return text;
}

std::string string_text(const ASN1_STRING *s) {
  unsigned char *utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return std::string();
  std::string text(reinterpret_cast<char *>(utf8), n);
  OPENSSL_free(utf8);
  return text;
}

// The DER form and the alternative names of the last few certificates asked
// about: the adapter asks at every handshake, and a resumed session brings
// the same peer certificate object again. Each entry holds a reference, so
// no other certificate can take its address while it is kept.
struct Facts {
  X509 *x = nullptr;
  uint64_t used = 0;
  std::vector<unsigned char> der; // empty until asked for
  bool have_sans = false;
  std::vector<std::pair<unsigned char, std::string>> sans; // name type, value
  std::string names[2];     // subject and issuer as text
  bool have_names[2] = {};
};
constexpr size_t kFactsKept = 16;
std::mutex facts_mutex;
// Freed when the library is unloaded. At process exit OpenSSL may be gone
// before this library's destructor runs: the certificates then stay.
std::vector<Facts> *kept = new std::vector<Facts>;
uint64_t facts_clock = 0;

void alt_names(X509 *x, std::vector<std::pair<unsigned char, std::string>> *out);

// Under facts_mutex.
Facts &facts_of(X509 *x) {
  if (kept == nullptr) kept = new std::vector<Facts>;
  std::vector<Facts> &facts = *kept;
  for (Facts &f : facts)
    if (f.x == x) {
      f.used = ++facts_clock;
      return f;
    }
  if (facts.size() >= kFactsKept) {
    auto oldest = facts.begin();
    for (auto it = facts.begin(); it != facts.end(); ++it)
      if (it->used < oldest->used) oldest = it;
    X509_free(oldest->x);
    facts.erase(oldest);
  }
  X509_up_ref(x);
  Facts f;
  f.x = x;
  f.used = ++facts_clock;
  facts.push_back(std::move(f));
  return facts.back();
}

const char *alt_label(int type) {
  switch (type) {
  case GEN_EMAIL: return "rfc822Name";
  case GEN_DNS: return "dNSName";
  case GEN_URI: return "uniformResourceIdentifier";
  case GEN_IPADD: return "iPAddress";
  case GEN_DIRNAME: return "directoryName";
  case GEN_RID: return "registeredID";
  default: return "otherName";
  }
}
} // namespace

API KUVCR_CERT *aux_get_Certificate_n_from_Certificates(KUVCR_CERTS *list, int n) {
  if (list == nullptr || n < 1 || static_cast<size_t>(n) > list->certs.size()) return nullptr;
  return kcr_cert(list->certs[n - 1]);
}

API KUVCR_OCTETS *e_Certificate(const KUVCR_CERT *cert) {
  if (cert == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(facts_mutex);
  Facts &f = facts_of(kcr_x509(cert));
  if (f.der.empty()) {
    unsigned char *der = nullptr;
    int n = i2d_X509(kcr_x509(cert), &der);
    if (n <= 0) return nullptr;
    f.der.assign(der, der + n);
    OPENSSL_free(der);
  }
  const size_t n = f.der.size();
  KUVCR_OCTETS *os = static_cast<KUVCR_OCTETS *>(malloc(sizeof(KUVCR_OCTETS)));
  unsigned char *copy = static_cast<unsigned char *>(malloc(n));
  if (os == nullptr || copy == nullptr) {
    free(os);
    free(copy);
    return nullptr;
  }
  memcpy(copy, f.der.data(), n);
  os->length = static_cast<int>(n);
  os->data = copy;
  return os;
}

API void aux_free_OctetString(KUVCR_OCTETS *os) {
  if (os == nullptr) return;
  free(os->data);
  free(os);
}

API char *aux_get_serialnumber_of_Certificate(const KUVCR_CERT *cert) {
  if (cert == nullptr) return nullptr;
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(kcr_x509(cert)), nullptr);
  char *hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  BN_free(bn);
  char *text = hex != nullptr ? strdup(hex) : nullptr;
  OPENSSL_free(hex);
  return text;
}

API const KUVCR_DNAME *aux_get_subject_of_Certificate(const KUVCR_CERT *cert) {
  return cert != nullptr ? reinterpret_cast<const KUVCR_DNAME *>(X509_get_subject_name(kcr_x509(cert))) : nullptr;
}

API const KUVCR_DNAME *aux_get_issuer_of_Certificate(const KUVCR_CERT *cert) {
  return cert != nullptr ? reinterpret_cast<const KUVCR_DNAME *>(X509_get_issuer_name(kcr_x509(cert))) : nullptr;
}

API int aux_cmp_DName(const KUVCR_DNAME *a, const KUVCR_DNAME *b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return X509_NAME_cmp(kcr_name(a), kcr_name(b)) == 0 ? 0 : 1;
}

namespace {
char *print_name(const X509_NAME *name) {
  BIO *b = BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  X509_NAME_print_ex(b, name, 0, (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC);
  char *text = dup_bio(b);
  BIO_free(b);
  return text;
}
} // namespace

// The name as RFC 2253 writes it (most specific part first), parts
// separated by ", ".
API char *aux_sprint_DName(void *, const KUVCR_DNAME *dn) {
  if (dn == nullptr) return nullptr;
  const X509_NAME *name = kcr_name(dn);
  std::lock_guard<std::mutex> g(facts_mutex);
  // The subject or issuer of a certificate kept: its text is kept as well.
  if (kept != nullptr)
    for (Facts &f : *kept)
      for (int which = 0; which < 2; ++which) {
        if ((which == 0 ? X509_get_subject_name(f.x) : X509_get_issuer_name(f.x)) != name) continue;
        if (!f.have_names[which]) {
          char *text = print_name(name);
          if (text == nullptr) return nullptr;
          f.names[which] = text;
          f.have_names[which] = true;
          return text;
        }
        return strdup(f.names[which].c_str());
      }
  return print_name(name);
}

API void aux_free_String(char *s) { free(s); }

// which: 1 the subject's attributes (kind 3), 2 the alternative names (kind 4).
API int kuvvelm_create_CertEntryList(const KUVCR_CERT *cert, int which, int, KUVCR_CERT_ENTRY_LIST **list) {
  if (cert == nullptr || list == nullptr || (which & 3) == 0) {
    kcr_error(KUVCR_E_BAD_ARGUMENT, "kuvvelm_create_CertEntryList: bad arguments");
    return 1;
  }
  X509 *x = kcr_x509(cert);
  ListBlock *block = new ListBlock;
  Entries &e = block->e;
  if ((which & 1) != 0) {
    X509_NAME *name = X509_get_subject_name(x);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
      const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(entry);
      add(&e, 3, OBJ_get0_data(obj), static_cast<int>(OBJ_length(obj)), string_text(X509_NAME_ENTRY_get_data(entry)));
    }
  }
  if ((which & 2) != 0) {
    std::lock_guard<std::mutex> g(facts_mutex);
    Facts &f = facts_of(x);
    if (!f.have_sans) alt_names(x, &f.sans);
    f.have_sans = true;
    for (const auto &[type, value] : f.sans) {
      unsigned char oid[4] = {kSanPrefix[0], kSanPrefix[1], kSanPrefix[2], type};
      add(&e, 4, oid, 4, value);
    }
  }
  // A name with a NUL inside would read as the part before the NUL: such
  // an entry is handed on empty, a name that fits no target.
  for (size_t i = 0; i < e.entries.size(); ++i)
    e.entries[i].value = e.values[i].find('\0') == std::string::npos ? e.values[i].c_str() : "";
  block->list.count = static_cast<int>(e.entries.size());
  block->list.entries = e.entries.data();
  *list = &block->list;
  return 0;
}

void kcr_free_facts() {
  std::lock_guard<std::mutex> g(facts_mutex);
  // Only while OpenSSL is still there: the library is unloaded, not the process ended.
  if (kept == nullptr || (!kept->empty() && OPENSSL_init_crypto(0, nullptr) != 1)) return;
  for (Facts &f : *kept) X509_free(f.x);
  delete kept;
  kept = nullptr;
}

namespace {
// The alternative names of a certificate as name type and value text.
void alt_names(X509 *x, std::vector<std::pair<unsigned char, std::string>> *out) {
  GENERAL_NAMES *alt = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME *g = sk_GENERAL_NAME_value(alt, i);
    std::string value;
    switch (g->type) {
    case GEN_EMAIL: case GEN_DNS: case GEN_URI: value = string_text(g->d.ia5); break;
    case GEN_IPADD: value = ip_text(g->d.iPAddress); break;
    case GEN_DIRNAME: {
      char *t = print_name(g->d.directoryName); // facts_mutex is held
      if (t != nullptr) value = t;
      free(t);
      break;
    }
    case GEN_RID: {
      char buf[128];
      OBJ_obj2txt(buf, sizeof buf, g->d.registeredID, 1);
      value = buf;
      break;
    }
    default: break;
    }
    out->emplace_back(static_cast<unsigned char>(g->type), std::move(value));
  }
  GENERAL_NAMES_free(alt);
}
} // namespace

// Subject attributes as "CN=...", alternative names as dNSName="...",
// separated by ", ".
API int kuvvelm_sprint_CertEntryList(const KUVCR_CERT_ENTRY_LIST *list, int, char **text, int *len) {
  if (list == nullptr || text == nullptr) return 1;
  // The whole value of each entry, a NUL inside written as "\0".
  const std::vector<std::string> &values = reinterpret_cast<const ListBlock *>(list)->e.values;
  auto value = [&](int i, std::string *out) {
    for (char c : values[static_cast<size_t>(i)])
      if (c != '\0')
        *out += c;
      else
        *out += "\\0";
  };
  std::string out;
  for (int i = 0; i < list->count; ++i) {
    const KUVCR_CERT_ENTRY &en = list->entries[i];
    if (!out.empty()) out += ", ";
    if (en.kind == 4 && en.oid_length == 4) {
      out += alt_label(en.oid[3]);
      out += "=\"";
      value(i, &out);
      out += '"';
    } else {
      ASN1_OBJECT *obj = nullptr;
      const unsigned char *p = en.oid;
      // DER of the identifier: tag 6, length, contents.
      std::vector<unsigned char> der = {0x06, static_cast<unsigned char>(en.oid_length)};
      der.insert(der.end(), p, p + en.oid_length);
      const unsigned char *q = der.data();
      obj = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(der.size()));
      int nid = obj != nullptr ? OBJ_obj2nid(obj) : NID_undef;
      char buf[128];
      if (nid != NID_undef && OBJ_nid2sn(nid) != nullptr) snprintf(buf, sizeof buf, "%s", OBJ_nid2sn(nid));
      else if (obj != nullptr) OBJ_obj2txt(buf, sizeof buf, obj, 1);
      else snprintf(buf, sizeof buf, "?");
      ASN1_OBJECT_free(obj);
      out += buf;
      out += '=';
      value(i, &out);
    }
  }
  *text = strdup(out.c_str());
  if (*text == nullptr) return 1;
  if (len != nullptr) *len = static_cast<int>(out.size());
  return 0;
}

API void kuvvelm_free_CertEntryList(KUVCR_CERT_ENTRY_LIST *list) {
  // The list is the first member of its block.
  delete reinterpret_cast<ListBlock *>(list);
}
