#include <gtest/gtest.h>

#include "tsv_model.h"

// 10^5 operations in all; the soak program runs the same seeds longer and on
// larger tables.
TEST(TableModel, StandardTables) {
  tsv_model::RunPositional(IT_KIND_STANDARD, 1, 30000, 300);
  // Past the linear limit: the B-tree takes over.
  tsv_model::RunPositional(IT_KIND_STANDARD, 2, 4000, 4400, 4000);
}
TEST(TableModel, SortedTables) { tsv_model::RunPositional(IT_KIND_SORTED, 3, 30000, 400); }
TEST(TableModel, HashedTables) { tsv_model::RunHashed(4, 34000, 300); }
