// Questions about a gateway host given as a router route ("/H/host/S/serv"
// hops): the number of hops, the last hop, and whether it is the own host.
#pragma once

#include "base/ni/nibuf.h"
#include "base/ni/nixx.h"
#include "flat/kuvdefs.h"

KUV_BEGIN_C

// Hops of the route; -1 for a null or rejected route.
int GwRouteNoHops(char *route);
// 0 with the last hop's host and service; -1 for a null argument, 740 when
// the route has no hop (or is rejected), 222 without memory, else NI's code.
int GwRouteGetLastHop(char *route, NI_ROUTE_TABLE *last_hop);
// The predicate's answer for the last hop's address; 0 when a step fails or
// there is no predicate.
int GwIsRouteToMyHost(char *route, unsigned char (*is_my_address)(NI_NODEADDR *address));

KUV_END_C
