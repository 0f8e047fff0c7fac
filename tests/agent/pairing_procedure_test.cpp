/*
 * Drives pair_connector and connection_error against fakes and compares the exact sentences,
 * status lines and stored records. The Pairing struct holds a fake service, a fake OctoPrint and a
 * temporary data folder; its run methods build a code, collect the reported lines and turn an
 * exception into a "! sentence" string. The tests follow the stages in order (code, printer, save,
 * pair action) and check after a failure that no later stage was reached and what is left on disk.
 * The Kobra tests need a network namespace of their own and are skipped outside it.
 */
#include "agent/pairing_procedure.h"

#include "core/errors.h"
#include "core/pairing.h"
#include "core/settings.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "gateways/bambu.h"
#include "kobra/kobra_trust.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

namespace vx {
namespace {

namespace fs = std::filesystem;

// Travels in the pairing code and must come back unchanged in the pair action, but must not appear
// in the finished connection record.
const std::string SECRET(64, 'e');
const std::string ID = "0123abcd-4567-89ef-0123-456789abcdef";

// These must match the reported texts byte for byte, the ellipsis character included. The last
// line in a list shows how far a pairing got.
const char* const CODE_LINE = "Checking pairing code…";
const char* const PRINTER_LINE = "Checking printer connection…";
const char* const PAIRING_LINE = "Printer found. Pairing with Vorlantix…";

// One pairing against a fake service and a fake OctoPrint, in a folder of
// its own with a sealing key of its own.
struct Pairing {
  Pairing() : cloud("") {  // the token is made by the pairing: accept any
    cloud.start();
    printer.set_key("printer-key");
    temp.use_own_user_key();
  }

  // Returned by value, so a test can change or add a field before encoding it. The origin comes
  // from the fake service, which the constructor has already started.
  Json code_record(const std::string& kind = "octoprint") const {
    Json r = Json::object();
    r["origin"] = cloud.origin();
    r["version"] = 1;
    r["kind"] = kind;
    r["secret"] = SECRET;
    r["id"] = ID;
    return r;
  }
  // A code is the prefix "VX1." followed by the record's JSON text in base64url.
  static std::string code_of(const Json& r) { return "VX1." + base64url_encode(json_text(r)); }

  // Runs the procedure; returns "ok", or "! sentence" with the stage that
  // failed in `failed`.
  std::string run(const std::string& code, const std::string& address,
                  std::string key = "printer-key") {
    // Several tests call run more than once on one Pairing; without this, the lines of an earlier
    // run would show up in the next comparison.
    lines.clear();
    try {
      // Assigned only when the pairing returns, so after a failure `result` still holds the record
      // of the last success.
      result = to_json(pair_connector(
          {.code = code, .address = address, .key = key, .username = "", .local_name = ""}, true,
          data, [this](const StatusLine& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line.text);
          }));
      return "ok";
    } catch (const PairingError& e) {
      // Only a PairingError carries a stage. An exception outside that type leaves run and fails
      // the test instead of passing as a refusal.
      failed = e.stage;
      return std::string("! ") + e.what();
    }
  }
  // The plain good case: a valid OctoPrint code, the fake printer's own address and its right key.
  std::string run() { return run(code_of(code_record()), printer.origin()); }
  // Like run, but for a code of kind "anycubic-lan", without a printer key and with the user's
  // consent passed on. It does not record the stage in `failed`.
  std::string run_kobra(const std::string& address, const LanConsent& lan) {
    lines.clear();
    try {
      result = to_json(pair_connector(
          {.code = code_of(code_record("anycubic-lan")),
           .address = address,
           .key = "",
           .username = "",
           .local_name = ""},
          true, data, [this](const StatusLine& line) { lines.push_back(line.text); }, lan));
      return "ok";
    } catch (const ConnectorError& e) {
      return std::string("! ") + e.what();
    }
  }

  fakes::FakeCloud cloud;
  fakes::FakeOctoPrint printer;
  // Must stay declared above `folder` and `data`: members are initialized in declaration order,
  // and both of them derive from its path.
  test::TempFolder temp{"vx-pairing"};
  const fs::path folder = temp.path();
  // Not const, so that a test can point the pairing at a folder that cannot be created.
  fs::path data = folder / "data";
  std::mutex mutex;
  std::vector<std::string> lines;
  Json result;
  std::optional<PairingStage> failed;
};

TEST(PairConnector, PairsSavesWithoutTheSecretAndReportsEachStage) {
  Pairing p;
  Json code = p.code_record();
  code["label"] = "Workshop";
  // Spaces after the code, and spaces and a slash around the address, stand for a careless paste.
  // The url check below expects the bare origin, so they have to be trimmed.
  ASSERT_EQ(p.run(Pairing::code_of(code) + "  ", " " + p.printer.origin() + "/ "), "ok");
  EXPECT_EQ(p.lines, (std::vector<std::string>{CODE_LINE, PRINTER_LINE, PAIRING_LINE}));

  // Collects the keys in the order the record keeps them. The expected list has no "secret", which
  // is how the test shows that it was dropped, while the optional "label" is carried over.
  std::vector<std::string> order;
  for (auto it = p.result.begin(); it != p.result.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order,
            (std::vector<std::string>{"origin", "version", "kind", "id", "label", "url", "apiKey",
                                      "username", "token", "development", "dataDir"}));
  EXPECT_EQ(p.result["url"], p.printer.origin());
  EXPECT_EQ(p.result["apiKey"], "printer-key");
  EXPECT_EQ(p.result["development"], true);
  EXPECT_EQ(p.result["dataDir"], p.data.string());
  const std::string token = p.result["token"];
  // The token is 64 lowercase hexadecimal digits; npos means that no other character was found.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p.cloud.last_token(), token) << "the pair action carries the new token";

  auto saved = load_config(p.data);
  ASSERT_TRUE(saved);
  // Comparing the texts covers key order as well as values: what was sealed on disk is exactly
  // what the caller got back.
  EXPECT_EQ(json_text(*saved), json_text(p.result));
  auto pairs = p.cloud.calls("pair");
  ASSERT_EQ(pairs.size(), 1u);
  // Exactly one request, with id, action and secret in this order. The spaces after colons and
  // commas are part of the expected text.
  EXPECT_EQ(json_text(pairs[0]),
            R"({"id": ")" + ID + R"(", "action": "pair", "secret": ")" + SECRET + R"("})");

  // Every pairing makes a token that no earlier pairing used.
  ASSERT_EQ(p.run(), "ok");
  EXPECT_NE(p.result["token"], token);
  EXPECT_EQ((*load_config(p.data))["token"], p.result["token"]);
}

TEST(PairConnector, BusyPrinterPairsLikeAReadyOne) {
  Pairing p;
  // Pairing needs a printer service that answers, not one that is free to print.
  p.printer.set_busy(true);
  EXPECT_EQ(p.run(), "ok");
}

TEST(PairConnector, CodeFailuresSaveNothing) {
  Pairing p;
  // A well-formed record with version 2 instead of 1 is refused as belonging to something else,
  // not as unreadable.
  Json not_ours = p.code_record();
  not_ours["version"] = 2;
  Json array_secret = p.code_record();
  array_secret["secret"] = Json::array();
  struct Case {
    std::string code;
    std::string address;
    std::string sentence;
  };
  // In turn: no prefix, a payload that is not JSON, JSON that is not an object, a field of the
  // wrong type, a wrong version, and a good code with a public address. The last shows that the
  // address is judged in the code stage too, before the printer is contacted.
  const std::vector<Case> cases = {
      {"hello", "", "Copy the pairing code from My 3D Printers."},
      {"VX1." + base64url_encode("not json"), "",
       "Vorlantix returned an unexpected response. Check the local website."},
      {"VX1." + base64url_encode("[1, 2]"), "",
       "Could not read this pairing code. Generate a new code in Vorlantix and paste the complete "
       "code."},
      {Pairing::code_of(array_secret), "",
       "Could not read this pairing code. Generate a new code in Vorlantix and paste the complete "
       "code."},
      {Pairing::code_of(not_ours), "", "This pairing code is not for Vorlantix."},
      {Pairing::code_of(p.code_record()), "8.8.8.8",
       "Use an address on your home network. Public and link-local addresses are not supported."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.run(c.code, c.address), "! " + c.sentence) << c.code;
    EXPECT_EQ(p.lines, std::vector<std::string>{CODE_LINE}) << c.code;
    EXPECT_EQ(p.failed, PairingStage::code) << c.code;
  }
  // All the cases share one Pairing, so these two checks cover every one of them: not even the
  // data folder was created, and the service heard nothing.
  EXPECT_FALSE(fs::exists(p.data));
  EXPECT_TRUE(p.cloud.calls().empty());
}

TEST(PairConnector, PrinterFailuresSaveNothingAndNeverShowTheAddress) {
  const std::string unreachable =
      "Could not reach the printer at the entered address. Pairing has not started. Check the "
      "local service address and that the service is running. Check that this computer and "
      "printer can communicate on the same network.";
  struct Case {
    const char* name;
    // Sets up the failure on a fresh Pairing just before the run; it does nothing where the wrong
    // key alone is the cause.
    std::function<void(Pairing&)> arrange;
    std::string key;
    std::string sentence;
  };
  // The replies fail at different depths: an HTTP error, a body that is not JSON, JSON that does
  // not identify OctoPrint, and a number where the printer state belongs. The last gets the same
  // sentence as a printer that cannot be reached.
  const std::vector<Case> cases = {
      {"server error", [](Pairing& p) { p.printer.override_reply("/api/version", 500); },
       "printer-key", "Printer service returned HTTP 500. Check that service before retrying."},
      {"wrong key", [](Pairing&) {}, "wrong",
       "The printer service rejected access. Check its local authentication settings."},
      {"not JSON", [](Pairing& p) { p.printer.override_reply("/api/version", 200, "<html>"); },
       "printer-key", "The printer service returned an unexpected response."},
      {"another service", [](Pairing& p) { p.printer.override_reply("/api/version", 200, "{}"); },
       "printer-key", "This address is not an OctoPrint service."},
      {"reply of the wrong shape",
       [](Pairing& p) { p.printer.override_reply("/api/printer", 200, R"({"state": 5})"); },
       "printer-key", unreachable},
  };
  for (const auto& c : cases) {
    // A new Pairing for each case, since an overridden reply would otherwise stay in the fake and
    // spoil the next one.
    Pairing p;
    c.arrange(p);
    EXPECT_EQ(p.run(Pairing::code_of(p.code_record()), p.printer.origin(), c.key),
              "! " + c.sentence)
        << c.name;
    // PAIRING_LINE is absent: the procedure stops before it turns to the service, so the pairing
    // code has not been used.
    EXPECT_EQ(p.lines, (std::vector<std::string>{CODE_LINE, PRINTER_LINE})) << c.name;
    EXPECT_EQ(p.failed, PairingStage::printer) << c.name;
    EXPECT_FALSE(fs::exists(p.data / "settings.dat")) << c.name;
    EXPECT_TRUE(p.cloud.calls().empty()) << c.name;
  }

  Pairing p;
  std::string gone = p.printer.origin();
  // Starting and stopping a server yields an origin with a real port on which nothing listens any
  // more, so the connection fails. The exact sentence expected below contains no address.
  fakes::HttpServer closed;
  closed.start();
  gone = closed.origin();
  closed.stop();
  EXPECT_EQ(p.run(Pairing::code_of(p.code_record()), gone), "! " + unreachable);
}

TEST(PairConnector, ServiceFailuresNeverReplaceTheSavedConnection) {
  struct Case {
    const char* name;
    // Also receives the code record, because the unreachable case has to change the origin that
    // the code names.
    std::function<void(Pairing&, Json&)> arrange;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"401", [](Pairing& p, Json&) { p.cloud.fail("pair", 401); },
       "Pairing code expired or was already used. Remove the pending connection in Vorlantix and "
       "generate a new code."},
      {"503", [](Pairing& p, Json&) { p.cloud.fail("pair", 503); },
       "Vorlantix returned HTTP 503. Check that service before retrying."},
      {"unreachable",
       [](Pairing&, Json& code) {
         // The server lives only inside this lambda, so it is gone before the pairing tries the
         // origin taken from it.
         fakes::HttpServer closed;
         closed.start();
         code["origin"] = closed.origin();
       },
       "Printer found, but Vorlantix could not be reached. Keep the local website running and use "
       "Local testing.cmd for localhost."},
  };
  for (const auto& c : cases) {
    Pairing p;
    Json code = p.code_record();
    c.arrange(p, code);
    EXPECT_EQ(p.run(Pairing::code_of(code), p.printer.origin()), "! " + c.sentence) << c.name;
    // All three lines appear because the printer check passed; only the pair action failed.
    EXPECT_EQ(p.lines, (std::vector<std::string>{CODE_LINE, PRINTER_LINE, PAIRING_LINE}));
    EXPECT_EQ(p.failed, PairingStage::pairing) << c.name;
    // Nothing replaced a connection saved before. A refused code is gone;
    // any other failure leaves the new record with its secret waiting, for
    // the next start to finish.
    EXPECT_FALSE(load_config(p.data)) << c.name;
    auto pending = load_config(p.data, PENDING_PAIRING);
    // `name` is a char pointer; the std::string on the right makes this compare the text and not
    // the addresses.
    if (c.name == std::string("401")) {
      EXPECT_FALSE(pending) << c.name;
    } else {
      ASSERT_TRUE(pending) << c.name;
      EXPECT_EQ((*pending)["secret"], SECRET) << c.name;
    }
  }
}

TEST(PairConnector, UnwritableDataFolderSendsNoPairAction) {
  Pairing p;
  fs::create_directories(p.folder);
  // A regular file in the middle of the path makes creating the folder fail whatever rights the
  // user has, which permission bits would not do for root.
  std::ofstream(p.folder / "blocker") << "a file where a folder should be";
  p.data = p.folder / "blocker" / "data";
  EXPECT_EQ(p.run(),
            "! Could not save the connector settings on this computer. Check access to "
            "your local app data folder.");
  EXPECT_EQ(p.failed, PairingStage::settings);
  // Saving has to come before the pair action: a failure to save must not use up the code at the
  // service.
  EXPECT_TRUE(p.cloud.calls().empty());
}

TEST(PairConnector, BambuConnectIgnoresTheAddress) {
  Pairing p;
  // For this kind the address is not judged at all; the same text would be refused for a printer
  // reached over the network.
  std::string outcome = p.run(Pairing::code_of(p.code_record("bambu-connect")), "not an address");
  // This computer has no Bambu Connect, so the check of the hand-off stops it.
  EXPECT_EQ(outcome, std::string("! ") + BAMBU_NOT_INSTALLED);
  EXPECT_EQ(p.lines, (std::vector<std::string>{CODE_LINE, "Checking Bambu Connect…"}));
}

class KobraPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies may use `subnet`
    // without checking it for null.
    if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
    subnet = std::make_unique<fakes::TestSubnet>();
  }
  std::unique_ptr<fakes::TestSubnet> subnet;
};

TEST_F(KobraPairing, WithoutConsentOnlyTheIdentityIsChecked) {
  fakes::KobraRigOptions http_only;
  // The rig answers over HTTP only, so a pairing that tried the broker without consent could not
  // succeed.
  http_only.broker = false;
  fakes::KobraRig rig(subnet->address(30), http_only);
  Pairing p;
  ASSERT_EQ(p.run_kobra(rig.host(), LanConsent{}), "ok");
  EXPECT_EQ(p.result["url"], rig.url());
  EXPECT_EQ(p.lines, (std::vector<std::string>{CODE_LINE, PRINTER_LINE, PAIRING_LINE}));
  EXPECT_FALSE(fs::exists(p.data / "kobra-readonly"));
  // Reading the identity is the only request allowed; a pairing request would go to "/ctrl".
  for (const auto& r : rig.http().http().requests()) EXPECT_EQ(r.path, "/info");
}

// Pairing again renews the printer's credentials, and pins only the
// certificate the user was shown: a printer that now shows another one hears
// no pairing request, and nothing kept changes.
TEST_F(KobraPairing, PairsWithThePrinterAndPairingAgainPinsOnlyTheCertificateShown) {
  fakes::KobraRig rig(subnet->address(31));
  rig.firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
  const std::vector<std::string> lan_lines = {
      CODE_LINE, PRINTER_LINE, "Pairing directly with the printer for read-only status…",
      PAIRING_LINE};
  Pairing p;
  // Consent without a certificate: on a first pairing none has been shown yet, so there is nothing
  // to pin.
  ASSERT_EQ(p.run_kobra(rig.host(), LanConsent{true, std::nullopt}), "ok");
  EXPECT_EQ(p.lines, lan_lines);
  auto store = load_config(p.data / "kobra-readonly");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)["url"], rig.url());
  EXPECT_EQ((*store)["credentials"]["serverCertificate"], rig.credentials()["serverCertificate"]);
  const std::string issued = json_text(*store);

  // Credentials that no longer hold are renewed by pairing again.
  Json stale = *store;
  // Only the password differs from what the printer issued. After the second pairing the store
  // must equal `issued` again, so the password was replaced and nothing else moved.
  stale["credentials"]["password"] = "outdated";
  save_config(stale, p.data / "kobra-readonly");
  const std::string shown = rig.credentials()["serverCertificate"];
  ASSERT_EQ(p.run_kobra(rig.host(), LanConsent{true, shown}), "ok");
  EXPECT_EQ(p.lines, lan_lines);
  EXPECT_EQ(json_text(*load_config(p.data / "kobra-readonly")), issued);

  fakes::TestAuthority stranger;
  // The outdated store is put back so that an untouched store can be told from a renewed one: a
  // renewal would restore the issued password.
  save_config(stale, p.data / "kobra-readonly");
  auto pairing_requests = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for each request to "/ctrl" and 0 for the others.
    for (const auto& r : rig.http().http().requests()) n += r.path == "/ctrl";
    return n;
  };
  // The two pairings above already left requests behind, so the refusal is checked against these
  // counts and not against zero.
  const std::size_t requested = pairing_requests();
  const std::size_t paired = p.cloud.calls("pair").size();
  // The certificate comes from another authority, so the one the rig presents cannot match what
  // the user is said to have been shown.
  EXPECT_EQ(p.run_kobra(rig.host(), LanConsent{true, stranger.issue().cert_pem}),
            std::string("! ") + kobra::CERTIFICATE_CHANGED);
  EXPECT_EQ(json_text(*load_config(p.data / "kobra-readonly")), json_text(stale));
  EXPECT_EQ(pairing_requests(), requested);
  EXPECT_EQ(p.cloud.calls("pair").size(), paired);
}

TEST(ConnectionError, SentencesByStageAndCause) {
  // Generic, so that each exception is stored under its own type; connection_error chooses the
  // sentence by that type.
  auto error = [](auto e) { return std::make_exception_ptr(e); };
  auto sentence = [](const std::exception_ptr& e, PairingStage stage, const std::string& kind) {
    return connection_error(e, stage, kind).text;
  };
  using S = PairingStage;
  // The exception's own "x" does not appear. The printer kind decides the advice: LAN mode here,
  // the local service address for OctoPrint.
  EXPECT_EQ(sentence(error(NetworkError("x")), S::printer, "anycubic-lan"),
            "Could not reach the printer at the entered address. Pairing has not started. Confirm "
            "LAN mode on the printer; seeing it through Anycubic cloud is not a local connection. "
            "Check that this computer and printer can communicate on the same network.");
  // The stage decides which side an HTTP status is blamed on: Vorlantix while pairing, the printer
  // service in the next check. There, 401 gets the general sentence and not the one about an
  // expired code.
  EXPECT_EQ(sentence(error(HttpStatusError(403)), S::pairing, "octoprint"),
            "Vorlantix returned HTTP 403. Check that service before retrying.");
  EXPECT_EQ(sentence(error(HttpStatusError(401)), S::settings, ""),
            "Printer service returned HTTP 401. Check that service before retrying.");
  EXPECT_EQ(sentence(error(StorageError("disk")), S::settings, ""),
            "Could not save the connector settings on this computer. Check access to your local "
            "app data folder.");
  // Errors of the connector's own types already carry a sentence meant for the user, so it passes
  // through unchanged, whatever the stage.
  EXPECT_EQ(
      sentence(error(KobraStatusError("Printer certificate changed.")), S::printer, "anycubic-lan"),
      "Printer certificate changed.");
  EXPECT_EQ(
      sentence(error(ConnectorError("Service response was too large.")), S::pairing, "octoprint"),
      "Service response was too large.");
  // The text of a foreign exception may hold an address, as this one does, so it is dropped for
  // the general sentence of the stage.
  EXPECT_EQ(sentence(error(std::runtime_error("raw 10.0.0.5")), S::pairing, "octoprint"),
            "Printer found, but Vorlantix could not be reached. Keep the local website running and "
            "use Local testing.cmd for localhost.");
  // The class comes with the sentence: one the failure chose keeps its own,
  // every other refusal is a plain note.
  EXPECT_EQ(connection_error(error(KobraStatusError("Changed.", LineClass::needs_user)), S::printer,
                             "anycubic-lan"),
            (StatusLine{"Changed.", LineClass::needs_user}));
  EXPECT_EQ(connection_error(error(HttpStatusError(401)), S::pairing, "octoprint").line_class,
            LineClass::note);
}

}  // namespace
}  // namespace vx
