#include <gtest/gtest.h>

#include <string_view>

#include "messages.hpp"

namespace tolvane {
namespace {

struct MessageCase {
    std::string_view name;
    std::string_view text;
    std::size_t bytes;
};

// The byte counts are of the UTF-8 form; a lost zero-width joiner, an Arabic letter typed as its
// Persian look-alike or a stray blank changes them.
TEST(Messages, HaveTheirExactUtf8Length) {
    const MessageCase cases[] = {
        {"MSG_OFFICE_NOT_OPENED", MSG_OFFICE_NOT_OPENED, 68},
        {"MSG_CHOOSE_KIND", MSG_CHOOSE_KIND, 49},
        {"MSG_OFFICE_ADDRESS", MSG_OFFICE_ADDRESS, 101},
        {"MSG_CLOSE_OFFICE_FIRST", MSG_CLOSE_OFFICE_FIRST, 82},
        {"MSG_CONNECT_FAILED", MSG_CONNECT_FAILED, 135},
        {"KIND_LABEL_SELF_HOSTED", KIND_LABEL_SELF_HOSTED, 18},
        {"KIND_LABEL_CLOUD", KIND_LABEL_CLOUD, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    }
}

TEST(Messages, KeepTheirLatinWordsAndFullStops) {
    EXPECT_TRUE(MSG_OFFICE_ADDRESS.starts_with("نشانی HTTPS دفتر"));
    EXPECT_TRUE(MSG_CONNECT_FAILED.ends_with("گواهی HTTPS را بررسی کنید."));
    EXPECT_EQ(MSG_CHOOSE_KIND, "نوع میزبانی را انتخاب کنید.");
    EXPECT_EQ(KIND_LABEL_CLOUD, "ابری");
}

}  // namespace
}  // namespace tolvane
