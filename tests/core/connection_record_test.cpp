// The connection record read from JSON and written back as the settings
// store keeps it.
#include "core/connection_record.h"
#include "core/errors.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// A record as an earlier pairing stored it, with members this connector does
// not know (one of them between known ones) and a null one.
const char* STORED =
    R"({"origin":"https://vorlantix.com","version":1,"kind":"prusalink","label":"Workshop",)"
    R"("id":"c0ffee00-0000-4000-8000-000000000001","secret":"abc","url":"http://10.0.0.5",)"
    R"("apiKey":"pa55","username":"maker","token":"t0ken","development":false,)"
    R"("dataDir":"/home/u/data","extra":{"n":[1,2]},"spare":null})";

TEST(ConnectionRecord, ReadsTheKnownMembersAndWritesTheRecordBackUnchanged) {
  ConnectionRecord record = connection_record(parse_json(STORED));
  EXPECT_EQ(record.id, "c0ffee00-0000-4000-8000-000000000001");
  ASSERT_NE(record.kind, nullptr);
  EXPECT_EQ(record.kind->id, PrinterKindId::prusalink);
  EXPECT_EQ(record.url, "http://10.0.0.5");
  EXPECT_EQ(record.api_key, "pa55");
  EXPECT_EQ(record.username, "maker");
  EXPECT_EQ(record.token, "t0ken");
  EXPECT_EQ(record.development, false);
  EXPECT_TRUE(record.unconfirmed());
  EXPECT_EQ(to_json(record).dump(), STORED);

  // A confirmed pairing loses its secret and nothing else; a member set for
  // this start changes in its place.
  record.secret.reset();
  record.data_dir = "/other";
  std::string expected = STORED;
  expected.replace(expected.find(R"("secret":"abc",)"), 15, "");
  expected.replace(expected.find("/home/u/data"), 12, "/other");
  EXPECT_EQ(to_json(record).dump(), expected);
  EXPECT_FALSE(connection_record(to_json(record)).unconfirmed());
}

TEST(ConnectionRecord, NewMembersFollowInTheOrderAPairingWritesThem) {
  ConnectionRecord record = connection_record(
      parse_json(R"({"kind":"octoprint","id":"c0ffee00-0000-4000-8000-000000000001"})"));
  record.url = "";
  record.api_key = "k";
  record.token = "t";
  record.development = true;
  record.printer_identity = "4b8c6f7e";
  record.local_name = "octopi.local";
  EXPECT_EQ(to_json(record).dump(),
            R"({"kind":"octoprint","id":"c0ffee00-0000-4000-8000-000000000001","url":"",)"
            R"("apiKey":"k","token":"t","development":true,"printerIdentity":"4b8c6f7e",)"
            R"("localName":"octopi.local"})");
  // A record read again keeps them, and a move that changes the address
  // changes it in its place.
  ConnectionRecord again = connection_record(to_json(record));
  EXPECT_EQ(again.printer_identity, "4b8c6f7e");
  EXPECT_EQ(again.local_name, "octopi.local");
  EXPECT_FALSE(again.printer_name);
  again.url = "http://10.0.0.9";
  EXPECT_EQ(to_json(again).dump().find(R"("url":"http://10.0.0.9","apiKey")") == std::string::npos,
            false);
}

TEST(ConnectionRecord, RefusesARecordItCannotRunFrom) {
  const char* refused[] = {
      R"([])",
      R"({"id":"x"})",
      R"({"kind":"klipper"})",
      R"({"kind":5})",
      R"({"kind":"octoprint","url":5})",
      R"({"kind":"octoprint","token":["t"]})",
      R"({"kind":"octoprint","development":"yes"})",
      R"({"kind":"octoprint","printerIdentity":7})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(connection_record(parse_json(text)), PlainFailure);
  }
}

}  // namespace
}  // namespace vx
