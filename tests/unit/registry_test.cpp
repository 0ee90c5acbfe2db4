#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/registry.h"

namespace tessara {
namespace {

struct TestEntry {
    int handle = 0;
    std::string note;
};

using TestRegistry = Registry<TestEntry>;

int add(TestRegistry& registry, const std::string& note = {}) {
    return registry.create([&](int handle) {
        auto entry = std::make_shared<TestEntry>();
        entry->handle = handle;
        entry->note = note;
        return entry;
    });
}

TEST(Registry, HandlesCountFromZeroAndAreNeverGivenOutAgain) {
    TestRegistry registry;
    EXPECT_EQ(add(registry), 0);
    EXPECT_EQ(add(registry), 1);
    registry.take(0, false);
    EXPECT_EQ(add(registry), 2);
    EXPECT_EQ(registry.find(0), nullptr);
    ASSERT_NE(registry.find(1), nullptr);
    EXPECT_EQ(registry.find(1)->handle, 1);
    EXPECT_EQ(registry.find(999), nullptr);
}

TEST(Registry, UpdateChangesTheEntryAndReportsUnknownHandles) {
    TestRegistry registry;
    const int handle = add(registry);
    EXPECT_NE(registry.update(handle, [](TestEntry& e) { e.note = "changed"; }), nullptr);
    bool called = false;
    EXPECT_EQ(registry.update(handle + 1, [&](TestEntry&) { called = true; }), nullptr);
    EXPECT_FALSE(called);
    std::string seen;
    EXPECT_TRUE(registry.read(handle, [&](const TestEntry& e) { seen = e.note; }));
    EXPECT_EQ(seen, "changed");
}

TEST(Registry, ALookupOutlivesTheDestroyOfItsEntry) {
    TestRegistry registry;
    const int handle = add(registry, "kept");
    const auto found = registry.find(handle);
    const auto taken = registry.take(handle, false);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(registry.find(handle), nullptr);
    EXPECT_EQ(found->note, "kept");
}

TEST(Registry, ARetiringEntryTakesReportsUntilReleased) {
    for (const bool keepReporting : {true, false}) {
        SCOPED_TRACE(keepReporting ? "kept reporting" : "silent");
        TestRegistry registry;
        const int handle = add(registry);
        const auto taken = registry.take(handle, keepReporting);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(registry.find(handle), nullptr);
        EXPECT_EQ(registry.read(handle, [](const TestEntry&) {}), keepReporting);
        registry.release(taken.front());
        EXPECT_FALSE(registry.read(handle, [](const TestEntry&) {}));
    }
}

TEST(Registry, ReportScopeMarksOnlyItsOwnThread) {
    EXPECT_FALSE(TestRegistry::insideReport());
    {
        TestRegistry::ReportScope outer(3);
        EXPECT_TRUE(TestRegistry::insideReport());
        EXPECT_FALSE(std::async(std::launch::async, [] { return TestRegistry::insideReport(); }).get());
        {
            TestRegistry::ReportScope inner(4);
            EXPECT_TRUE(TestRegistry::insideReport());
        }
        EXPECT_TRUE(TestRegistry::insideReport());
    }
    EXPECT_FALSE(TestRegistry::insideReport());
}

TEST(Registry, FinishElsewhereRunsOnAnotherThreadAndDropsTheEntry) {
    auto entry = std::make_shared<TestEntry>();
    std::weak_ptr<TestEntry> watch = entry;
    std::promise<std::thread::id> ran;
    auto ranOn = ran.get_future();
    TestRegistry::finishElsewhere(std::move(entry), [&](TestEntry&) { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(ranOn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(ranOn.get(), std::this_thread::get_id());
    for (int i = 0; i < 60000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessara
