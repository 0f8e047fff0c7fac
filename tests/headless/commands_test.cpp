// The window's actions as commands of the program, run as its own process:
// pairing against the fake service and printers on loopback, the recent
// jobs from a journal, the refusals that need no network, and a Kobra X
// pairing inside the test namespace.
#include "headless/commands.h"
#include "agent/agent.h"
#include "agent/journal.h"
#include "agent/pairing_procedure.h"
#include "core/addresses.h"
#include "core/pairing.h"
#include "core/text.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_mdns.h"
#include "fakes/fake_printers.h"
#include "fakes/http_server.h"
#include "fakes/kobra_netns.h"
#include "fakes/kobra_rig.h"
#include "gateways/bambu.h"
#include "gateways/discovery.h"
#include "gateways/printer_keys.h"
#include "kobra/kobra_pairing.h"
#include "kobra/kobra_trust.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>

namespace vx {
namespace {

using test::Home;
using test::Program;
namespace fs = std::filesystem;

const char* const CODE_LINE = "Checking pairing code…";
const char* const PRINTER_LINE = "Checking printer connection…";
const char* const PAIRING_LINE = "Printer found. Pairing with Vorlantix…";

std::string code_for(const fakes::FakeCloud& cloud, const std::string& kind) {
  Json r = {{"origin", cloud.origin()},
            {"version", 1},
            {"kind", kind},
            {"secret", std::string(64, 'a')},
            {"id", "0123abcd-4567-89ef-0123-456789abcdef"}};
  return "VX1." + base64url_encode(json_text(r));
}

// The lines of a listing without those of announced printers, which other
// tests running beside this one may publish.
std::string unnamed_lines(const std::string& out) {
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? end : end + 1 - at);
    if (line.find("\"name\": ") == std::string::npos) kept += line;
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return kept;
}

std::optional<Json> saved(const Home& home) {
  ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
  return load_config(home.data());
}

// Each kind pairs from the command line with its secret from standard input
// or a file, as the window's Connect pairs; a refused pairing saves nothing.
TEST(PairCommand, PairsEachKindWithItsSecretFromStdinOrAFile) {
  fakes::FakeCloud cloud("");
  cloud.start();
  struct Case {
    const char* name;
    const char* kind;
    bool code_on_stdin;
    bool secret_in_file;
    std::string secret;
    std::string username;
    int status;
  } cases[] = {
      {"octoprint, code and key on stdin", "octoprint", true, false, "printer-key", "", 0},
      {"moonraker, key in a file", "moonraker", false, true, "printer-key", "", 0},
      {"prusalink, user and password in a file", "prusalink", false, true, "pass", "maker", 0},
      {"octoprint, wrong key", "octoprint", false, false, "wrong", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto printer = fakes::make_fake_printer(c.kind);
    if (c.username.empty()) {
      printer->set_key("printer-key");
    } else {
      static_cast<fakes::FakePrusaLink&>(*printer).set_digest(c.username, "pass");
    }
    Home home;
    std::vector<std::string> args = {"--development", "--pair"};
    std::string input;
    if (c.code_on_stdin) {
      input += code_for(cloud, c.kind) + "\n";
    } else {
      args.push_back(code_for(cloud, c.kind));
    }
    args.insert(args.end(), {"--address", printer->origin()});
    if (!c.username.empty()) args.insert(args.end(), {"--username", c.username});
    if (c.secret_in_file) {
      fs::path file = home.folder.path() / "secret";
      std::ofstream(file) << c.secret << "\r\n";
      args.insert(args.end(), {"--secret-file", file.string()});
    } else {
      input += c.secret + "\n";
      args.insert(args.end(), {"--secret-file", "-"});
    }
    Program program(home, args, input);
    EXPECT_EQ(program.wait(), c.status) << program.err();
    auto record = saved(home);
    if (c.status == 0) {
      EXPECT_EQ(program.out(), std::string(CODE_LINE) + "\n" + PRINTER_LINE + "\n" + PAIRING_LINE +
                                   "\n" + PAIRED + "\n");
      // A code among the arguments still pairs, with a word on where it is safer.
      EXPECT_EQ(program.err(),
                c.code_on_stdin ? std::string() : std::string(CODE_ON_COMMAND_LINE) + "\n");
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["kind"], c.kind);
      EXPECT_EQ((*record)["url"], printer->origin());
      EXPECT_FALSE(record->contains("secret"));
    } else {
      EXPECT_FALSE(record) << "nothing saved";
      EXPECT_NE(program.err(), "");
      EXPECT_EQ(program.err().find("wrong"), std::string::npos) << "the key is never shown";
    }
  }
  EXPECT_EQ(cloud.calls("pair").size(), 3u);
}

// --request-key asks the OctoPrint at the address for a key, says to allow
// it there, and pairs with the key it grants, which is saved sealed and
// never printed, not even in the developer trace; a refusal pairs nothing.
TEST(PairCommand, RequestKeyPairsWithTheKeyOctoPrintGrants) {
  fakes::FakeCloud cloud("");
  cloud.start();
  using AppKeys = fakes::FakeOctoPrint::AppKeys;
  const std::string key = fakes::FakeOctoPrint::GRANTED_KEY;
  struct Case {
    const char* name;
    AppKeys answer;
    int status;
  } cases[] = {{"granted", AppKeys::grant, 0}, {"refused", AppKeys::refuse, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeOctoPrint printer;
    printer.set_key(key);
    printer.set_app_keys(c.answer, 1);
    Home home;
    test::Launch traced;
    traced.env = {"VX_TRACE=1"};
    Program program(home,
                    {"--development", "--pair", "--address", printer.origin(), "--request-key"},
                    code_for(cloud, "octoprint") + "\n", traced);
    EXPECT_EQ(program.wait(), c.status) << program.err();
    const std::string waiting = std::string(APP_KEY_WAITING) + "\n";
    if (c.status == 0) {
      EXPECT_EQ(program.out(), waiting + KEY_GRANTED.str() + "\n" + CODE_LINE + "\n" +
                                   PRINTER_LINE + "\n" + PAIRING_LINE + "\n" + PAIRED + "\n");
      auto record = saved(home);
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["apiKey"], key);
      for (const auto& file : fs::recursive_directory_iterator(home.folder.path())) {
        if (!file.is_regular_file()) continue;
        EXPECT_EQ(Program::read(file.path()).find(key), std::string::npos)
            << file.path() << " holds the key as it is";
      }
    } else {
      EXPECT_EQ(program.out(), waiting);
      EXPECT_EQ(program.err(), std::string(APP_KEY_REFUSED) + "\n");
      EXPECT_FALSE(saved(home));
    }
    EXPECT_EQ(program.err().find(key), std::string::npos);
  }
  EXPECT_EQ(cloud.calls("pair").size(), 1u);
}

// The test's end of a pseudo-terminal: what the program shows on it, and
// what a person types into it.
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &program_end_, nullptr, nullptr, nullptr) != 0) master_ = -1;
  }
  ~Terminal() {
    close_program_end();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int master() const { return master_; }
  int program_end() const { return program_end_; }
  // Once the program has it: the program's end then closes with it.
  void close_program_end() {
    if (program_end_ >= 0) ::close(program_end_);
    program_end_ = -1;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads what is shown until `text` is (true), the program's end closes or
  // `limit` passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;  // the program's end closed
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
    return shown_.find(text) != std::string::npos;
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  int program_end_ = -1;
  std::string shown_;
};

// On a terminal --pair says what to type, and the key typed for
// --secret-file - is not shown on the screen while the pairing gets it.
TEST(PairCommand, OnATerminalTheKeyTypedIsNotShownAndThePairingGetsIt) {
  fakes::FakeCloud cloud("");
  cloud.start();
  const std::string key = "typed-key-5c1d";
  auto printer = fakes::make_fake_printer("octoprint");
  printer->set_key(key);
  Home home;
  Terminal terminal;
  ASSERT_GE(terminal.program_end(), 0);
  test::Launch launch;
  launch.terminal = terminal.program_end();
  Program program(home,
                  {"--development", "--pair", "--address", printer->origin(), "--secret-file", "-"},
                  std::nullopt, launch);
  terminal.close_program_end();
  using std::chrono::seconds;
  ASSERT_TRUE(terminal.wait_for(CODE_PROMPT, seconds(20))) << terminal.shown();
  const std::string code = code_for(cloud, "octoprint");
  terminal.type(code + "\n");
  ASSERT_TRUE(terminal.wait_for(KEY_PROMPT, seconds(20))) << terminal.shown();
  terminal.type(key + "\n");
  EXPECT_TRUE(terminal.wait_for(PAIRED, seconds(20))) << terminal.shown();
  EXPECT_EQ(program.wait(), 0) << terminal.shown();
  const std::string& screen = terminal.shown();
  EXPECT_NE(screen.find(code), std::string::npos) << "the code typed shows as usual";
  EXPECT_EQ(screen.find(key), std::string::npos) << screen;
  // The line after the prompt begins afresh, and the terminal echoes again.
  EXPECT_NE(screen.find(std::string(KEY_PROMPT) + "\r\n" + CODE_LINE), std::string::npos) << screen;
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal.master(), &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  bool sent = false;
  for (const auto& r : printer->requests()) sent = sent || r.header("X-Api-Key") == key;
  EXPECT_TRUE(sent) << "the pairing got the key typed";
  EXPECT_TRUE(saved(home));
}

// --pair --data-folder saves the connection in that folder, made absolute
// from the working directory (the record keeps it), and nowhere else: not
// in the user's own data folder, nor in its development sub-folder.
TEST(PairCommand, PairsIntoTheDataFolderGivenAndNowhereElse) {
  fakes::FakeCloud cloud("");
  cloud.start();
  fakes::FakeOctoPrint printer;
  printer.set_key("printer-key");
  Home home;
  const std::string input = code_for(cloud, "octoprint") + "\nprinter-key\n";
  auto pair_into = [&](const std::string& folder, const std::string& tag) {
    test::Launch launch;
    launch.tag = tag;
    launch.directory = home.folder.path();
    return std::make_unique<Program>(
        home,
        std::vector<std::string>{"--development", "--pair", "--data-folder", folder, "--address",
                                 printer.origin(), "--secret-file", "-"},
        input, launch);
  };
  // What can never hold a connection is refused before any traffic.
  std::ofstream(home.folder.path() / "a-file") << "not a folder";
  for (const char* refused : {"", "a-file"}) {
    SCOPED_TRACE(refused);
    auto program = pair_into(refused, "refused");
    EXPECT_NE(program->wait(), 0);
    EXPECT_EQ(program->err().rfind("--data-folder: ", 0), 0u) << program->err();
  }

  auto program = pair_into("printers/mk4/", "");
  EXPECT_EQ(program->wait(), 0) << program->err();

  const fs::path folder = fs::canonical(home.folder.path()) / "printers" / "mk4";
  ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
  auto record = load_config(folder);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["url"], printer.origin());
  EXPECT_EQ((*record)["dataDir"], folder.string());
  EXPECT_FALSE(fs::exists(folder / PENDING_PAIRING.name));
  EXPECT_FALSE(fs::exists(home.folder.path() / "data"));
  EXPECT_EQ(cloud.calls("pair").size(), 1u);
}

