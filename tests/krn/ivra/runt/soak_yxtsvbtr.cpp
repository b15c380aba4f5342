#include <gtest/gtest.h>

#include "btree_model.h"

// The ordinary tests replay the same seeds with fewer operations.
TEST(BtreeSoak, MillionRandomUpdatesMatchTheModel) { btree_model::Run(76, 1000000, 3000); }
