/*
 * Runs fixed inputs through the reader, the two printing functions and the member look-ups, and
 * compares the results with expected values or exact texts. The table-driven tests loop over a
 * local array and stream the input or the wanted text into the failure message, so that a failing
 * row can be found. Several tests pass what the reader returned straight to Write, so nesting
 * depth, negative zero and shortest digits have to survive both directions. The tests share no
 * state and can run in any order.
 */
#include "internal/json/json.h"
#include "internal/json/members.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace talvoro::json {
namespace {

// ---- ParseObject ------------------------------------------------------------

TEST(ParseObjectTest, AcceptsExactlyOneObject) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{\"type\":\"hello.ok\"} \n", true},
      {"{\"a\":{\"b\":[1,{\"c\":null}]}}", true},
      {"", false},
      {"   ", false},
      {"null", false},
      {"[]", false},
      {"[{}]", false},
      {"42", false},
      {"\"text\"", false},
      {"{} {}", false},
      {"{}x", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"{\"a\":1", false},
      {"\xEF\xBB\xBF{}", false},           // a byte-order mark is not white space
      {"{\"a\":\"\xC3\x28\"}", false},     // invalid UTF-8 in a string
      {"{\"a\":\"tab\there\"}", false},    // raw control character in a string
      {"{/*c*/}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseObject(c.text).has_value(), c.ok) << c.text;
  }
}

