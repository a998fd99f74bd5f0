#include "internal/json/text_fields.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvoro::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The registration answer: two text members.
struct Registration {
  std::string node_id = "before";
  std::string node_key = "before";

  Status Decode(std::string_view text) {
    const TextField fields[] = {{"nodeId", &node_id}, {"nodeKey", &node_key}};
    return DecodeTextFields(text, fields);
  }
};

TEST(DecodeTextFieldsTest, TakesTheNamedStringsInAnyLetterCase) {
  const struct {
    const char* text;
    const char* id;
    const char* key;
  } cases[] = {
      {R"({"nodeId":"n-1","nodeKey":"k-1"})", "n-1", "k-1"},
      {R"({"NODEID":"n-2","nodekey":"k-2"})", "n-2", "k-2"},
      {R"({"NodeId":"n-3"})", "n-3", "before"},
      {" \t\r\n{\"nodeId\" : \"n-4\"}\n ", "n-4", "before"},
      // Absent and null members leave the field alone; so does a top-level null.
      {"{}", "before", "before"},
      {R"({"nodeId":null,"nodeKey":"k"})", "before", "k"},
      {"null", "before", "before"},
      // The last of several spellings wins; a later null does not clear it.
      {R"({"nodeId":"a","NODEID":"b","nodeid":null})", "b", "before"},
      // Other members are skipped whatever they hold, nested names included.
      {R"({"x":[1,{"nodeId":5}],"y":{"nodeId":{"nodeKey":true}},"nodeKey":"k","z":-1.5e300})",
       "before", "k"},
      // Escapes and characters beyond ASCII come through decoded.
      {R"({"nodeId":"a\"b\\c\u00e9\n","nodeKey":"\u2014 ü"})", "a\"b\\c\u00e9\n", "\u2014 ü"},
      {R"({"nodeId":""})", "", "before"},
      // Only ASCII letters fold: the Kelvin sign is not a K.
      {"{\"node\u212Aey\":\"k\"}", "before", "before"},
  };
  for (const auto& c : cases) {
    Registration r;
    const Status s = r.Decode(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(r.node_id, c.id) << c.text;
    EXPECT_EQ(r.node_key, c.key) << c.text;
  }
}

TEST(DecodeTextFieldsTest, Errors) {
  const struct {
    std::string text;
    const char* want;  // part of the error text
  } cases[] = {
      {"", "unexpected end of input"},
      {"  \n", "unexpected end of input"},
      {"not json", "json: parse error at line 1, column 2"},
      {R"({"nodeId":"n-1")", "unexpected end of input"},
      {R"({"nodeId":"n-1"} x)", "expected end of input"},
      {R"({"nodeId":"n-1"}{})", "expected end of input"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{\"nodeId\":\"\xff\"}", "json: parse error"},
      {"{\"nodeId\":\"a\nb\"}", "control character"},
      {R"({"nodeId":5})", R"(json: member "nodeId" is a number, not a string)"},
      {R"({"NODEKEY":true})", R"(json: member "nodeKey" is a boolean, not a string)"},
      {R"({"nodeId":{}})", R"(json: member "nodeId" is an object, not a string)"},
      {R"({"nodeId":["a"]})", R"(json: member "nodeId" is an array, not a string)"},
      {R"(["nodeId"])", "json: cannot decode an array into a record"},
      {R"("n-1")", "json: cannot decode a string into a record"},
      {"42", "json: cannot decode a number into a record"},
      {"false", "json: cannot decode a boolean into a record"},
      // Beyond a double: nlohmann cannot skip it even in an ignored member.
      {R"({"x":1e500})", "json: number overflow"},
  };
  for (const auto& c : cases) {
    Registration r;
    const Status s = r.Decode(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(s.error().message(), Not(HasSubstr("[json.exception"))) << c.text;
  }
}

// A broken token is not repeated in the error: it can be most of a huge body
// and need not be valid UTF-8.
TEST(DecodeTextFieldsTest, ErrorDoesNotRepeatTheBody) {
  const std::string run(100000, '7');
  for (const std::string& body : {"{\"nodeId\":\"" + run + "\x01\xff\"}",
                                  "{\"x\":" + run + "e500}"}) {
    Registration r;
    const Status s = r.Decode(body);
    ASSERT_FALSE(s);
    EXPECT_LT(s.error().message().size(), 300u) << s.error().message();
    EXPECT_THAT(s.error().message(), Not(HasSubstr("7777")));
  }
}

// Nesting in ignored members costs no stack.
TEST(DecodeTextFieldsTest, DeepNestingIsSkipped) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Registration r;
  const Status s = r.Decode("{\"x\":" + deep + ",\"nodeId\":\"n\"}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(r.node_id, "n");
}

}  // namespace
}  // namespace talvoro::json
