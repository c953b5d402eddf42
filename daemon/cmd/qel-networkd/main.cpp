// qel-networkd: the uplink manager daemon and its administration commands.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "api/apiservice.h"
#include "appctx/context.h"
#include "cmd/qel-networkd/appconfig_cmd.h"
#include "cmd/qel-networkd/completion.h"
#include "cmd/qel-networkd/serve.h"
#include "cmd/qel-networkd/status_cmd.h"
#include "cmd/qel-networkd/version.h"
#include "flow/iptable_rules.h"
#include "netconf/config.h"
#include "tcm/tcm.h"

namespace {

// Prints a failed command's message and gives its exit status.
int Report(const qel::Result<>& r) {
  if (r) return 0;
  fmt::print(stderr, "{}\n", r.error().text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::cmd;
  CLI::App app{AppName, AppName};
  app.set_version_flag("-v,--version", fmt::format("{} version {}", AppName, Version));
  app.require_subcommand(1);
  // The callbacks set below run inside CLI11_PARSE and leave their result here, so status and the
  // option variables they capture must live until the parse ends.
  int status = 0;

  ServeOptions serve;
  auto* serveCmd = app.add_subcommand("serve", "");
  serveCmd->add_flag("--debug", serve.debug, "enable debug log");
  serveCmd->add_flag("--logtofile", serve.logtofile, "log output to /var/log/qel-network/qel-network.log");
  serveCmd->add_option("--appconfig", serve.appconfig, "ZUNO network file")->default_val("/etc/qel-network/config");
  serveCmd->add_option("--netconfig", serve.netconfig, "ZUNO network file");
  serveCmd->add_option("--machine-id", serve.machineId, "Use speicified machine-id, debug only");
  serveCmd->add_option("--api-listen", serve.apiListen,
                       "TCP address of the control API (host:port; \":5679\" listens on every address; "
                       "\"none\" turns TCP off)")
      ->default_val(DEFAULT_API_LISTEN);
  serveCmd
      ->add_option("--reconcile-interval", serve.reconcileInterval,
                   "seconds between reconcile passes after changes and when calm alike (at least 16), debug only")
      ->check(CLI::Range(16, 3600));
  // Hidden: lab tests shorten the PPPoE reconnect policy and pppd's hold-off.
  serveCmd->add_option("--ppp-minute", serve.pppMinute, "seconds per minute of the PPPoE reconnect policy, debug only")
      ->check(CLI::Range(1, 60))
      ->group("");
  // Walk in completion.cpp skips options with an empty group, so these two are missing from the
  // completion scripts as well as from the help. Zero is accepted here, while --ppp-minute starts
  // at 1.
  serveCmd->add_option("--ppp-holdoff", serve.pppHoldoff, "pppd hold-off in seconds, debug only")
      ->check(CLI::Range(0, 300))
      ->group("");
  serveCmd->callback([&] { status = Serve(serve); });

  auto* appconfig = app.add_subcommand("appconfig", "Manage qel-networkd configuration");
  appconfig->require_subcommand(1);
  // set, get and delete can share these because require_subcommand(1) lets only one of them run.
  // None of the options is required, so one left out arrives as an empty string.
  std::string key, value, type;
  auto* set = appconfig->add_subcommand("set", "Set a config");
  set->add_option("--key", key, "Key of the config");
  set->add_option("--value", value, "Value of the config");
  set->add_option("--type", type, "Type of the config");
  set->callback([&] { status = Report(AppConfigSet(key, value, type)); });
  auto* get = appconfig->add_subcommand("get", "Get a config");
  get->add_option("--key", key, "Key of the config");
  get->callback([&] {
    auto r = AppConfigGet(key);
    if (r) fmt::print("{}", *r);
    // Report takes a Result without a value, so the string is dropped and only success or the
    // error is passed on.
    status = Report(r ? qel::Result<>{} : qel::Result<>(std::unexpected(r.error())));
  });
  auto* del = appconfig->add_subcommand("delete", "Delete a config");
  del->add_option("--key", key, "Key of the config");
  del->callback([&] { status = Report(AppConfigDelete(key)); });
  auto verify = [&] {
    auto r = qel::appctx::LoadAppConfig();
    // A config that fails to load is reported with its own error, and the host check is not run.
    status = Report(r ? qel::appctx::CheckAppConfigOnHost(*r) : qel::Result<>(std::unexpected(r.error())));
  };
  auto* verifyCmd = appconfig->add_subcommand("verify", "Verify the config file");
  verifyCmd->allow_extras();
  verifyCmd->callback(verify);
  auto* verifyApp = app.add_subcommand("verify-appconf", "Verify the app config in specified file");
  verifyApp->allow_extras();
  verifyApp->callback(verify);

  std::vector<std::string> netconfArgs;
  auto* verifyNet = app.add_subcommand("verify-netconf", "Verify the net config in specified file");
  verifyNet->add_option("file", netconfArgs, "line configuration file");
  verifyNet->callback([&] {
    // The positional is not marked required, so a missing file gets past the parser and is caught
    // here, before front() would read an empty vector.
    if (netconfArgs.empty()) {
      status = Report(qel::Fail("must provide a file path"));
      return;
    }
    // A line limit raised in the application configuration counts here too.
    auto settings = qel::appctx::LoadAppConfig();
    // When the application configuration cannot be loaded, 0 is passed as the limit and the file
    // is still verified; the load error itself is not shown.
    status = Report(qel::netconf::VerifyNetconfFile(netconfArgs.front(), settings ? settings->MaxLines : 0));
  });

  // Removes the balance chains of the family IPVER selects (4 when unset);
  // what is already gone is no error.
  app.add_subcommand("clean-envs", "Clean up the flow balance chains (IPVER=4|6)")->callback([&] {
    status = Report(qel::flow::CleanEnvironment());
  });

  // The container-link commands run one action of the box network script
  // with the operator's arguments, passed on as they are (the script checks
  // them). A failing script ends the command with status 1 and its error on
  // standard error.
  struct LinkCommand {
    const char* name;
    // What RunCmd receives; it can differ from the typed name, as list-rules runs list-rule.
    const char* action;
    const char* help;
  };
  static constexpr LinkCommand linkCommands[] = {
      {"set-link-up", "set-link-up", "Wire a box to line devices: BOX DEVICES [BOXID] [MARK]"},
      {"set-link-down", "set-link-down", "Unwire a box from line devices: BOX DEVICES [BOXID]"},
      {"expose-ports", "expose-ports", "Redirect ports of line devices to a box: BOX DEVICES PORTS [BOXID] [MARK]"},
      {"list-rules", "list-rule", "Log the redirection rules of line devices: DEVICES"},
  };
  for (const auto& lc : linkCommands) {
    auto* c = app.add_subcommand(lc.name, lc.help);
    // Parsing stops at the first word CLI11 does not know and the rest lands in remaining():
    // "set-link-up box1 eth0" leaves box1 and eth0 there.
    c->prefix_command();
    // The callback runs after this loop has ended, so c and the action are copied; a reference to
    // the loop's own c would dangle by then. status belongs to main and can be captured by
    // reference.
    c->callback([&status, c, action = std::string(lc.action)] {
      auto out = qel::tcm::NewTCMirred()->RunCmd(action, c->remaining());
      status = Report(out ? qel::Result<>{} : qel::Result<>(std::unexpected(out.error())));
    });
  }

  bool statusJson = false;
  auto* statusCmd = app.add_subcommand("status", "Show the status of every line of the running daemon");
  statusCmd->add_flag("--json", statusJson, "print the daemon's answer as it came");
  statusCmd->callback([&] {
    auto text = StatusCommand(statusJson, qel::api::UNIX_SOCKET_PATH);
    // The text goes in as an argument, not as the format string, because fmt would read the braces
    // of JSON as fields.
    if (text) fmt::print("{}", *text);
    status = Report(text ? qel::Result<>{} : qel::Result<>(std::unexpected(text.error())));
  });

  auto* completion = app.add_subcommand("completion", "Print a shell completion script");
  completion->require_subcommand(1);
  // app is walked when the callback runs, after every command has been added, so the script offers
  // completion itself too. status stays 0.
  completion->add_subcommand("bash", "Completion script for bash")->callback([&] {
    fmt::print("{}", BashCompletion(app, "qel-networkd"));
  });
  completion->add_subcommand("zsh", "Completion script for zsh")->callback([&] {
    fmt::print("{}", ZshCompletion(app, "qel-networkd"));
  });

  // On a parse error, --help or --version the macro returns from main with CLI11's own exit code,
  // so the return below is reached only after a normal parse.
  CLI11_PARSE(app, argc, argv);
  return status;
}
