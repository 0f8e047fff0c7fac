/*
 * Checks how JSON values are written and read, and the rules for looking into a reply. Expected
 * texts are spelled out in full, because json_text puts a space after a comma or colon and keeps
 * members in the order they were added. The parser tests keep text that is not UTF-8 apart from
 * text that is not JSON, since the two end in different exception types. The last tests cover
 * comparing numbers, telling set values from empty ones and following dotted paths.
 */
#include "core/json.h"
#include "core/errors.h"
#include "support/nested_json.h"

#include <gtest/gtest.h>

#include <functional>

namespace vx {
namespace {

TEST(JsonText, WritesTheConnectorsForm) {
  Json value = Json::object();
  value["a"] = 1;
  value["b"] = Json::array({1.5, 25.0});
  value["c"] = "\xc3\xa9";
  EXPECT_EQ(json_text(value), R"({"a": 1, "b": [1.5, 25.0], "c": "\u00e9"})");
}

TEST(JsonText, KeepsMemberOrderAndEscapesEverythingOutsideAscii) {
  Json value = Json::parse(R"({"z": null, "a": {"y": true, "b": []}, "m": {}})");
  EXPECT_EQ(json_text(value), R"({"z": null, "a": {"y": true, "b": []}, "m": {}})");

  struct Case {
    std::string text;
    std::string written;
  };
  // The last escape is U+1F600: less 0x10000 it leaves 0xF600, whose upper ten bits (0x3d) give
  // d83d and whose lower ten (0x200) give de00. Byte 0x7f is a control character but still ASCII,
  // so it is written as it stands.
  for (const auto& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"quote \" back \\ slash", R"("quote \" back \\ slash")"},
           {"tab\tline\n\x01", R"("tab\tline\n\u0001")"},
           {"\xe2\x82\xac", R"("\u20ac")"},            // euro sign
           {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: a surrogate pair
           {"\x7f", "\"\x7f\""},
       }) {
    EXPECT_EQ(json_text(Json(c.text)), c.written) << c.written;
  }
}

// Exponents come back with a sign and at least two digits, so 2.5e-7 turns into 2.5e-07. The last
// number is 2^64 - 1, which would lose digits if it passed through a double.
TEST(JsonText, NumbersKeepTheirKind) {
  EXPECT_EQ(json_text(Json::parse("[1, -7, 0.1, 1e100, 2.5e-7, 18446744073709551615]")),
            "[1, -7, 0.1, 1e+100, 2.5e-07, 18446744073709551615]");
}

TEST(JsonText, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(json_text(Json(std::string("bad \xff byte"))), ConnectorError);
}

TEST(JsonText, WritesAValueOfAnyDepth) {
  struct Case {
    const char* name;
    std::function<Json(Json)> wrap;
    std::string written;
  } cases[] = {
      {"arrays",
       [](Json inner) {
         Json outer = Json::array();
         outer.push_back(std::move(inner));
         return outer;
       },
       test::nested_arrays(test::DEEP)},
      {"objects",
       [](Json inner) {
         Json outer = Json::object();
         outer["a"] = std::move(inner);
         return outer;
       },
       test::nested_objects(test::DEEP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = 1;
    // Built from the inside out; moving the value means the levels already built are not copied
    // again on each pass.
    for (std::size_t i = 0; i < test::DEEP; ++i) value = c.wrap(std::move(value));
    // A plain comparison keeps a failure from printing both deeply nested texts.
    EXPECT_TRUE(json_text(value) == c.written);
  }
}

// Three of the four inputs have no quotes and so are not JSON either, which shows that the UTF-8
// check has to win. They are a lead byte without its second byte, an encoded surrogate and an
// overlong slash. The MalformedJsonError handler stands first so that the wider one cannot hide
// it.
TEST(ParseJson, InvalidUtf8ComesBeforeInvalidJson) {
  // Not UTF-8: a ConnectorError but not a MalformedJsonError.
  for (std::string bad : {"\"\xff\"", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    try {
      parse_json(bad);
      ADD_FAILURE() << "accepted";
    } catch (const MalformedJsonError&) {
      ADD_FAILURE() << "reported as malformed JSON";
    } catch (const ConnectorError&) {
    }
  }
  EXPECT_THROW(parse_json("{"), MalformedJsonError);
  EXPECT_THROW(parse_json("secret-token-123"), MalformedJsonError);
  try {
    parse_json("secret-token-123");
  } catch (const MalformedJsonError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "echoes the input";
  }
  // "b" comes first only if the parser keeps the order of the text; sorted members would give "a".
  EXPECT_EQ(parse_json(R"({"b": 1, "a": 2})").begin().key(), "b");
}

using test::nested_arrays;

TEST(ParseJson, RefusesDeepNestingAndEveryOtherFailureAsMalformed) {
  // The limit itself is accepted and one level more is refused. The text with the string is
  // already at the limit, so counting even one of its brackets would make it fail.
  EXPECT_NO_THROW(parse_json(nested_arrays(MAX_JSON_DEPTH)));
  // Brackets inside strings do not count, escaped quotes do not end them.
  EXPECT_NO_THROW(parse_json(nested_arrays(MAX_JSON_DEPTH, R"("[[[{\"[[[")")));
  EXPECT_THROW(parse_json(nested_arrays(MAX_JSON_DEPTH + 1)), MalformedJsonError);
  EXPECT_THROW(parse_json(R"({"a": )" + nested_arrays(100000) + "}"), MalformedJsonError);
  EXPECT_THROW(parse_json(std::string(100000, '{')), MalformedJsonError);
  try {
    // 1e999 is well-formed JSON but beyond the range of a double, and it must still end as
    // MalformedJsonError.
    parse_json(R"({"modelId": 1e999, "secret": "s3cret"})");
    ADD_FAILURE() << "an out-of-range number was accepted";
  } catch (const MalformedJsonError& e) {
    EXPECT_EQ(std::string(e.what()).find("1e999"), std::string::npos) << "echoes the input";
  }
}

TEST(ReplyRules, EqualsNumberAndIsInteger) {
  struct Case {
    const char* json;
    bool equals_one;
    bool integer;
  };
  // equals_number goes by value, so 1.0 and true equal 1 while the string "1" does not. is_integer
  // goes by how the number was written: 1.0 and 1e0 are not integers.
  for (const auto& c : std::vector<Case>{{"1", true, true},
                                         {"1.0", true, false},
                                         {"1e0", true, false},
                                         {"true", true, false},
                                         {"false", false, false},
                                         {"\"1\"", false, false},
                                         {"2", false, true},
                                         {"null", false, false}}) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(equals_number(v, 1), c.equals_one) << c.json;
    EXPECT_EQ(is_integer(v), c.integer) << c.json;
  }
  EXPECT_TRUE(equals_number(Json::parse("false"), 0));
}

TEST(ReplyRules, IsSet) {
  for (const char* unset : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(is_set(Json::parse(unset))) << unset;
  }
  // Containers count by having members, not by what these hold, so [0] and an object with a null
  // member are set.
  for (const char* set : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}"}) {
    EXPECT_TRUE(is_set(Json::parse(set))) << set;
  }
  EXPECT_FALSE(is_set(nullptr));
}

TEST(ReplyRules, DottedPaths) {
  // A missing member gives a null pointer, at the end of the path or on the way, whereas a member
  // that holds null gives a pointer to that null. Callers have to tell the two apart before they
  // dereference.
  Json reply = Json::parse(R"({"state": {"flags": {"ready": true}, "text": "x", "none": null}})");
  EXPECT_EQ(*reply_member(reply, "state.flags.ready"), true);
  EXPECT_EQ(reply_member(reply, "state.missing"), nullptr);
  EXPECT_EQ(reply_member(reply, "missing.on.the.way"), nullptr);
  EXPECT_TRUE(reply_member(reply, "state.none")->is_null());
  // Present but not an object on the way, or a reply that is not an object:
  // a plain failure, never a sentence for the user.
  EXPECT_THROW(reply_member(reply, "state.text.x"), PlainFailure);
  EXPECT_THROW(reply_member(reply, "state.none.x"), PlainFailure);
  EXPECT_THROW(reply_member(Json::parse("[]"), "a"), PlainFailure);
  EXPECT_THROW(reply_member(Json(nullptr), "a"), PlainFailure);
}

}  // namespace
}  // namespace vx
