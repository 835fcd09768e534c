// The tick runs ten times a second: its cost must not grow with the texts
// of the policy. An entry with a label of megabytes must cost the tick what
// a short one costs, so the tick may not copy labels, icons, reasons or
// group labels. Every allocation is watched while one tick runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine_fixture.h"

namespace {

// The largest single allocation of this thread while a Watch is alive.
thread_local std::size_t* largest_allocation = nullptr;

}  // namespace

// The test binary's allocator: malloc, noting sizes while a Watch is alive.
// Deletion stays the library's (free).
void* operator new(std::size_t size) {
  if (largest_allocation != nullptr && size > *largest_allocation) *largest_allocation = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace kelvarin_core::testing {
namespace {

class Watch {
 public:
  Watch() { largest_allocation = &largest_; }
  ~Watch() { largest_allocation = nullptr; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  std::size_t largest() const { return largest_; }

 private:
  std::size_t largest_ = 0;
};

constexpr std::size_t kBig = 1 << 20;        // one text of the policy
constexpr std::size_t kAllowed = 64 * 1024;  // far below any copy of one

class TickCost : public EngineTest {};

TEST_F(TickCost, NoTextOfThePolicyIsCopiedByATick) {
  const std::string big(kBig, 'x');
  const LocalDateTime now = at(2025, 6, 6, 12, 0);
  Group group = make_group("g");
  group.label = big;
  // Every path of an evaluation that carries a text: a group closed for the
  // day (its label goes into the reason), a disabled entry (its reason
  // text), an entry that is available (label and icon in its view).
  Entry member = make_entry("member");
  member.group = group.id;
  member.label = big;
  member.icon = big;
  Entry disabled = make_entry("disabled");
  disabled.disabled = true;
  disabled.disabled_reason = big;
  disabled.label = big;
  Entry open = make_entry("open");
  open.label = big;
  open.icon = big;
  Policy policy;
  policy.groups = {group};
  policy.entries = {member, disabled, open};
  override_day(group_subject("g"), now.date, false, std::nullopt);
  build(policy);

  {
    Watch watch;
    EXPECT_EQ(engine->tick(mono(0), now).size(), 1u) << "the first tick reports the set";
    EXPECT_LT(watch.largest(), kAllowed);
  }
  {
    Watch watch;
    EXPECT_TRUE(engine->tick(mono(1), now.add(secs(1))).empty());
    EXPECT_LT(watch.largest(), kAllowed);
  }
  // With a session running every entry has one more reason.
  launch("open", now, mono(2));
  {
    Watch watch;
    EXPECT_EQ(engine->tick(mono(3), now.add(secs(3))).size(), 1u) << "open is taken";
    EXPECT_LT(watch.largest(), kAllowed);
  }
  // The read models still show every text whole.
  const auto state = engine->get_state();
  ASSERT_EQ(state.entries.size(), 3u);
  EXPECT_EQ(state.entries[2].label.size(), kBig);
  EXPECT_EQ(state.entries[2].icon_ref->size(), kBig);
}

}  // namespace
}  // namespace kelvarin_core::testing
