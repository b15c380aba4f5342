// Gateway route questions.
#include "krn/si/gw/gwxxrout.h"

#include <stdlib.h>
#include <string.h>

#include "krn/si/cpic/cpictdll.h"
#include "krn/si/cpic/cpicts.h"
#include "krn/si/gw/gwxxni.h"

// Asks NiRouteToTable with no table only for the count of hops, so the route is parsed but nothing
// is copied; any parse error is traced at level 2 and becomes -1.
int GwRouteNoHops(char *route) {
  if (route == nullptr) {
    CpicTrc(2, "%s: route is a NULL pointer\n", "GwRouteNoHops");
    return -1;
  }
  int count = 0;
  int rc = NiRouteToTable(&count, route, nullptr, 0);
  if (rc != 0) {
    CpicTrc(2, "%s: NiRouteToTable() failed (%d)\n", "GwRouteNoHops", rc);
    return -1;
  }
  return count;
}

int GwRouteGetLastHop(char *route, NI_ROUTE_TABLE *last_hop) {
  static const char *const fn = "GwRouteGetLastHop";
  if (route == nullptr || last_hop == nullptr) {
    CpicTrc(2, "%s: route or last_hop is a NULL pointer\n", fn);
    return -1;
  }
  int count = GwRouteNoHops(route);
  if (count <= 0) {
    CpicTrc(2, "%s: no route specified (%s)\n", fn, route);
    return GW_NO_HOST_IN_ROUTE;
  }
  // One row per hop, sized from the count just taken so the second parse fits; the table is freed
  // on every path after this allocation.
  NI_ROUTE_TABLE *table = static_cast<NI_ROUTE_TABLE *>(calloc((size_t)count, sizeof(NI_ROUTE_TABLE)));
  if (table == nullptr) {
    CpicTrc(2, "%s: GwGetMemory(%d) failed (%s)\n", fn, (int)(count * sizeof(NI_ROUTE_TABLE)), route);
    return CANT_GET_MEMORY;
  }
  int rows = count;
  // rows goes in as the table's capacity and comes back as the rows filled; with rc 0 and no row,
  // 0 is returned and last_hop is left untouched.
  int rc = NiRouteToTable(&rows, route, table, count);
  if (rc == 0 && rows > 0) {
    const NI_ROUTE_TABLE &last = table[rows - 1];
    // Each copy keeps the destination field's size and forces a NUL into its last byte, so an
    // unterminated source field still gives a string.
    memcpy(last_hop->hostname, last.hostname, sizeof last_hop->hostname);
    last_hop->hostname[sizeof last_hop->hostname - 1] = 0;
    memcpy(last_hop->service, last.service, sizeof last_hop->service);
    last_hop->service[sizeof last_hop->service - 1] = 0;
  } else if (rc != 0) {
    CpicTrc(2, "%s: NiRouteToTable(%s) failed (%d)\n", fn, route, rc);
  }
  free(table);
  return rc;
}

int GwIsRouteToMyHost(char *route, unsigned char (*is_my_address)(NI_NODEADDR *address)) {
  NI_ROUTE_TABLE last;
  NI_NODEADDR address;
  // Short-circuit order: the last hop is resolved to an address before the predicate is checked
  // for null, and any failing step answers 0.
  if (GwRouteGetLastHop(route, &last) != 0 || GwHostToAddr(last.hostname, &address) != 0 ||
      is_my_address == nullptr)
    return 0;
  return is_my_address(&address);
}
