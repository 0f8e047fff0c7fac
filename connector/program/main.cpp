// Program entry: the command line, then the read-only Kobra X check, the
// headless connector, or (in a build with it) the connector window.
#include "core/constants.h"
#include "core/platform.h"
#include "doctor/doctor.h"
#include "gateways/discovery.h"
#include "headless/commands.h"
#include "headless/headless.h"
#include "kobra/kobra_lan.h"

#ifdef VX_WITH_WINDOW
#include "window/app_icon.h"
#include "window/connector_window.h"
#include "window/desktop.h"
#include "window/login_start.h"
#include "window/startup.h"
#include "window/stop_signals.h"

#include <QApplication>
#endif

#include "agent/folder_claim.h"
#include "agent/saved_connection.h"
#include "program/console.h"
#include "program/process_guard.h"
#include "program/quit_request.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Secrets given on the command line are refused, with how to pass them.
void refuse_secret(CLI::App& app, const char* name) {
  app.add_option_function<std::string>(
         name,
         [](const std::string&) {
           std::cerr << vx::SECRET_ON_COMMAND_LINE << std::endl;
           std::exit(2);
         },
         "Refused: secrets never come from the command line (use --secret-file)")
      ->group("");
}

// Refuses a --data-folder that can never hold a connection: an empty path,
// or one that names something other than a folder. A folder not made yet is
// fine: pairing makes it.
std::string data_folder_check(const std::string& dir) {
  if (dir.empty()) return "Give the folder that keeps this connection.";
  std::error_code ec;
  const std::filesystem::file_status status =
      std::filesystem::status(vx::platform::path_from_text(dir), ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    return "This is not a folder: " + dir;
  }
  return {};
}

// Ends the process without waiting for threads or running destructors of
// statics, once everything written is flushed. MinGW has no quick_exit.
[[noreturn]] void end_now(int status) {
  std::fflush(nullptr);
#ifdef _WIN32
  std::_Exit(status);
#else
  std::quick_exit(status);
#endif
}

#ifdef _WIN32
// Ctrl-C, Ctrl-Break and closing the console stop the headless connector the
// way SIGTERM and SIGINT do elsewhere. The handler runs on a thread the
// system starts for it.
vx::StopFlag* console_stop = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  if (console_stop != nullptr) console_stop->set();
  return TRUE;
}

int headless(const std::filesystem::path& directory, bool development,
             const vx::quit_request::Restart& restart) {
  vx::StopFlag stop;
  console_stop = &stop;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // An installer that replaces this program's files stops it as Ctrl-C does,
  // and after an upgrade starts it again the same way.
  vx::quit_request::listen([&stop] { stop.set(); }, restart);
  int status = vx::run_headless(directory, development, stop, std::cout, std::cerr);
  // The console handler's thread may still run; nothing else is left to finish.
  end_now(status);
}

bool stdin_is_terminal() {
  return _isatty(_fileno(stdin)) != 0;
}
#else
// The headless connector until SIGTERM or SIGINT. The signals are blocked
// before any thread starts and taken by one thread of their own, which
// only sets the stop flag.
int headless(const std::filesystem::path& directory, bool development,
             const vx::quit_request::Restart&) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vx::StopFlag stop;
  std::thread([signals, &stop] {
    int taken = 0;
    sigwait(&signals, &taken);
    stop.set();
  }).detach();
  int status = vx::run_headless(directory, development, stop, std::cout, std::cerr);
  // The signal thread may still wait; nothing else is left to finish.
  end_now(status);
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) != 0;
}
#endif

// What the command line asks for.
struct CommandLine {
  bool development = false;
  std::optional<std::string> data_folder;
  std::optional<std::string> check_kobra;
  bool headless = false;
  vx::PairCommand pair;
  CLI::Option* pair_option = nullptr;
  std::string subnet = vx::DEFAULT_SUBNET;
  CLI::Option* find_option = nullptr;
  std::string kind;
#ifdef VX_WITH_WINDOW
  bool from_login = false;
#endif
  bool jobs = false;
  bool reset_journal = false;
  bool doctor = false;
  bool json = false;
};

