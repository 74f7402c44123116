#include "client/runtime/engine/xraytun/config_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/engine/xraytun/json_writer.h"

namespace vantora::engine {
namespace {

// A document of about `members` members of a few hundred bytes each.
std::string Document(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"member-" + std::to_string(i) + "\":{\"list\":[1,2,\"" + std::string(200, 'x') +
            "\"],\"nested\":{\"a\":null}}";
  }
  return text + "}";
}

TEST(XrayTunConfigArena, TreesOfAnySizeLiveInTheArenaUntilItCloses) {
  for (int members : {0, 3, 2000}) {
    SCOPED_TRACE(members);
    const std::string text = Document(members);
    auto heap = ReadLenientJson(text);
    ASSERT_TRUE(heap);
    (*heap)["added"] = ConfigJson::array({"a", 1});
    const std::string written = *WriteIndentedJson(*heap);
    EXPECT_EQ(ConfigArena::Current(), nullptr);
    {
      ConfigArena arena;
      EXPECT_EQ(ConfigArena::Current(), &arena);
      auto tree = ReadLenientJson(text);
      ASSERT_TRUE(tree);
      // The containers are the arena's; those of a tree made before it opened are the heap's.
      EXPECT_TRUE(arena.Holds(&tree->get_ref<ConfigJson::object_t&>()));
      EXPECT_FALSE(arena.Holds(&heap->get_ref<ConfigJson::object_t&>()));
      for (auto& [name, member] : tree->get_ref<ConfigJson::object_t&>()) {
        EXPECT_TRUE(arena.Holds(&member.get_ref<ConfigJson::object_t&>())) << name;
        // So are the texts too long to be held inline.
        EXPECT_TRUE(arena.Holds(member["list"][2].get_ref<const ConfigText&>().data())) << name;
      }
      // Built, changed and written as on the heap.
      (*tree)["added"] = ConfigJson::array({"a", 1});
      EXPECT_EQ(*WriteIndentedJson(*tree), written);
      // A heap tree destroyed while the arena is open goes back to the heap.
      *heap = nullptr;
      // A tree of the arena need not be destroyed at all: the arena frees it.
      Abandon(*tree);
      EXPECT_TRUE(tree->is_null());
    }
    EXPECT_EQ(ConfigArena::Current(), nullptr);
  }
}

TEST(XrayTunConfigArena, AnInnerArenaReopensTheOuterOne) {
  ConfigArena outer;
  auto tree = ReadLenientJson(Document(50));
  ASSERT_TRUE(tree);
  {
    ConfigArena inner(1 << 20);
    EXPECT_EQ(ConfigArena::Current(), &inner);
    // A tree of the outer arena changed and destroyed while the inner one is open: its storage
    // stays the outer arena's, never handed to the heap.
    (*tree)["member-1"] = ConfigJson::array({std::string(100, 'y')});
    *tree = nullptr;
  }
  EXPECT_EQ(ConfigArena::Current(), &outer);
}

}  // namespace
}  // namespace vantora::engine
