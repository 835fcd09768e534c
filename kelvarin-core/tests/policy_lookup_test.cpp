// The engine looks entries and groups up by id at every request: a loaded
// policy answers from its index, a copy of it too, and a policy put together
// or changed by hand still finds what its lists hold.
#include <gtest/gtest.h>

#include <string>

#include "kelvarin_config/config.h"
#include "kelvarin_config/policy.h"

namespace {

using kelvarin_config::policy::Entry;
using kelvarin_config::policy::Group;
using kelvarin_config::policy::Policy;
using kelvarin_util::ids::EntryId;
using kelvarin_util::ids::GroupId;
using kelvarin_util::ids::LimitSubject;

constexpr int kGroups = 12;
constexpr int kEntries = 240;

std::string group_id(int g) {
  return "group-" + std::to_string(g);
}
std::string entry_id(int e) {
  return "entry-" + std::to_string(e);
}

// Groups in the file after their members, members spread over the groups;
// every fourth group has a token gate.
Policy loaded_policy() {
  std::string text = "config_version = 1\n";
  for (int e = 0; e < kEntries; ++e) {
    text += "[[entries]]\nid = \"" + entry_id(e) + "\"\nlabel = \"Entry " + std::to_string(e) +
            "\"\ngroup = \"" + group_id(e % kGroups) +
            "\"\nkind = { type = \"process\", command = \"/usr/bin/app-" + std::to_string(e) +
            "\" }\n";
  }
  for (int g = kGroups - 1; g >= 0; --g) {
    text += "[[groups]]\nid = \"" + group_id(g) + "\"\nlabel = \"Group " + std::to_string(g) + "\"\n";
    if (g % 4 == 0) text += "tokens = { from = [\"entry-1\"], minimum_seconds = 60 }\n";
  }
  auto policy = kelvarin_config::parse_config(text);
  if (!policy) throw std::runtime_error(policy.error().message());
  return std::move(*policy);
}

// Every lookup of `policy` answers the item of its own lists, in file order.
void expect_lookups(const Policy& policy) {
  ASSERT_EQ(policy.entries.size(), std::size_t(kEntries));
  for (int e = 0; e < kEntries; ++e) {
    const Entry* entry = policy.get_entry(EntryId(entry_id(e)));
    ASSERT_NE(entry, nullptr) << e;
    EXPECT_EQ(entry, &policy.entries[static_cast<std::size_t>(e)]) << "file order kept";
    const Group* group = policy.group_of(*entry);
    ASSERT_NE(group, nullptr) << e;
    EXPECT_EQ(group->id, GroupId(group_id(e % kGroups)));
    EXPECT_GE(group, policy.groups.data());
    EXPECT_LT(group, policy.groups.data() + policy.groups.size()) << "a group of this policy";
  }
  for (int g = 0; g < kGroups; ++g) {
    const Group* group = policy.get_group(GroupId(group_id(g)));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->label, "Group " + std::to_string(g));
    EXPECT_EQ(policy.tokens_of(LimitSubject::group(GroupId(group_id(g)))) != nullptr, g % 4 == 0);
  }
  EXPECT_EQ(policy.get_entry(EntryId("entry-x")), nullptr);
  EXPECT_EQ(policy.get_entry(EntryId(group_id(0))), nullptr) << "ids of one list only";
  EXPECT_EQ(policy.get_group(GroupId(entry_id(0))), nullptr);
  EXPECT_EQ(policy.get_group(GroupId("")), nullptr);
}

TEST(PolicyLookup, ALoadedPolicyAndItsCopiesFindEveryIdInTheirOwnLists) {
  const Policy loaded = loaded_policy();
  EXPECT_TRUE(loaded.ids.built);
  expect_lookups(loaded);
  const Policy copy = loaded;  // the engine keeps its own
  expect_lookups(copy);
  Policy moved = loaded_policy();
  const Policy target = std::move(moved);
  expect_lookups(target);
}

TEST(PolicyLookup, APolicyChangedByHandIsStillSearchedRight) {
  Policy policy = loaded_policy();
  // Grown: the new entry and group are found, the old ones still are.
  Entry extra = policy.entries.front();
  extra.id = EntryId("late");
  extra.group = GroupId("late-group");
  policy.entries.push_back(extra);
  Group late = policy.groups.front();
  late.id = GroupId("late-group");
  policy.groups.push_back(late);
  EXPECT_EQ(policy.get_entry(EntryId("late")), &policy.entries.back());
  EXPECT_EQ(policy.group_of(policy.entries.back()), &policy.groups.back());
  EXPECT_EQ(policy.get_entry(EntryId(entry_id(7))), &policy.entries[7]);

  // Reordered in place: a stale place is not taken for the id.
  Policy swapped = loaded_policy();
  std::swap(swapped.entries[0], swapped.entries[1]);
  EXPECT_EQ(swapped.get_entry(EntryId(entry_id(0))), &swapped.entries[1]);
  EXPECT_EQ(swapped.get_entry(EntryId(entry_id(1))), &swapped.entries[0]);
  swapped.index();
  EXPECT_EQ(swapped.get_entry(EntryId(entry_id(0))), &swapped.entries[1]);

  // Put together by hand, never indexed; the first of a repeated id counts.
  Policy by_hand;
  by_hand.entries = {policy.entries[3], policy.entries[3], policy.entries[4]};
  EXPECT_EQ(by_hand.get_entry(EntryId(entry_id(3))), &by_hand.entries[0]);
  EXPECT_EQ(by_hand.get_entry(EntryId(entry_id(4))), &by_hand.entries[2]);
  by_hand.index();
  EXPECT_EQ(by_hand.get_entry(EntryId(entry_id(3))), &by_hand.entries[0]);

  // The index is worked out from the lists: it never makes two policies differ.
  Policy unindexed;
  unindexed.service = by_hand.service;
  unindexed.entries = by_hand.entries;
  EXPECT_EQ(unindexed, by_hand);
}

}  // namespace
