// Program entry: the command line, then the read-only Kobra X check, the
// headless connector, or (in a build with it) the connector window.
#include "core/constants.h"
#include "headless/headless.h"
#include "kobra/kobra_lan.h"

#ifdef VX_WITH_WINDOW
#include "window/connector_window.h"
#include "window/desktop.h"
#include "window/startup.h"

#include <QApplication>
#endif

#include "agent/saved_connection.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The headless connector until SIGTERM or SIGINT. The signals are blocked
// before any thread starts and taken by one thread of their own, which
// only sets the stop flag.
int headless(bool development) {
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
  int status =
      vx::run_headless(vx::data_folder(development), development, stop, std::cout, std::cerr);
  std::fflush(nullptr);
  // The signal thread may still wait; nothing else is left to finish.
  std::quick_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Vorlantix Connector: links one 3D printer on your home network to Vorlantix.",
               "vorlantix-connector"};
  app.set_version_flag("--version", vx::VERSION);
  bool development = false;
  app.add_flag("--development", development,
               "Use the local-testing data folder and accept local development origins");
  std::optional<std::string> check_kobra;
  app.add_option("--check-kobra", check_kobra,
                 "Read-only native identity check; no pairing or credentials")
      ->option_text("IP");
  bool run_headless = false;
  app.add_flag("--headless", run_headless,
               "Run the saved connection without a window until SIGTERM or SIGINT; status "
               "lines go to standard output");
  CLI11_PARSE(app, argc, argv);

  if (check_kobra) return vx::kobra::run_check_kobra(*check_kobra, std::cout, std::cerr);
  if (run_headless) return headless(development);

#ifdef VX_WITH_WINDOW
  std::filesystem::path directory = vx::data_folder(development);
  vx::desktop::set_application_id();
  // Qt sees only the program name: every other argument is the connector's.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QApplication::setStyle("Fusion");
  vx::ConnectorWindow window(directory, development);
  vx::restore_saved_connection(window, directory, development);
  window.show();
  int status = application.exec();
  // Worker and agent threads are never waited for: the journal is committed
  // before anything is sent, so ending here loses nothing.
  std::fflush(nullptr);
  std::quick_exit(status);
#else
  std::cerr << "This build has no window. Use --headless (see --help)." << std::endl;
  return 2;
#endif
}
