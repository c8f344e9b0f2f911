// A field catalogue keeps views of its own keys: it can be moved, which keeps the keys where they
// are, but not copied, which would leave the copy's views pointing into the original.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "analysis/analysis.h"

namespace zephlar::analysis {
namespace {

static_assert(!std::is_copy_constructible_v<FieldCatalogue>);
static_assert(!std::is_copy_assignable_v<FieldCatalogue>);
static_assert(std::is_move_constructible_v<FieldCatalogue>);

TEST(FieldCatalogue, AMovedCatalogueOutlivesTheOriginal) {
    auto original = std::make_unique<FieldCatalogue>();
    // Names longer than a short string's inline buffer, so a dangling view would read freed memory.
    const std::string close = "close_price_adjusted_for_splits", sector = "sector_classification_level_two";
    ASSERT_TRUE(original->add(close, ValueKind::Kind::Matrix));
    ASSERT_TRUE(original->add(sector, ValueKind::Kind::Group));
    FieldCatalogue moved = std::move(*original);
    original.reset();
    ASSERT_EQ(moved.names().size(), 2u);
    EXPECT_EQ(moved.names()[0], close);
    EXPECT_EQ(moved.names()[1], sector);
    ASSERT_NE(moved.find(sector), nullptr);
    EXPECT_EQ(*moved.find(sector), ValueKind::Kind::Group);
}

}  // namespace
}  // namespace zephlar::analysis