// What it refuses before any traffic: a secret on the command line, and a
// Kobra X pairing without consent when nobody can be asked.
TEST(PairCommand, RefusesSecretsOnTheCommandLineAndAKobraXWithoutConsent) {
  fakes::FakeCloud cloud("");
  cloud.start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"--key",
       {"--pair", code_for(cloud, "octoprint"), "--key", "abc"},
       std::string(SECRET_ON_COMMAND_LINE) + "\n"},
      {"--password",
       {"--pair", code_for(cloud, "prusalink"), "--password=abc"},
       std::string(SECRET_ON_COMMAND_LINE) + "\n"},
      {"kobra without consent",
       {"--pair", code_for(cloud, "anycubic-lan"), "--address", "192.168.1.60"},
       std::string(LAN_CONSENT_NEEDED) + "\n"},
      {"unreadable secret file",
       {"--pair", code_for(cloud, "octoprint"), "--secret-file", "/nonexistent/secret"},
       std::string(SECRET_FILE_UNREADABLE) + "\n"},
      {"a key both requested and read",
       {"--pair", code_for(cloud, "octoprint"), "--request-key", "--secret-file", "-"},
       std::string(REQUEST_KEY_WITH_SECRET) + "\n"},
      {"a key requested of a Moonraker",
       {"--pair", code_for(cloud, "moonraker"), "--request-key"},
       std::string(REQUEST_KEY_OCTOPRINT_ONLY) + "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.args.insert(c.args.begin(), "--development");
    Program program(home, c.args);
    EXPECT_EQ(program.wait(), 2);
    // The secret options are refused before anything else is looked at.
    const bool refused_first = c.err == std::string(SECRET_ON_COMMAND_LINE) + "\n";
    EXPECT_EQ(program.err(),
              (refused_first ? std::string() : std::string(CODE_ON_COMMAND_LINE) + "\n") + c.err);
    EXPECT_FALSE(saved(home));
  }
  EXPECT_TRUE(cloud.calls().empty());
}

