/*
 * Checks that AtomicValue hands out snapshots: a pointer loaded before a store keeps showing the
 * old string, while a fresh load shows the newest, whichever kind of argument was stored.
 */
#include "core/atomic_value.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(AtomicValue, ReadersKeepTheirSnapshotAcrossStores) {
    AtomicValue<std::string> value("first");
    const std::shared_ptr<const std::string> before = value.load();

    value.store(std::string("second"));
    const std::shared_ptr<const std::string> middle = value.load();
    value.store(std::make_shared<const std::string>("third"));

    EXPECT_EQ(*before, "first");
    EXPECT_EQ(*middle, "second");
    EXPECT_EQ(*value.load(), "third");
}

}  // namespace
}  // namespace tarnwick
