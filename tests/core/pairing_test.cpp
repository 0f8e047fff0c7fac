/*
 * Feeds pairing codes and saved records to the checks and compares the exact sentence a user would
 * get. Most cases start from one valid record, change a member, encode the result as a code and
 * reduce the outcome to a string, so that acceptance, a user sentence and an internal failure fit
 * in one table. The saved-record test runs the same rules on a record that may have lost its
 * secret.
 */
#include "core/pairing.h"
#include "core/errors.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// Both are just the accepted size: 64 characters for the secret, 36 for the id. The tables below
// step one character off these lengths or switch to upper case.
const std::string SECRET(64, 'a');
const std::string ID = "0123abcd-4567-89ef-0123-456789abcdef";

// The origin is asked for rather than written out, so the record matches whatever service address
// the checks use.
Json valid_record() {
  Json r = Json::object();
  r["origin"] = service_origin();
  r["version"] = 1;
  r["kind"] = "octoprint";
  r["secret"] = SECRET;
  r["id"] = ID;
  return r;
}

// The prefix is four characters long, which the tests below count on when they cut it off or work
// out lengths.
std::string code_for(const Json& value) {
  return "VX1." + base64url_encode(json_text(value));
}

// Gives the sentence of a ConnectorError, "plain: " and the message for other exceptions, or
// "accepted". The ConnectorError handler has to come first, or its sentences would be marked as
// plain too.
std::string refusal(const std::string& code, bool development = false) {
  try {
    pairing_code(code, development);
  } catch (const ConnectorError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("plain: ") + e.what();
  }
  return "accepted";
}

// Each call edits a fresh record, so cases cannot affect one another. The plain function pointer
// takes only lambdas without captures.
std::string refusal_of(void (*edit)(Json&), bool development = false) {
  Json r = valid_record();
  edit(r);
  return refusal(code_for(r), development);
}

// COPY answers a wrong prefix or too long a code, NOT_OURS a wrong origin, version or kind, and
// INCOMPLETE a missing or misshapen secret or id.
const std::string COPY = "Copy the pairing code from My 3D Printers.";
const std::string NOT_OURS = "This pairing code is not for Vorlantix.";
const std::string INCOMPLETE = "Pairing code is incomplete.";

TEST(PairingCode, DecodesTheWholeObjectWithExtraMembersInOrder) {
  Json r = valid_record();
  r["label"] = "Workshop";
  Json decoded = pairing_code(code_for(r));
  // Comparing the written texts also compares member order, and shows that the unknown label
  // survives.
  EXPECT_EQ(json_text(decoded), json_text(r));
  EXPECT_EQ(json_text(pairing_code(code_for(r) + "==")), json_text(r)) << "padding is ignored";
  Json www = valid_record();
  www["origin"] = service_origin_www();
  EXPECT_EQ(refusal(code_for(www)), "accepted");
}

TEST(PairingCode, LengthLimitIsFourThousandCharacters) {
  Json r = valid_record();
  std::string code;
  // One more byte of padding lengthens the code by little more than a character, so the loop can
  // stop right at the limit: 4 for the prefix and 3996 = 999 * 4 of base64, which hold up to 2997
  // bytes of JSON.
  for (std::size_t pad = 2000; pad < 4000; ++pad) {
    r["pad"] = std::string(pad, 'x');
    code = code_for(r);
    if (code.size() >= 4000) break;
  }
  ASSERT_EQ(code.size(), 4000u);
  EXPECT_EQ(refusal(code), "accepted");
  // The extra character leaves 3997 of base64, a length no encoding has. Getting COPY instead of
  // the sentence about that shows the size is checked first.
  EXPECT_EQ(refusal(code + "A"), COPY);
}

