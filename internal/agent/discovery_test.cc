/*
 * Feeds literal JSON bodies to parseModelList and checks both sides of its contract: which ids
 * come back, and which bodies give an error instead. Two tests walk tables of named cases, and the
 * name is printed on failure to tell which row broke. The last test builds its bodies at run time,
 * since their nesting is too deep to write out.
 */
#include "internal/agent/discovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::agent {
namespace {

using Ids = std::vector<std::string>;

TEST(ParseModelListTest, CollectsIds) {
  const struct {
    const char* name;
    std::string body;
    // An empty list here still means success: a null body or absent data yields no ids, not an
    // error.
    Ids ids;
  } cases[] = {
      {"empty ids dropped, order and duplicates kept",
       R"({"object":"list","data":[{"id":"a"},{"id":""},{"id":"b"},{"id":"a"}]})",
       {"a", "b", "a"}},
      {"member names in any letter case, other members ignored",
       R"({"DATA":[{"Id":"x","owned_by":"me","meta":{"id":"no"}},{"iD":"y"}],"Object":1})",
       {"x", "y"}},
      {"text after the first value is not read", R"({"data":[{"id":"a"}]} {"data": oops)",
       {"a"}},
      {"white space around", " \n\t{ \"data\" : [ { \"id\" : \"a\" } ] }\n", {"a"}},
      {"a later data member replaces an earlier one",
       R"({"data":[{"id":"a"}],"Data":[{"id":"b"}]})", {"b"}},
      {"null stands for absent everywhere", R"({"data":[null,{"id":null},{}]})", {}},
      {"data null", R"({"data":null})", {}},
      {"no data", R"({"models":[{"id":"a"}]})", {}},
      {"null body", "null", {}},
      {"escapes in ids", R"({"data":[{"id":"m\u00e9\/1"}]})", {"m\xc3\xa9/1"}},
  };
  for (const auto& c : cases) {
    auto got = parseModelList(c.body);
    // Stops the test at the first failing row, since *got below needs a value.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.ids) << c.name;
  }
}

TEST(ParseModelListTest, RejectsWrongShapes) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"not JSON", "<html>models</html>"},
      {"cut off", R"({"data":[{"id":"a"})"},
      {"top level array", R"([{"id":"a"}])"},
      {"top level string", R"("a")"},
      {"data an object", R"({"data":{"id":"a"}})"},
      {"data a string", R"({"data":"a"})"},
      {"element a number", R"({"data":[1]})"},
      {"element an array", R"({"data":[["a"]]})"},
      {"id a number", R"({"data":[{"id":5}]})"},
      {"id an object", R"({"data":[{"ID":{"name":"a"}}]})"},
      {"id a bool", R"({"data":[{"id":true}]})"},
  };
  for (const auto& c : cases) {
    auto got = parseModelList(c.body);
    ASSERT_FALSE(got) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test; a
    // message without the prefix gives npos.
    EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u)
        << c.name << ": " << got.error().message();
  }
}

TEST(ParseModelListTest, DeepValuesAreSkippedWithoutATree) {
  // The backend decides how deep an ignored member goes; reading it must not
  // build or recurse into it.
  const size_t depth = 200000;
  // The ids come after the nest, so finding "a" proves that reading resumed correctly behind all
  // 200000 closing brackets.
  std::string body = R"({"extra":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"data":[{"id":"a"}]})";
  auto got = parseModelList(body);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Ids{"a"});

  // The same nest never closed: an ignored member must still be complete, or the body is an error.
  auto cut = parseModelList(R"({"extra":)" + std::string(depth, '['));
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace talvoro::agent