// The Bambu Connect hand-off pairs only where the app is installed, which on
// this system it never is: the pairing's own sentence, nothing saved or sent.
TEST(PairCommand, BambuConnectNeedsTheAppOnThisComputer) {
  fakes::FakeCloud cloud("");
  cloud.start();
  Home home;
  Program program(home, {"--development", "--pair"}, code_for(cloud, "bambu-connect") + "\n");
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.err(), std::string(BAMBU_NOT_INSTALLED) + "\n");
  EXPECT_FALSE(saved(home));
  EXPECT_TRUE(cloud.calls().empty());
}

// A Kobra X pairs with consent given by flag. Once its certificate changed,
// pairing again needs that certificate's fingerprint: without it nothing is
// asked of the printer or the service and nothing changes.
TEST(PairCommand, AKobraXPairsByFlagAndAChangedCertificateNeedsItsFingerprint) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  fakes::FakeCloud cloud("");
  cloud.start();
  Home home;
  auto pair = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--development", "--pair", "--address", subnet.address(40)};
    args.insert(args.end(), extra.begin(), extra.end());
    Program program(home, args, code_for(cloud, "anycubic-lan") + "\n");
    int status = program.wait();
    return std::make_pair(status, program.err());
  };
  const fs::path store = home.data() / kobra::PAIRING_STORE_FOLDER;
  {
    fakes::KobraRig rig(subnet.address(40));
    rig.firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
    EXPECT_EQ(pair({"--allow-lan-pairing"}), std::make_pair(0, std::string()));
    auto record = saved(home);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["url"], rig.url());
    EXPECT_TRUE(fs::exists(store));
  }
  // Another printer at the same address: another certificate.
  fakes::KobraRig other(subnet.address(40));
  other.firmware().set_report("status", Json::parse(R"({"data": {"state": "free"}})"));
  const std::string fingerprint =
      kobra::certificate_fingerprint(other.credentials()["serverCertificate"]);
  auto pairs_before = cloud.calls("pair").size();
  EXPECT_EQ(pair({"--allow-lan-pairing"}),
            std::make_pair(2, std::string(CERTIFICATE_NOT_ACCEPTED) + "\n"));
  EXPECT_EQ(pair({"--accept-certificate", std::string(64, 'A')}),
            std::make_pair(2, std::string(CERTIFICATE_NOT_ACCEPTED) + "\n"));
  EXPECT_EQ(cloud.calls("pair").size(), pairs_before);
  for (const auto& r : other.http().http().requests()) EXPECT_NE(r.path, "/ctrl");

  EXPECT_EQ(pair({"--accept-certificate", fingerprint}), std::make_pair(0, std::string()));
  EXPECT_EQ(kobra::kept_pin(home.data(), other.url()), fingerprint);
}