// The data folder this start serves, for every mode that keeps one: the
// folder given with --data-folder, made absolute (the connection record
// keeps it, and a service may start in another working directory), else
// the user's own (data_folder). --development never moves a folder given
// here.
std::filesystem::path data_folder_of(const CommandLine& line) {
  if (!line.data_folder) return vx::data_folder(line.development);
  std::filesystem::path folder =
      std::filesystem::absolute(vx::platform::path_from_text(*line.data_folder)).lexically_normal();
  // "DIR/" names the folder DIR.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

// How an installer starts this connector again after an upgrade: the same
// folder and mode, with the folder made absolute (the installer runs
// elsewhere). A window starts as at sign-in, in the notification area when
// that was chosen, so that it does not come up over the installer's page.
vx::quit_request::Restart restart_of(const CommandLine& line, bool window) {
  vx::quit_request::Restart restart{.window = window, .arguments = {}};
  if (!window) restart.arguments.emplace_back("--headless");
  if (line.development) restart.arguments.emplace_back("--development");
  if (line.data_folder) {
    restart.arguments.emplace_back("--data-folder");
    restart.arguments.push_back(vx::platform::path_text(data_folder_of(line)));
  }
  if (window) restart.arguments.emplace_back("--from-login");
  return restart;
}

// Declares the program's options on `app`, each bound to its part of `line`.
void add_options(CLI::App& app, CommandLine& line) {
  app.set_version_flag("--version", vx::VERSION);
  app.add_flag("--development", line.development,
               "Use the local-testing data folder (unless --data-folder names one) and accept "
               "local development origins");
  app.add_option("--data-folder", line.data_folder,
                 "Use DIR as the data folder instead of the user's own (one folder per "
                 "printer); --development does not change it")
      ->option_text("DIR")
      ->check(data_folder_check);
  app.add_option("--check-kobra", line.check_kobra,
                 "Read-only native identity check; no pairing or credentials")
      ->option_text("IP");
  app.add_flag("--headless", line.headless,
               "Run the saved connection without a window until SIGTERM or SIGINT; status "
               "lines go to standard output");
  vx::PairCommand& pair = line.pair;
  line.pair_option =
      app.add_option("--pair", pair.code,
                     "Pair with the pairing code (from standard input when omitted or -) and save "
                     "the connection")
          ->expected(0, 1)
          ->option_text("[CODE]");
  app.add_option("--address", pair.address, "With --pair: the printer's local address");
  app.add_option("--username", pair.username, "With --pair: the PrusaLink user name");
  app.add_option("--secret-file", pair.secret_file,
                 "With --pair: read the API key or PrusaLink password from FILE (- for standard "
                 "input)")
      ->option_text("FILE");
  app.add_flag("--request-key", pair.request_key,
               "With --pair: ask OctoPrint for a key, allowed in OctoPrint's page, instead of "
               "reading one");
  app.add_flag("--allow-lan-pairing", pair.allow_lan_pairing,
               "With --pair: consent to a Kobra X LAN pairing without being asked");
  app.add_option("--accept-certificate", pair.accept_certificate,
                 "With --pair: trust the changed certificate of a Kobra X paired before, given "
                 "its new fingerprint")
      ->option_text("FINGERPRINT");
  refuse_secret(app, "--key");
  refuse_secret(app, "--api-key");
  refuse_secret(app, "--password");
  line.find_option = app.add_option("--find-printers", line.subnet,
                                    "List the printers that announce themselves and those on a "
                                    "home subnet, one JSON object each (default: this "
                                    "computer's own home subnet)")
                         ->expected(0, 1)
                         ->option_text("[SUBNET]");
  app.add_option("--kind", line.kind,
                 "With --find-printers: only this kind (octoprint, moonraker, "
                 "prusalink, anycubic-lan)");
#ifdef VX_WITH_WINDOW
  app.add_flag(vx::desktop::FROM_LOGIN, line.from_login,
               "Started at sign-in: with a saved connection and the notification area chosen, "
               "the window stays hidden there");
#endif
  app.add_flag("--jobs", line.jobs,
               "List the recent jobs of the transfer journal, one JSON object each");
  app.add_flag("--reset-journal", line.reset_journal,
               "Set a damaged or unusable job history aside (kept beside the new one for support) "
               "so that print jobs can run again");
  CLI::Option* doctor =
      app.add_flag("--doctor", line.doctor,
                   "Check every step from this computer to the printer, one line each; exit "
                   "status 0 when all are ok. Never polls for a job or sends a secret anywhere "
                   "new");
  app.add_flag("--json", line.json, "With --doctor: the same report as one JSON object")
      ->needs(doctor);
}

// Carries out the command that `line` names, if any: the Kobra X check, the
// headless connector, a pairing, a subnet search or the job list. Nothing
// when the line names none of them (the window's turn).
std::optional<int> run_command(const CommandLine& line) {
  const bool development = line.development;
  if (line.check_kobra) return vx::kobra::run_check_kobra(*line.check_kobra, std::cout, std::cerr);
  if (line.headless) {
    return headless(data_folder_of(line), development, restart_of(line, false));
  }
  if (line.pair_option->count() > 0) {
    return vx::run_pair(line.pair, development, data_folder_of(line), std::cin, stdin_is_terminal(),
                        std::cout, std::cerr, vx::console::show_typing);
  }
  if (line.find_option->count() > 0) {
    // Given without a value, the option leaves the subnet empty: this
    // computer's own home subnet is searched.
    return vx::run_find_printers(line.subnet, line.kind, std::cout, std::cerr);
  }
  if (line.doctor) {
    return vx::run_doctor(data_folder_of(line), development, line.json, std::cout);
  }
  if (line.jobs) return vx::run_jobs(data_folder_of(line), std::cout, std::cerr);
  if (line.reset_journal) return vx::run_reset_journal(data_folder_of(line), std::cout, std::cerr);
  return std::nullopt;
}

#ifdef VX_WITH_WINDOW
// The connector window until it says the program ends; a second start only
// shows the window of the first.
int run_window(const CommandLine& line, char** argv) {
  const bool development = line.development;
  std::filesystem::path directory = data_folder_of(line);
  // A second start shows the running window instead of running a second
  // connector for the same connection.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  vx::FolderLock lock(directory / vx::WINDOW_LOCK);
  if (lock.taken()) {
    vx::request_show(directory);
    return 0;
  }
  vx::desktop::set_application_id();
  // Qt sees only the program name: every other argument is the connector's.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QApplication::setStyle("Fusion");
  QApplication::setWindowIcon(vx::app_icon());
  // No window runs here, but a connector without one may (--headless, or
  // --pair): it keeps the folder until it ends.
  vx::ConnectorClaim claim(directory);
  if (claim.refused()) {
    std::cerr << claim.refusal() << std::endl;
    if (!line.from_login) vx::show_already_running(claim.refusal());
    end_now(claim.exit_status());
  }
  // A folder that is locked but cannot keep a connection (a write is
  // refused) is said now, as Diagnose says it, rather than a window opening
  // on it that fails at the first save.
  if (const vx::DoctorStep folder = vx::data_folder_step(directory);
      folder.verdict == vx::Verdict::failed) {
    const std::string sentence = folder.detail + " " + folder.todo;
    std::cerr << sentence << std::endl;
    if (!line.from_login) vx::show_already_running(sentence.c_str());
    end_now(vx::EXIT_FOLDER_REFUSED);
  }
  // The window may live hidden in the notification area: the program ends
  // when the window says so, not when its last window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  vx::WindowServices services = vx::WindowServices::real();
  // The one sign-in entry starts the user's own data folder: a window on
  // another one neither takes that entry over nor removes it.
  const bool usual_folder = directory == vx::data_folder(development);
  if (!usual_folder) services.login.reset();
  vx::ConnectorWindow window(directory, development, std::make_shared<vx::Dialogs>(),
                             std::move(services));
  // Several printers' windows, one per folder, are told apart by their title.
  if (!usual_folder) window.name_in_title();
  QObject::connect(&window, &vx::ConnectorWindow::ended, &application, &QApplication::quit,
                   Qt::QueuedConnection);
  vx::answer_show_requests(window, directory);
  vx::end_on_requests(window);
  // An installer that replaces or removes this program's files asks it to
  // end as the session's end does: the job in hand first.
  vx::quit_request::listen(
      [&window] {
        QMetaObject::invokeMethod(
            &window, [&window] { window.end_on_request(); }, Qt::QueuedConnection);
      },
      restart_of(line, true));
  bool resuming = vx::restore_saved_connection(window, directory, development);
  if (line.from_login && resuming && window.settings().notification_area) {
    // Started with the session: the icon appears, no window flashes up.
    window.start_hidden();
  } else {
    window.show();
  }
  int status = application.exec();
  // Worker and agent threads are never waited for: the journal is committed
  // before anything is sent, so ending here loses nothing.
  end_now(status);
}
#endif

int run_program(int argc, char** argv) {
#ifndef _WIN32
  // A closed standard output (a pipe whose reader went) makes a status line
  // fail to write, not end the program; a file-size limit makes a write fail
  // as a full disk does (a storage failure), not end the program mid-job.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  CLI::App app{"Vorlantix Connector: links one 3D printer on your home network to Vorlantix.",
               "vorlantix-connector"};
  CommandLine line;
  add_options(app, line);
  CLI11_PARSE(app, argc, argv);
  if (std::optional<int> status = run_command(line)) return *status;
#ifdef VX_WITH_WINDOW
  return run_window(line, argv);
#else
  std::cerr << "This build has no window. Use --headless or --pair (see --help)." << std::endl;
  return 2;
#endif
}