TEST(PairingCode, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(Json&);
    bool development;
    std::string sentence;
  };
  // Null, false, 0 and a missing origin are refused like a foreign one, but true or an array is a
  // plain failure. The version is compared by value, so 1.0 passes and "1" does not. An id needs
  // the right length and characters only; hyphens may stand anywhere.
  const std::vector<Case> cases = {
      {"trailing slash origin", [](Json& r) { r["origin"] = service_origin() + "/"; }, false,
       NOT_OURS},
      {"null origin", [](Json& r) { r["origin"] = nullptr; }, false, NOT_OURS},
      {"false origin", [](Json& r) { r["origin"] = false; }, false, NOT_OURS},
      {"zero origin", [](Json& r) { r["origin"] = 0; }, false, NOT_OURS},
      {"no origin", [](Json& r) { r.erase("origin"); }, false, NOT_OURS},
      {"version text", [](Json& r) { r["version"] = "1"; }, false, NOT_OURS},
      {"version 2", [](Json& r) { r["version"] = 2; }, false, NOT_OURS},
      {"version 1.0", [](Json& r) { r["version"] = 1.0; }, false, "accepted"},
      {"unknown kind", [](Json& r) { r["kind"] = "klipper"; }, false, NOT_OURS},
      {"each kind", [](Json& r) { r["kind"] = "anycubic-lan"; }, false, "accepted"},
      {"upper-case secret", [](Json& r) { r["secret"] = std::string(64, 'A'); }, false, INCOMPLETE},
      {"secret of 63", [](Json& r) { r["secret"] = std::string(63, 'a'); }, false, INCOMPLETE},
      {"secret of 65", [](Json& r) { r["secret"] = std::string(65, 'a'); }, false, INCOMPLETE},
      {"no secret", [](Json& r) { r.erase("secret"); }, false, INCOMPLETE},
      {"id of hyphens", [](Json& r) { r["id"] = std::string(36, '-'); }, false, "accepted"},
      {"id of 35", [](Json& r) { r["id"] = std::string(35, 'a'); }, false, INCOMPLETE},
      {"id upper case", [](Json& r) { r["id"] = std::string(36, 'A'); }, false, INCOMPLETE},
      {"dev localhost", [](Json& r) { r["origin"] = "http://localhost:3000"; }, true, "accepted"},
      {"dev loopback", [](Json& r) { r["origin"] = "http://127.0.0.1:8080"; }, true, "accepted"},
      {"dev trailing slash", [](Json& r) { r["origin"] = "http://localhost:3000/"; }, true,
       NOT_OURS},
      {"dev https", [](Json& r) { r["origin"] = "https://localhost:3000"; }, true, NOT_OURS},
      {"localhost outside dev", [](Json& r) { r["origin"] = "http://localhost:3000"; }, false,
       NOT_OURS},
      {"loopback outside dev", [](Json& r) { r["origin"] = "http://127.0.0.1:8080"; }, false,
       NOT_OURS},
      {"origin array", [](Json& r) { r["origin"] = Json::array({1}); }, false, "plain"},
      {"origin true", [](Json& r) { r["origin"] = true; }, false, "plain"},
      {"secret number", [](Json& r) { r["secret"] = 5; }, false, "plain"},
      {"id number after good secret", [](Json& r) { r["id"] = 5; }, false, "plain"},
      {"id number after bad secret",
       [](Json& r) {
         // The secret is judged before the id, so its sentence comes out and the number in the id
         // is not reached.
         r["secret"] = "x";
         r["id"] = 5;
       },
       false, INCOMPLETE},
      {"bracket origin", [](Json& r) { r["origin"] = "http://[::1"; }, false, "Invalid IPv6 URL."},
  };
  for (const auto& c : cases) {
    std::string got = refusal_of(c.edit, c.development);
    // "plain" is a marker, not a full expected text: only the prefix set by refusal is compared,
    // as the message after it is not for users.
    if (c.sentence == "plain") {
      EXPECT_EQ(got.rfind("plain: ", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.sentence) << c.name;
    }
  }
}

TEST(PairingCode, RefusesMalformedText) {
  // Only the case of the prefix is wrong here; the rest is a valid code.
  EXPECT_EQ(refusal("vx1." + code_for(valid_record()).substr(4)), COPY);
  EXPECT_EQ(refusal(""), COPY);
  EXPECT_EQ(refusal("VX1.a"), "The pairing code has a length that no base64 encoding has.");
  // Two accented letters are four bytes, a length base64 allows, so only the character check can
  // refuse them.
  EXPECT_EQ(refusal("VX1.\xc3\xa9\xc3\xa9"), "The pairing code contains characters outside ASCII.");
  EXPECT_THROW(pairing_code("VX1." + base64url_encode("not json")), MalformedJsonError);
  // Valid JSON that is not an object is a plain failure, unlike text that does not parse.
  EXPECT_EQ(refusal("VX1." + base64url_encode("[1]")).rfind("plain: ", 0), 0u);
  try {
    pairing_code("VX1." + base64url_encode("\"\xff\""));
    ADD_FAILURE();
  } catch (const MalformedJsonError&) {
    ADD_FAILURE() << "not UTF-8 is not malformed JSON";
  } catch (const ConnectorError&) {
  }
}

TEST(SavedRecord, PassesAsTheCodeItCameFrom) {
  Json saved = valid_record();
  // A record without a secret passes here, although a pairing code without one is refused.
  saved.erase("secret");
  saved["url"] = "http://192.168.1.50";
  saved["token"] = std::string(64, 'b');
  EXPECT_NO_THROW(check_saved_record(saved, false));

  // Only a missing secret is excused; one that is present but empty is still held to the 64
  // characters.
  Json empty_secret = saved;
  empty_secret["secret"] = "";
  try {
    check_saved_record(empty_secret, false);
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), INCOMPLETE);
  }

  // The length limit holds for saved records as well: 3000 characters of key alone take 4000 in
  // base64, before the prefix and the other members.
  Json long_key = saved;
  long_key["apiKey"] = std::string(3000, 'k');
  try {
    check_saved_record(long_key, false);
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), COPY);
  }

  // A localhost origin passes only while the development flag is given, even for a record that was
  // already stored.
  Json development = saved;
  development["origin"] = "http://localhost:3000";
  EXPECT_NO_THROW(check_saved_record(development, true));
  EXPECT_THROW(check_saved_record(development, false), ConnectorError);
  EXPECT_FALSE(saved.contains("secret")) << "the check changes nothing";
}

}  // namespace
}  // namespace vx