TEST(JobsCommand, ListsTheJournalNewestFirstWithoutIdsOrPaths) {
  Home home;
  {
    Program none(home, {"--development", "--jobs"});
    EXPECT_EQ(none.wait(), 0);
    EXPECT_EQ(none.out(), "") << "no journal, no jobs";
  }
  ::setenv("TZ", "UTC", 1);
  fs::create_directories(home.data());
  {
    Journal journal(home.data() / JOURNAL_FILE);
    journal.record({.id = "a1b2c3d4-0000-4000-8000-000000000001",
                    .connection = "c",
                    .kind = "upload",
                    .hash = "h",
                    .recorded_ms = 1'765'800'000'000,
                    .bytes = 1234});
    journal.write_outcome("a1b2c3d4-0000-4000-8000-000000000001", JobOutcome::succeeded,
                          "local/x.gcode");
    journal.record({.id = "e5f6a7b8-0000-4000-8000-000000000002",
                    .connection = "c",
                    .kind = "start",
                    .hash = "h",
                    .recorded_ms = 0,
                    .bytes = {}});
  }
  Program program(home, {"--development", "--jobs"});
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.out(),
            std::string(R"({"time": null, "id": "e5f6a7b8", "kind": "start", "bytes": null, )") +
                R"("outcome": "unknown", "note": ")" + LINE_MAYBE_SENT + "\"}\n" +
                R"({"time": "2025-12-15 12:00:00", "id": "a1b2c3d4", "kind": "upload", )" +
                R"("bytes": 1234, "outcome": "succeeded"}
)");
}