#ifdef VX_GUI_PROGRAM
// Whether the command line asks for more than the window: only then does the
// GUI program take the console it was started from. The window never holds
// one, or closing that console would end the connector.
bool names_a_command(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-folder") {
      ++i;  // its folder
    } else if (arg != "--development" && arg != vx::desktop::FROM_LOGIN &&
               !arg.starts_with("--data-folder=")) {
      return true;
    }
  }
  return false;
}
#endif

}  // namespace

int main(int argc, char** narrow_argv) {
  vx::guard_process();
  // From here on every argument is UTF-8 text (platform::command_line).
  std::vector<std::string> arguments = vx::platform::command_line(argc, narrow_argv);
  std::vector<char*> argv_text;
  argv_text.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv_text.push_back(argument.data());
  argv_text.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  char** argv = argv_text.data();
#ifdef VX_GUI_PROGRAM
  const bool command = names_a_command(argc, argv);
  vx::console::prepare(command);
  // The window lets go of a console it was given, so that Ctrl-C or closing
  // that console cannot end it.
  if (!command) vx::console::release();
#else
  vx::console::prepare(false);
#endif
  // Every failure the program expects is told where it happens; one it does
  // not expect still ends it with a sentence and a failure status, not an
  // abort.
  try {
    return run_program(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "Vorlantix Connector stopped on an unexpected error: " << error.what()
              << std::endl;
  } catch (...) {
    std::cerr << "Vorlantix Connector stopped on an unexpected error." << std::endl;
  }
  return 1;
}
