// The program run as its own process: its command line, and its window
// ended from outside.
#include "agent/agent.h"
#include "agent/journal.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_storage.h"
#include "fakes/kobra_http.h"
#include "fakes/kobra_netns.h"
#include "headless/program_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <string>

namespace vx {
namespace {

// `status` is the exit code, or -1 when the pipe did not open or the command did not end by
// exiting. `out` holds standard output alone.
struct ProgramRun {
  int status;
  std::string out;
};

// Runs the program with `arguments`; standard error goes to `err_file`.
ProgramRun run_program(const std::string& arguments, const std::string& err_file) {
  std::string command = std::string(VX_PROGRAM) + " " + arguments + " 2>" + err_file;
  FILE* pipe = ::popen(command.c_str(), "r");
  ProgramRun run{-1, {}};
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n;
  // Read to end of file before pclose; closing the pipe earlier would cut the program's output
  // short.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  // pclose gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and is
  // unpacked here.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) text.append(buffer.data(), n);
    std::fclose(f);
  }
  return text;
}

TEST(Program, CheckKobraRefusesAnAddressOutsideTheHomeNetwork) {
  std::string err = ::testing::TempDir() + "check-refused.err";
  ProgramRun run = run_program("--check-kobra 8.8.8.8", err);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(err),
            "Use an address on your home network. Public and link-local "
            "addresses are not supported.\n");
}

TEST(Program, CheckKobraPrintsOneVerdictLine) {
  if (!fakes::inside_test_namespace()) GTEST_SKIP() << fakes::OUTSIDE_NAMESPACE;
  fakes::TestSubnet subnet;
  std::string err = ::testing::TempDir() + "check.err";
  {
    fakes::FakeKobraHttp printer(subnet.address(20));
    // The shell keeps the quoted spaces, so they reach the program as part of the address and must
    // not spoil the verdict.
    ProgramRun run = run_program("--check-kobra ' " + subnet.address(20) + " '", err);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(R"({"status": "identified", "model": "Anycubic Kobra X")", 0), 0u)
        << run.out;
    // The first newline has to be the last character. Empty output would pass too, since npos
    // equals 0 - 1, but the prefix check above catches it.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  }
  // An unreachable printer is still a verdict, so the exit code stays 0.
  ProgramRun silent = run_program("--check-kobra " + subnet.address(21), err);
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.out.rfind(R"({"status": "unreachable")", 0), 0u) << silent.out;

  ProgramRun unknown = run_program("--no-such-option", err);
  EXPECT_NE(unknown.status, 0);
}

// A logout or `systemctl --user stop` (SIGTERM), or Ctrl-C in its terminal
// (SIGINT), ends the window as Stop and then Quit do: the download in hand
// ends as Stop ends it, failed with nothing sent and its outcome in the
// journal, and the program exits normally, not by the signal.
TEST(WindowProgram, SigtermAndSigintStopAsStopDoesThenTheProgramEnds) {
  const std::string token(64, 'w');
  const std::string file = "/api/printer-connections/local-file";
  const std::string id = "00000000-0000-4000-8000-0000000000a1";
  const std::string body(3 << 20, 'G');
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    fakes::FakeCloud cloud(token);
    fakes::FakeStorage storage(cloud.http(), file);
    storage.set_content(body);
    storage.stall_after(1 << 20);
    cloud.start();
    fakes::FakeOctoPrint printer;
    printer.set_key("k");
    cloud.add_job({{"id", id},
                   {"kind", "upload"},
                   {"sha256", fakes::sha256_hex(body)},
                   {"expires", "2999-01-01T00:00:00Z"},
                   {"downloadUrl", cloud.origin() + file + "?f=1"},
                   {"bytes", body.size()}});
    test::Home home;
    home.save(test::saved_record(cloud.origin(), printer.origin(), token));

    // The window, on the offscreen platform of the test's environment,
    // resumes the saved connection and takes the job.
    test::Program program(home, {"--development"});
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(storage.wait_stalled()) << program.err();
    ::kill(program.pid, signal);
    EXPECT_EQ(program.wait_status(std::chrono::seconds(20)), 0) << program.err();
    storage.release();

    std::vector<RecentJob> jobs = Journal(home.data() / JOURNAL_FILE).recent(5);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, id);
    EXPECT_EQ(jobs[0].status, JobOutcome::failed) << "ended as Stop ends it, before the exit";
    EXPECT_TRUE(printer.uploaded_files().empty());
  }
}

}  // namespace
}  // namespace vx