// The id is cut after its eighth character, not its eighth byte, and a row
// whose text the journal holds in another encoding shows null where that
// text would go: no row ends the listing, whatever the journal holds.
TEST(JobsCommand, CutsTheIdByCharactersAndNoOddRowEndsTheListing) {
  auto times = [](int n, const std::string& text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string smile = "\xf0\x9f\x99\x82";  // U+1F642, four bytes
  struct Case {
    const char* name;
    std::string id;
    std::string kind;
    std::string shown_id;    // as JSON
    std::string shown_kind;  // as JSON
  };
  const std::vector<Case> rows = {
      {"a two-byte character across byte 8", "abcdefg\xc3\xa9-0000-4000-8000-000000000001",
       "upload", R"("abcdefg\u00e9")", R"("upload")"},
      {"four-byte characters", times(9, smile) + "-0002", "start",
       "\"" + times(8, R"(\ud83d\ude42)") + "\"", R"("start")"},
      {"an id that is not UTF-8", "\xff\xfe\xfd-0000-4000-8000-000000000003", "upload", "null",
       R"("upload")"},
      {"a kind that is not UTF-8", "c0ffee00-0000-4000-8000-000000000004", "up\xffload",
       R"("c0ffee00")", "null"},
      {"a plain id after them", "a1b2c3d4-0000-4000-8000-000000000005", "upload", R"("a1b2c3d4")",
       R"("upload")"},
  };
  Home home;
  fs::create_directories(home.data());
  {
    Journal journal(home.data() / JOURNAL_FILE);
    for (const Case& c : rows) {
      journal.record({.id = c.id,
                      .connection = "c",
                      .kind = c.kind,
                      .hash = "h",
                      .recorded_ms = 0,
                      .bytes = {}});
      journal.write_outcome(c.id, JobOutcome::failed, std::nullopt);
    }
  }
  Program program(home, {"--development", "--jobs"});
  EXPECT_EQ(program.wait(), 0) << program.err();
  std::istringstream out(program.out());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), rows.size()) << program.out();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Case& c = rows[rows.size() - 1 - i];  // newest first
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines[i], R"({"time": null, "id": )" + c.shown_id + R"(, "kind": )" + c.shown_kind +
                            R"(, "bytes": null, "outcome": "failed"})");
  }
}

