/*
 * Soak runs of the table model helpers for standard, sorted and hashed tables, each called with
 * large fixed numeric arguments.
 */
#include <gtest/gtest.h>

#include "tsv_model.h"

TEST(TableModelSoak, StandardTables) {
  tsv_model::RunPositional(IT_KIND_STANDARD, 1, 100000, 300);
  tsv_model::RunPositional(IT_KIND_STANDARD, 2, 100000, 6000, 3000);
}
TEST(TableModelSoak, SortedTables) { tsv_model::RunPositional(IT_KIND_SORTED, 3, 100000, 2000); }
TEST(TableModelSoak, HashedTables) { tsv_model::RunHashed(4, 100000, 3000); }
