#include "app/restore/verifications.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

// A second verification of one point stops the first; an earlier one that ends late does not
// take the later one's place, and other points are left alone.
TEST(Verifications, ASecondRequestForOnePointStopsTheFirst) {
  Verifications going;
  const auto first = going.begin(7);
  const auto other = going.begin(8);
  EXPECT_FALSE(first->load());

  const auto second = going.begin(7);
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  EXPECT_FALSE(other->load());

  going.end(7, first);  // the stopped one answers after the second began
  const auto third = going.begin(7);
  EXPECT_TRUE(second->load());
  going.end(7, third);
  going.begin(7);
  EXPECT_FALSE(third->load());  // over before the next began
}

}  // namespace
}  // namespace kesto
