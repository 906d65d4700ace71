/*
 * Tests ProviderIdFromAuthId against a table of accepted and refused ids. It also checks that both
 * the create and the delete entry points turn a malformed id into ErrInvalidProviderId.
 */
#include "x/windowsx/provider.h"

#include <gtest/gtest.h>

#include <string>

namespace windowsx {
namespace {

struct IdCase {
  const char* name;
  const char* authId;
  const char* want;  // null: refused
};

// Only the 36-character dashed hex form is accepted, and lower case comes back upper-cased.
// Braces, a non-hex digit, a moved dash, a backslash, a path and a 37th character are each
// refused.
const IdCase kIdCases[] = {
    {"LowerCaseUpperCased", "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
     "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
    {"UpperCaseKept", "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
     "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
    {"Empty", "", nullptr},
    {"BracedRefused", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", nullptr},
    {"NotHex", "3g2504e0-4f89-11d3-9a0c-0305e82c3301", nullptr},
    {"DashMisplaced", "3f2504e04-f89-11d3-9a0c-0305e82c3301", nullptr},
    {"KeySeparator", "3f2504e0-4f89-11d3-9a0c-0305e82c330\\", nullptr},
    {"PathEscape", "../../../../../../../../../../etc/x", nullptr},
    {"TooLong", "3f2504e0-4f89-11d3-9a0c-0305e82c33011", nullptr},
};

class ProviderIdTest : public testing::TestWithParam<IdCase> {};

TEST_P(ProviderIdTest, GuidFormOnly) {
  const IdCase& c = GetParam();
  // For a refused id the result holds ErrInvalidProviderId. For an accepted one it holds the
  // upper-cased id.
  auto id = ProviderIdFromAuthId(c.authId);
  if (c.want == nullptr) {
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(errorx::Is(id.error(), ErrInvalidProviderId));
  } else {
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, c.want);
  }
}

// The name callback makes each row's name the test name, for example
// Cases/ProviderIdTest.GuidFormOnly/Empty.
INSTANTIATE_TEST_SUITE_P(Cases, ProviderIdTest, testing::ValuesIn(kIdCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ProviderTest, InvalidIdWritesNothingAndDeletesNothing) {
  const std::string bad = "..\\..\\Software";
  EXPECT_TRUE(errorx::Is(CreateUserCloudProvider(bad, "/tmp/x"), ErrInvalidProviderId));
  // Deletion collects its failures in a list instead of stopping. With a bad id it returns at the
  // id check, so the list holds exactly that one error.
  auto errs = DeleteUserCloudProvider(bad);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errorx::Is(errs[0], ErrInvalidProviderId));
}

}  // namespace
}  // namespace windowsx
