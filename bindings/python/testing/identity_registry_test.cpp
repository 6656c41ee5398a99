// The registry of Python-defined classes without Python: eight threads
// registering, replacing, finding and removing entries at once (run under
// ThreadSanitizer by the sanitizer build).
#include "ml/identity_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rudivir::python::ml_area {
namespace {

// A reference that counts the live references of its object.
struct CountedRef {
  std::shared_ptr<int> object;
};

TEST(IdentityRegistryTest, KeepsOneEntryPerIdentityAndItsReference) {
  IdentityRegistry<CountedRef, int> registry;
  auto object = std::make_shared<int>(1);
  registry.put(object.get(), CountedRef{object}, 0);
  registry.put(object.get(), CountedRef{object}, 2);  // replaces the value, keeps one reference
  EXPECT_EQ(registry.find(object.get()), 2);
  EXPECT_EQ(object.use_count(), 2);
  EXPECT_EQ(registry.keys().size(), 1U);
  EXPECT_TRUE(registry.remove(object.get()));
  EXPECT_FALSE(registry.remove(object.get()));
  EXPECT_EQ(registry.find(object.get()), std::nullopt);
  EXPECT_EQ(object.use_count(), 1);
}

TEST(IdentityRegistryTest, EightThreadsAtOnce) {
  IdentityRegistry<CountedRef, int> registry;
  std::vector<std::shared_ptr<int>> objects;
  for (int i = 0; i < 16; ++i) objects.push_back(std::make_shared<int>(i));
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const auto& object = objects[static_cast<std::size_t>((i + t) % 16)];
        switch ((i + t) % 4) {
          case 0:
            registry.put(object.get(), CountedRef{object}, *object);
            break;
          case 1:
            if (auto found = registry.find(object.get()); found && *found != *object) wrong = true;
            break;
          case 2:
            registry.remove(object.get());
            break;
          default:
            if (registry.keys().size() > objects.size()) wrong = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(wrong.load());
  for (const auto& object : objects) registry.remove(object.get());
  for (const auto& object : objects) EXPECT_EQ(object.use_count(), 1);
}

}  // namespace
}  // namespace rudivir::python::ml_area
