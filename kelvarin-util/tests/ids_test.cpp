/*
 * Tests the identifier types from their text forms. Generated client and session ids must be
 * distinct version-4 UUID text of 36 lowercase characters, and session ids must parse back from
 * that text. LimitSubject::from_str treats only an exact lowercase "group:" prefix as a group and
 * keeps everything after the first such prefix as the id. An entry whose own id starts with that
 * prefix therefore reads back as a group. Debug forms quote the id with C-style escapes.
 */
#include "kelvarin_util/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace kelvarin_util::ids {
namespace {

TEST(Ids, GeneratedIdsAreDistinctVersion4Uuids) {
  // The 13th hex digit must be 4 and the 17th one of 8, 9, a or b, which are the fixed version and
  // variant digits of a random UUID; only lowercase hex matches.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::unordered_set<ClientId> seen;
  for (int i = 0; i < 200; ++i) {
    const ClientId id = ClientId::generate();
    const std::string text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    // A false second from insert means an equal id was already generated earlier in this loop.
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << text;
  }
  EXPECT_NE(SessionId::generate(), SessionId::generate());
}

TEST(Ids, SessionIdTextReadsBack) {
  const SessionId id = SessionId::generate();
  auto back = SessionId::parse(id.to_string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  // Uppercase input is accepted, but to_string prints lowercase, so the text does not read back
  // byte for byte.
  auto upper = SessionId::parse("3F2B8C1E-5A47-4D2E-9B1F-0C6D7E8F9A01");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->to_string(), "3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a01");
  // Rejected in turn: empty text, one character short (35), an underscore in place of the first
  // hyphen, and a non-hex last character.
  for (const char* bad :
       {"", "3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a0", "3f2b8c1e_5a47-4d2e-9b1f-0c6d7e8f9a01",
        "3f2b8c1e-5a47-4d2e-9b1f-0c6d7e8f9a0g"}) {
    EXPECT_FALSE(SessionId::parse(bad).has_value()) << bad;
  }
}

TEST(Ids, LimitSubjectFromStr) {
  struct Case {
    const char* text;
    bool group;
    const char* id;
  };
  // "group:group:x" shows that only the first prefix is stripped; a leading space or a capital G
  // makes the whole text an entry id, and to_string reproduces every input exactly.
  const Case cases[] = {
      {"group:abc", true, "abc"},         {"group:", true, ""},
      {"group", false, "group"},          {"Group:abc", false, "Group:abc"},
      {"group:group:x", true, "group:x"}, {"", false, ""},
      {" group:x", false, " group:x"},
  };
  for (const Case& c : cases) {
    const LimitSubject s = LimitSubject::from_str(c.text);
    EXPECT_EQ(s.is_group(), c.group) << c.text;
    EXPECT_EQ(s.id(), c.id) << c.text;
    EXPECT_EQ(s.to_string(), c.text) << c.text;
  }
}

TEST(Ids, EntrySubjectWithGroupPrefixReadsBackAsGroup) {
  // The entry's id looks like a group subject, so its text cannot be told apart from that of group
  // x.
  const LimitSubject entry = LimitSubject::entry(EntryId("group:x"));
  EXPECT_FALSE(entry.is_group());
  const LimitSubject back = LimitSubject::from_str(entry.to_string());
  EXPECT_TRUE(back.is_group());
  EXPECT_NE(back, entry);
  EXPECT_EQ(LimitSubject::group(GroupId("x")), back);
}

TEST(Ids, DebugForms) {
  EXPECT_EQ(EntryId("games").debug_string(), "EntryId(\"games\")");
  EXPECT_EQ(GroupId("a\"b\\c\n").debug_string(), "GroupId(\"a\\\"b\\\\c\\n\")");
}

}  // namespace
}  // namespace kelvarin_util::ids
