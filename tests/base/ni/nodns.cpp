// Test programs never ask a name server: host names other than "localhost"
// are resolved as numeric text only, and addresses are never turned into
// names, so no lookup leaves the machine whatever text a test or the fuzzer
// feeds in.
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
  using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || strcmp(node, "localhost") == 0)
    return real(node, service, hints, res);
  struct addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

extern "C" int getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                           char *serv, socklen_t servlen, int flags) {
  using Fn = int (*)(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getnameinfo"));
  if (host != nullptr && (flags & NI_NUMERICHOST) == 0)
    return EAI_NONAME;
  return real(sa, salen, host, hostlen, serv, servlen, flags);
}
