// Walking the T1-shortcut node lists.
#include "krn/rscp/rscpnode.h"

// Follows next_in from the entry's shortcut_in node by node. Each position must be 4-aligned, at
// or after RSCPMC_DIR_START, and hold a whole node within the readable length; that length is the
// allocated size when it is smaller. A failed check, no header, or i outside the count gives null.
const rscpT1Node_t *rscpnode__in_node(const rscpCCCDir_t *entry, int i) {
  rscpCCC_t *h = rscpccc__header();
  if (h == nullptr || i < 0 || i >= entry->shortcut_in_len) return nullptr;
  uint32_t pos = entry->shortcut_in;
  uint32_t length = rscpas__allocated_size() != 0 && rscpas__allocated_size() < h->length ? rscpas__allocated_size()
                                                                                          : h->length;
  const char *base = rscpmpGet();
  for (int k = 0;; k++) {
    if (pos < RSCPMC_DIR_START || static_cast<uint64_t>(pos) + sizeof(rscpT1Node_t) > length || pos % 4 != 0)
      return nullptr;
    const rscpT1Node_t *node = reinterpret_cast<const rscpT1Node_t *>(base + pos);
    if (k == i) return node;
    pos = node->next_in;
  }
}