// The builder's key() fetches its slot with operator[], so the second "type" gets the slot of the
// first and "x" replaces "job.assign". The job object read in between is untouched.
TEST(ParseObjectTest, KeepsMembersAndDuplicateNameTakesLastValue) {
  auto v = ParseObject(R"({"type":"job.assign","job":{"id":"j1"},"type":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["type"], "x");
  EXPECT_TRUE((*v)["job"].is_object());
  EXPECT_EQ((*v)["job"]["id"], "j1");
}

// The rows reach the builder by different routes. 9007199254740993 is 2^53 + 1, halfway between
// two doubles, and rounds to the even one, 2^53. 18446744073709551615 is 2^64 - 1, arrives as an
// unsigned integer and rounds up to 2^64. The 30-digit number fits no 64-bit integer, so the lexer
// reports it as a float.
TEST(ParseObjectTest, EveryNumberBecomesADouble) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {R"({"n":0})", 0.0},
      {R"({"n":42})", 42.0},
      {R"({"n":-7})", -7.0},
      {R"({"n":1.5})", 1.5},
      {R"({"n":9007199254740993})", 9007199254740992.0},  // rounds as a double would
      {R"({"n":18446744073709551615})", 18446744073709551616.0},
      {R"({"n":-9223372036854775808})", -9223372036854775808.0},
      {R"({"n":123456789012345678901234567890})", 1.2345678901234568e29},
      {R"({"n":1e400})", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    auto v = ParseObject(c.text);
    // An infinite want marks a row that may be refused. It has to be handled before the ASSERT
    // below, which would end the test on an empty result.
    if (std::isinf(c.want)) {
      // nlohmann refuses numbers beyond the double range; refusing is fine,
      // a wrong value is not.
      if (v) ADD_FAILURE() << c.text << " parsed to " << (*v)["n"];
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    const Value& n = (*v)["n"];
    // The stored kind is checked by itself, because get<double>() would also convert an integer
    // and the value comparison would still pass.
    EXPECT_TRUE(n.is_number_float()) << c.text;
    EXPECT_EQ(n.get<double>(), c.want) << c.text;
  }
}

// -0.0 == 0.0 is true, so only signbit can tell them apart. "-0" comes in through number_integer
// and "-0.0" through number_float, and both must keep the sign. Write then prints the sign and the
// single digit 0.
TEST(ParseObjectTest, NegativeZeroStaysNegative) {
  auto v = ParseObject(R"({"a":-0,"b":-0.0})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::signbit((*v)["a"].get<double>()));
  EXPECT_TRUE(std::signbit((*v)["b"].get<double>()));
  EXPECT_EQ(Write(*v), R"({"a":-0,"b":-0})");
}

// Nested(3, '[', ']') gives {"a":[[]]}, one object and two arrays. At depth 1 there are no
// brackets, so a 0 stands in as the member's value to keep the text valid. depth must be at least
// 1, since depth - 1 becomes an unsigned length.
std::string Nested(int depth, char open, char close) {
  // depth containers in total, the outermost being an object.
  std::string inner(static_cast<std::size_t>(depth - 1), open);
  inner += std::string(static_cast<std::size_t>(depth - 1), close);
  return "{\"a\":" + (depth > 1 ? inner : std::string("0")) + "}";
}

// Open() refuses a container when kMaxDepth of them are already open, so 512 levels pass and the
// 513th fails. Both sides of the limit are tested, with arrays and with objects.
TEST(ParseObjectTest, NestingLimit) {
  EXPECT_TRUE(ParseObject(Nested(kMaxDepth, '[', ']')));
  EXPECT_FALSE(ParseObject(Nested(kMaxDepth + 1, '[', ']')));

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"k\":";
  // The innermost value is a scalar, which opens no level, so the text is exactly kMaxDepth deep.
  objects += "1";
  for (int i = 0; i < kMaxDepth; ++i) objects += "}";
  auto deep = ParseObject(objects);
  ASSERT_TRUE(deep);
  // The writer must cope with whatever the reader accepts.
  EXPECT_EQ(Write(*deep), objects);
  // One more object around the accepted text makes 513 levels.
  EXPECT_FALSE(ParseObject("{\"k\":" + objects + "}"));
}

// The first and third texts are stopped by the depth limit after 512 open containers, long before
// their end. The second is refused at its first bracket, because the top must be an object. None
// of them is ever closed, so the point is that the calls return at all.
TEST(ParseObjectTest, HugeNestingIsRefusedWithoutCrashing) {
  const std::string brackets(1 << 20, '[');
  EXPECT_FALSE(ParseObject("{\"a\":" + brackets));
  EXPECT_FALSE(ParseObject(brackets));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ParseObject(objects));
}

// ---- ParseValue -------------------------------------------------------------

TEST(ParseValueTest, AnyKindOfValueUnderTheSameRules) {
  // An empty want means the text must be refused. The expected containers are written with 1.0 and
  // 2.0 so that they hold doubles too. The byte-order mark and the 1 after it are separate
  // literals, because a hex escape would otherwise take in the digit.
  const struct {
    const char* text;
    std::optional<Value> want;
  } cases[] = {
      {R"( {"b":[1,"x"],"a":null} )", Value::parse(R"({"a":null,"b":[1.0,"x"]})")},
      {"[1,2]", Value::parse("[1.0,2.0]")},
      {R"("text")", Value("text")},
      {"42", Value(42.0)},
      {"true", Value(true)},
      {"null", Value(nullptr)},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"[1,", std::nullopt},
      {"\xEF\xBB\xBF" "1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = ParseValue(c.text);
    ASSERT_EQ(v.has_value(), c.want.has_value()) << c.text;
    // Both sides are empty here, and the comparison below would dereference them.
    if (!v) continue;
    EXPECT_EQ(*v, *c.want) << c.text;
    // Numbers arrive as doubles, as in control messages.
    if (v->is_number()) {
      // Value(42) == Value(42.0) holds in nlohmann, so the comparison above would not notice a
      // number kept as an integer.
      EXPECT_TRUE(v->is_number_float()) << c.text;
    }
  }
  // With any kind allowed at the top, the outermost array counts as the first level, so the limit
  // is the same 512.
  const std::string brackets(kMaxDepth + 1, '[');
  EXPECT_FALSE(ParseValue(brackets + std::string(kMaxDepth + 1, ']')));
  EXPECT_TRUE(ParseValue(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
}

// ---- Write -----------------------------------------------------------------

TEST(WriteTest, Compact) {
  Value v = Value::object();
  // Value::array is spelled out because nlohmann may read a plain braced list as an object when
  // its elements look like name and value pairs.
  v["list"] = Value::array({1, "two", nullptr, true, false, Value::object(), Value::array()});
  v["nested"]["x"] = Value::array({Value::array({Value::array()})});
  EXPECT_EQ(Write(v),
            R"({"list":[1,"two",null,true,false,{},[]],"nested":{"x":[[[]]]}})");
  // A scalar at the top is written at once and puts no frame on the writer's stack.
  EXPECT_EQ(Write(Value()), "null");
  EXPECT_EQ(Write(Value("s")), R"("s")");
}

// std::string compares bytes as unsigned, so "é", which starts with 0xC3 in UTF-8, comes after
// 0x7F even where char is signed. A prefix comes first: "a" before "aa".
TEST(WriteTest, MembersInByteOrderAtEveryLevel) {
  Value v = Value::object();
  // Inserted in an order that is neither byte order nor its reverse.
  for (const char* k : {"b", "é", "B", "a", "_", "Z", "aa", "1", "~", "\x7f", "z"}) {
    v[k] = 0;
  }
  v["m"]["y"] = 1;
  v["m"]["X"] = 2;
  v["m"]["ä"] = 3;
  EXPECT_EQ(Write(v),
            "{\"1\":0,\"B\":0,\"Z\":0,\"_\":0,\"a\":0,\"aa\":0,\"b\":0,"
            "\"m\":{\"X\":2,\"y\":1,\"ä\":3},\"z\":0,\"~\":0,\"\x7f\":0,\"é\":0}");
}

TEST(WriteTest, StringEscapes) {
  struct Case {
    // A std::string rather than a C string, so that a row can hold a NUL byte.
    std::string in;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"\xE2\x80\x94 em dash, é, 中, \xF0\x9F\x98\x80", "\xE2\x80\x94 em dash, é, 中, \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays as it is
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xFFz", "a\\ufffdz"},
      {"\x80\xBF", "\\ufffd\\ufffd"},
      {"\xC0\x80", "\\ufffd\\ufffd"},             // overlong NUL
      {"\xC1\xBF", "\\ufffd\\ufffd"},             // overlong
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},  // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong 4-byte
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate U+D800
      {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},  // surrogate U+DFFF
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xE2\x82", "\\ufffd\\ufffd"},             // truncated at the end
      {"\xE2\x82z", "\\ufffd\\ufffdz"},           // truncated in the middle
      {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xC3\xA9\xC3", "é\\ufffd"},
      {"\xE2\x82<", "\\ufffd\\ufffd\\u003c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(Value(c.in)), "\"" + c.want + "\"") << testing::PrintToString(c.in);
  }
  // Member names follow the same rules.
  Value v = Value::object();
  // The value keeps the name's raw bytes; escaping and repair happen only while writing.
  v["<\xFF>"] = 1;
  EXPECT_EQ(Write(v), "{\"\\u003c\\ufffd\\u003e\":1}");
}

TEST(WriteTest, Numbers) {
  struct Case {
    // The C++ type passed to Value decides the stored kind, and with it whether the integer or the
    // double branch of the writer runs.
    Value v;
    const char* want;
  };
  const Case cases[] = {
      // Integers the node builds itself.
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      // Doubles: shortest form that reads back, no ".0".
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(3.0), "3"},
      {Value(1.5), "1.5"},
      {Value(-2.25), "-2.25"},
      {Value(0.1), "0.1"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(123456789.0), "123456789"},
      {Value(9007199254740993.0), "9007199254740992"},
      {Value(1152921504606846976.0), "1152921504606847000"},  // 2^60: shortest digits, zero padded
      {Value(1e20), "100000000000000000000"},
      {Value(123456789012345680000.0), "123456789012345680000"},
      {Value(1e21), "1e+21"},
      {Value(1.5e21), "1.5e+21"},
      {Value(-1e21), "-1e+21"},
      {Value(1e100), "1e+100"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(0.000001), "0.000001"},
      {Value(0.0000012345), "0.0000012345"},
      {Value(1e-7), "1e-7"},
      {Value(-1.5e-7), "-1.5e-7"},
      {Value(1.2e-10), "1.2e-10"},
      {Value(5e-324), "5e-324"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  // 2^60 has the 16 shortest digits 1152921504606847 and exponent 18, so 19 integer digits are
  // needed and three zeros are added. 0.0000012345 has exponent -6, which puts five zeros between
  // the point and the digits.
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.v), c.want) << c.want;
  }
}

TEST(WriteTest, ReceivedNumbersWriteBackInShortestForm) {
  // What arrives is written back in the shortest form of the same double.
  const char* texts[] = {
      R"({"n":1.0})",   R"({"n":1e2})",     R"({"n":0.10})",  R"({"n":12345678901234567890})",
      R"({"n":1E-7})",  R"({"n":2.5e+25})", R"({"n":-0.0})",
  };
  // Paired with texts by index, so both arrays must keep the same length and order.
  const char* want[] = {
      R"({"n":1})",     R"({"n":100})",     R"({"n":0.1})",   R"({"n":12345678901234567000})",
      R"({"n":1e-7})",  R"({"n":2.5e+25})", R"({"n":-0})",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto v = ParseObject(texts[i]);
    ASSERT_TRUE(v) << texts[i];
    EXPECT_EQ(Write(*v), want[i]);
  }
}

// ---- FormatValue -------------------------------------------------------------

TEST(FormatValueTest, GeneralForm) {
  // The form of a double depends on its decimal exponent: 999999 has 5 and stays plain, 1000000
  // has 6 and becomes 1e+06; 0.0001 has -4 and stays plain, 0.00001 has -5 and becomes 1e-05.
  // Integers and everything inside a container go through Write instead, so a string is escaped
  // there but not at the top.
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value(), "<nil>"},
      {Value("not <escaped> \"at all\""), "not <escaped> \"at all\""},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(42), "42"},
      {Value(-7), "-7"},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(3.0), "3"},
      {Value(1.5), "1.5"},
      {Value(123456.0), "123456"},
      {Value(999999.0), "999999"},
      {Value(1000000.0), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1e21), "1e+21"},
      {Value(1e100), "1e+100"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(-1.5e-7), "-1.5e-07"},
      {Value(5e-324), "5e-324"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value::array(), "[]"},
      {Value::array({"a", 1.5, nullptr}), R"(["a",1.5,null])"},
      {Value{{"code", 4.0}, {"msg", "<x>"}}, R"({"code":4,"msg":"\u003cx\u003e"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
  }
}