// --doctor of the chosen folder: one line per step and status 0 when all are
// ok; the same report as one JSON object with --json; status 1 once a step
// fails, here the printer switched off.
TEST(DoctorCommand, ReportsEachStepAndFailsWhenOneDoes) {
  Home home;
  const std::string token(64, 'd');
  fakes::FakeCloud cloud(token);
  cloud.start();
  auto printer = fakes::make_fake_printer("octoprint");
  printer->set_key("k");
  const fs::path folder = home.folder.path() / "printers" / "mk4";
  home.save(test::saved_record(cloud.origin(), printer->origin(), token), folder);
  const std::vector<std::string> args = {"--development", "--data-folder", folder.string(),
                                         "--doctor"};
  {
    Program doctor(home, args);
    EXPECT_EQ(doctor.wait(), 0) << doctor.out();
    const std::string text = doctor.out();
    EXPECT_NE(text.find("[ok]      Printer ready: Ready for a job."), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  }
  {
    std::vector<std::string> json = args;
    json.push_back("--json");
    Program doctor(home, json);
    EXPECT_EQ(doctor.wait(), 0);
    Json report = Json::parse(doctor.out());
    EXPECT_EQ(report["healthy"], true);
    EXPECT_EQ(report["steps"].size(), 13u);
  }
  printer->http().stop();
  Program doctor(home, args);
  EXPECT_EQ(doctor.wait(), 1);
  EXPECT_NE(doctor.out().find("[failed]  Printer reachable: "), std::string::npos) << doctor.out();
  EXPECT_TRUE(cloud.calls().empty()) << "the doctor never calls the agent endpoint";
}

// One JSON object per printer found, for each kind asked for.
TEST(FindPrintersCommand, ListsThePrintersFoundOnTheSubnet) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  fakes::HttpServer octoprint(subnet.address(10));
  octoprint.server().Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"api": "0.1", "server": "1.11.8"})", "application/json");
  });
  octoprint.start(80);
  Home home;
  // A /29 of eight addresses keeps the search short.
  Program program(home, {"--find-printers", subnet.address(8) + "/29"});
  EXPECT_EQ(program.wait(), 0) << program.err();
  EXPECT_EQ(unnamed_lines(program.out()),
            R"({"kind": "octoprint", "address": "http://)" + subnet.address(10) + ":80\"}\n");
}

// Without a subnet, the printers that announce themselves are listed by the
// name they call themselves, and this computer's own subnet is scanned.
TEST(FindPrintersCommand, ListsAnnouncedPrintersByNameWithoutASubnet) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  const std::string name = "octopi-n" + std::to_string(subnet.third());
  fakes::FakeMdns publisher({{mdns::OCTOPRINT_SERVICE,
                              "OctoPrint instance on " + name,
                              name + ".local",
                              5000,
                              fakes::octoprint_txt("u-" + name),
                              {subnet.address(23)}}});
  Home home;
  Program program(home, {"--find-printers", "--kind", "octoprint"});
  EXPECT_EQ(program.wait(), 0) << program.err();
  const std::string line = R"({"kind": "octoprint", "address": "http://)" + subnet.address(23) +
                           R"(:5000", "name": ")" + name + "\"}\n";
  EXPECT_NE(program.out().find(line), std::string::npos) << program.out();
}

// A ".local" name given as the address is looked up by the connector's own
// query: the address found is said and used, and a name pointing off the
// home network is refused with the address rule's sentence and the reason.
TEST(PairCommand, ALocalNameIsLookedUpAndJudgedByTheAddressRule) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  const std::string tag = "-n" + std::to_string(subnet.third());
  fakes::FakeMdns publisher({}, {{"octopi" + tag + ".local", {subnet.address(23)}},
                                 {"cloudy" + tag + ".local", {"93.184.216.34"}}});
  fakes::FakeCloud cloud("");
  cloud.start();
  struct Case {
    std::string name;
    std::string out;
    std::string err_start;
  } cases[] = {
      {"octopi" + tag + ".local",
       fill(LOCAL_NAME_FOUND, {"octopi" + tag + ".local", subnet.address(23)}) + "\n" + CODE_LINE +
           "\n" + PRINTER_LINE + "\n",
       ""},
      {"cloudy" + tag + ".local", "", USE_LOCAL_IP.str() + " " + LOCAL_NAME_OFF_HOME.str() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Program program(home,
                    {"--development", "--pair", "--address", "http://" + c.name + ":5000",
                     "--secret-file", "-"},
                    code_for(cloud, "octoprint") + "\nkey\n");
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(program.out(), c.out);
    EXPECT_EQ(program.err().substr(0, c.err_start.size()), c.err_start);
    EXPECT_FALSE(saved(home));
  }
}

TEST(FindPrintersCommand, RefusesASubnetOutsideTheHomeNetwork) {
  Home home;
  Program program(home, {"--find-printers", "8.8.8.0/24", "--kind", "octoprint"});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.err(), std::string(HOME_SUBNET_ONLY) + "\n");
  EXPECT_EQ(program.out(), "");
}

}  // namespace
}  // namespace vx
