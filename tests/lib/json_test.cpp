#include "lib/core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillet {
namespace {

// Each text holds exactly `values` values: it parses with that many allowed
// and gives nothing with one fewer. Keys are no values; brackets, quotes and
// colons inside strings count for nothing.
TEST(ParseJson, CountsValuesExactly) {
    struct Case {
        const char* text;
        std::size_t values;
    };
    for (const Case c : {
             Case{R"("just a text")", 1},
             Case{"  -12.5e3 ", 1},
             Case{"[]", 1},
             Case{R"([1, -2.5e3, true, false, null, "x"])", 7},
             Case{R"({"a" : "b", "c":{}})", 3},
             Case{R"({"k":{"k2":[[], {}]}})", 5},
             Case{R"(["a\"b:[{", "c\\", {"d\"":"e"}])", 5},
             Case{R"({"same":1,"same":2})", 3},
         }) {
        EXPECT_TRUE(parse_json(c.text, kJsonDepthLimit, c.values)) << c.text;
        EXPECT_FALSE(parse_json(c.text, kJsonDepthLimit, c.values - 1)) << c.text;
    }
}

}  // namespace
}  // namespace quillet