// One member looked up the way every reader of messages does: absent, of
// another kind, or not in an object at all.
TEST(MembersTest, LookUps) {
  // The double braces make "obj" an object with one member; single braces would make it the array
  // ["a",null].
  const Value msg = {{"id", "j-1"}, {"n", 2.0}, {"obj", {{"a", nullptr}}}};
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(Member(msg, "n"), nullptr);
  EXPECT_EQ(*Member(msg, "n"), 2.0);
  EXPECT_EQ(Member(msg, "missing"), nullptr);
  EXPECT_EQ(Member(Value::array({1, 2}), "n"), nullptr);
  EXPECT_EQ(Member(Value("text"), "n"), nullptr);

  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(MemberOrNull(msg, "obj"), (Value{{"a", nullptr}}));
  EXPECT_TRUE(MemberOrNull(msg, "missing").is_null());
  EXPECT_TRUE(MemberOrNull(Value(nullptr), "id").is_null());

  EXPECT_EQ(StringMember(msg, "id"), std::optional<std::string>("j-1"));
  // A number is not turned into text: a member of another kind gives the same result as a missing
  // one.
  EXPECT_EQ(StringMember(msg, "n"), std::nullopt);
  EXPECT_EQ(StringMember(msg, "missing"), std::nullopt);
  EXPECT_EQ(StringMemberOrEmpty(msg, "id"), "j-1");
  EXPECT_EQ(StringMemberOrEmpty(msg, "obj"), "");
  EXPECT_EQ(StringMemberOrEmpty(Value::array(), "id"), "");
}

}  // namespace
}  // namespace talvoro::json
