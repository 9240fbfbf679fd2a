#include <gtest/gtest.h>

#include "PgCluster.h"

namespace {

TEST(PgClusterTest, StartsAndAnswersQueries) {
  auto* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr) << voro_test::PgCluster::StartError();
  ASSERT_TRUE(pg->CreateDatabase("harness_check"));
  EXPECT_EQ(pg->Scalar("harness_check", "SELECT 40 + 2"), "42");
  EXPECT_FALSE(pg->Psql("harness_check", "SELECT * FROM no_such_table"));
}

}  // namespace
