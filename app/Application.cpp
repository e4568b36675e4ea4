/*
 * RunUpdater parses the command line, settles the store directory, wraps the console in an
 * ErrorRecord that keeps every error, and hands over to _run_commands, which reads a fingerprint,
 * resolves the module list once, runs -G, then at most one of discover, update, list builds, list
 * local builds or get JWT, in that order of precedence. A build fetched by -G feeds the update
 * that follows: through params.buildNumber for one module, through a serial-to-build map for
 * several. An update over several modules gives each module its own Updater, ModuleView and
 * request, run by RunFleet under one SignalStop. With --json, one document carrying the exit code
 * and all recorded errors goes to standard output.
 */
#include "app/Application.h"

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "app/CLI_Display.h"
#include "app/ErrorRecord.h"
#include "app/FleetConsole.h"
#include "app/JsonReport.h"
#include "app/ModuleView.h"
#include "base/Log.h"
#include "base/NumberText.h"
#include "app/Parameters.h"
#include "app/ResultDisplay.h"
#include "app/SignalStop.h"
#include "app/Usage.h"
#include "store/BuildPath.h"
#include "store/qDirectory.h"
#include "updater/FleetRun.h"
#include "updater/Updater.h"

namespace {

// Updates at a time after the canary when --jobs is not given.
constexpr unsigned kUsbJobs = 4;

// Decimal value of a build text; 0 when empty, not a number or beyond 32 bits.
uint32_t _build_value(const std::string& text) {
  uint32_t value = 0;
  // Any status other than Ok gives 0, and callers read 0 as "no build given", so "abc" and ""
  // behave alike.
  if (ParseNumber(text, NumberBase::Decimal, value) != NumberStatus::Ok) return 0;
  return value;
}

// One module a command runs for, and where a search found it (type 0: not searched).
struct Target {
  uint32_t serialNumber = 0;
  // Set only by a search without a router, and passed on as UpdateRequest::found.
  linkSpec found{};
  // Set only by a router search; 0 lets _update_request fall back to params.moduleAddress.
  uint8_t busAddress = 0;  // behind a router
};

// The command's context: options, display (errors kept), and the JSON document when asked for.
struct Run {
  Parameters& params;
  ErrorRecord& display;
  // Null without --json; every write to the report checks it first.
  JsonReport* json;
};

// The search of -D: the modules behind the router of -r, else those on the transport of -t (USB
// when none is given); type is set to the transport searched.
std::vector<DeviceInfo> _discover(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params,
                                  linkType& type) {
  // Without -t, or with the recover transport, type starts as INVALID, and a router search
  // receives it that way.
  type = params.transportGiven && params.transport != TRANSPORT_RECOVER ? static_cast<linkType>(params.transport)
                                                                        : INVALID;
  if (params.routerSerialNumber != 0) {
    display.message(LEVEL_INFO, "Searching for Corvantis Network devices connected to %08X", params.routerSerialNumber);
    return updater.Discover_BSNetwork_Devices(params.routerSerialNumber, type);
  }
  display.message(LEVEL_INFO, "Searching for Corvantis devices");
  // Only the direct search turns INVALID into USB, so leaving out -t searches USB.
  if (type == INVALID) type = USB;
  return updater.Discover_Devices(type);
}

bool _commands_use_modules(const Parameters& params) {
  // -U with the recover transport works over a serial port, so it needs no module list.
  return params.commands.IsSet(CMD_GET_BUILD | CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS | CMD_GET_JWT) ||
         (params.commands.IsSet(CMD_UPDATE) && params.transport != TRANSPORT_RECOVER);
}

// The modules of -d: as listed, or with "all" every module found on the transport (or behind
// the router of -r). A list of several on a given transport is looked up by one search, so that
// each job finds its module at once.
std::vector<Target> _targets(Run& run, Updater& updater) {
  Parameters& params = run.params;
  std::vector<Target> targets;
  const bool several = params.serialNumbers.size() > 1;
  // For example, "-d A,B -t TCPIP -U" searches once, while "-d A,B -G" or a list behind -r keeps
  // the listed serials without searching.
  const bool search = params.allModules || (several && params.transportGiven && params.routerSerialNumber == 0 &&
                                            params.commands.IsSet(CMD_UPDATE));
  if (!search) {
    for (uint32_t serial : params.serialNumbers) {
      Target t;
      t.serialNumber = serial;
      targets.push_back(t);
    }
    return targets;
  }
  linkType type = INVALID;
  const std::vector<DeviceInfo> devices = _discover(run.display, updater, params, type);
  std::map<uint32_t, const DeviceInfo*> bySerial;
  // emplace keeps the first device reported for a serial, so a duplicate in the search result
  // cannot replace it.
  for (const DeviceInfo& d : devices) bySerial.emplace(d.spec.serialNumber, &d);
  auto target = [&](uint32_t serial) {
    Target t;
    t.serialNumber = serial;
    auto it = bySerial.find(serial);
    if (it != bySerial.end()) {
      // Behind a router, the bus address is what reaches the module; otherwise the found spec is
      // carried into the update request. A serial not found keeps both defaults.
      if (params.routerSerialNumber != 0) {
        t.busAddress = static_cast<uint8_t>(it->second->networkAddress);
      } else {
        t.found = it->second->spec;
      }
    }
    return t;
  };
  if (params.allModules) {
    for (const DeviceInfo& d : devices) {
      bool seen = false;
      // A serial reported twice by the search becomes one target, in search order.
      for (const Target& t : targets) seen = seen || t.serialNumber == d.spec.serialNumber;
      if (!seen) targets.push_back(target(d.spec.serialNumber));
    }
    run.display.message(LEVEL_INFO, "Found %zu modules", targets.size());
  } else {
    for (uint32_t serial : params.serialNumbers) targets.push_back(target(serial));
  }
  return targets;
}

// The modules a command runs for: those of -d all or of a list, else the one of -d.
std::vector<Target> _command_modules(const Parameters& params, bool several, const std::vector<Target>& targets) {
  // With one module, the Target carries only params.serialNumber and no search result.
  return several ? targets : std::vector<Target>{Target{params.serialNumber, {}, 0}};
}

// -G for one module, with the messages of the single-module command. The build stored, or 0.
uint32_t _get_build(Run& run, Updater& updater, uint32_t serial) {
  Parameters& params = run.params;
  UpdaterDisplayInterface& display = run.display;
  display.message(LEVEL_INFO, "Retrieving firmware for device with serial number %08X", serial);
  if (params.buildNumber.empty()) {
    display.message(LEVEL_INFO, "No build specified");
    display.message(LEVEL_INFO, "Using Latest build");
  } else {
    display.message(LEVEL_INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
  }
  // mark is the error count before the download, so lastSince returns an error raised by this
  // download or nothing, and JsonReport then writes "failed".
  const size_t mark = run.display.errors.size();
  // Returns 0 on failure, else the stored build; overrideModelCheck turns build validation off.
  const uint32_t build = updater.Download_Firmware(
      serial, params.buildNumber, params.overrideModelCheck ? BuildValidation::Skip : BuildValidation::Check,
      Calibration::Include);
  if (run.json) run.json->download(serial, build, run.display.lastSince(mark));
  return build;
}

UpdateRequest _update_request(const Parameters& params, const Target& target, uint32_t build) {
  UpdateRequest request;
  request.serialNumber = target.serialNumber;
  request.build = build;
  request.birdFile = params.birdFile;
  // A bus address found by the router search takes precedence over the configured module address.
  request.moduleAddress = target.busAddress != 0 ? target.busAddress : params.moduleAddress;
  request.routerSerialNumber = params.routerSerialNumber;
  request.modelCheck = params.overrideModelCheck ? ModelCheck::Skip : ModelCheck::Check;
  request.dataMode = params.useUEIBytes ? DataMode::UeiBytes : DataMode::Packets;
  request.found = target.found;
  return request;
}

// 0 means unknown, and is shown as "?".
std::string _build_text(uint32_t build) { return build != 0 ? std::to_string(build) : std::string("?"); }

// The last lines of an update over many modules: one per module.
void _show_summary(UpdaterDisplayInterface& display, const std::vector<Target>& targets,
                   const std::vector<FleetResult>& results, const std::deque<ModuleView>& views) {
  display.message(LEVEL_INFO, "Summary:");
  display.message(LEVEL_INFO, "    %-8s  %-14s %-22s %-9s %s", "Device", "Model", "Build", "Time", "Result");
  for (size_t i = 0; i < targets.size(); ++i) {
    // results and views are indexed like targets, and a module never started keeps "-" and "not
    // started".
    const FleetResult& f = results[i];
    const UpdateResult& r = f.result;
    std::string builds = "-", time = "-", outcome = "not started";
    if (f.started) {
      builds = (r.previousBuild != 0 ? std::to_string(r.previousBuild) : std::string("?")) + " -> " +
               _build_text(r.build);
      char seconds[32];
      // One decimal place: 12.34 seconds shows as "12.3 s".
      snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
      time = seconds;
      if (r.ok) {
        outcome = "updated";
      } else {
        // A failure that carries a signal is shown as interrupted, and the module's last error is
        // appended when it has one.
        outcome = r.signal != 0 ? "interrupted" : "failed";
        if (!views[i].lastError().empty()) outcome += ": " + views[i].lastError();
      }
    }
    display.message(LEVEL_INFO, "    %08X  %-14s %-22s %-9s %s", targets[i].serialNumber,
                    f.started && !r.model.empty() ? r.model.c_str() : "-", builds.c_str(), time.c_str(),
                    outcome.c_str());
  }
}

// -U for several modules: the canary alone, then the others in parallel.
int _update_fleet(Run& run, CLI_Display& console, const std::vector<Target>& targets,
                  const std::map<uint32_t, uint32_t>& fetched) {
  Parameters& params = run.params;
  unsigned jobs = params.jobs;
  // With no --jobs, -t TCPIP updates all modules at once, and any other transport runs kUsbJobs,
  // so 10 USB modules go 4 at a time.
  if (jobs == 0) jobs = params.transportGiven && params.transport == TCPIP ? unsigned(targets.size()) : kUsbJobs;
  // One router's bus carries one update at a time.
  if (params.routerSerialNumber != 0) jobs = 1;
  run.display.message(LEVEL_INFO, "Updating %zu modules: %08X first, then up to %u at a time", targets.size(),
                      targets.front().serialNumber, jobs);

  // One stop request shared by every Updater and view, and it outlives RunFleet because it is a
  // local of this function.
  SignalStop stop;
  std::vector<uint32_t> serials;
  for (const Target& t : targets) serials.push_back(t.serialNumber);
  FILE* stream = console.info_stream();
  // Progress goes to the console's info stream (stderr under --json) and messages go to stderr;
  // lines are redrawn in place only when that stream is a terminal.
  FleetConsole lines(stream, stderr, isatty(fileno(stream)) == 1, serials);
  // A deque never moves existing elements on emplace_back, so views.back() handed to each Updater
  // and &views[i] used later stay valid.
  std::deque<ModuleView> views;
  std::vector<std::unique_ptr<Updater>> updaters;
  std::vector<UpdateRequest> requests;
  // The -b build, used for every module that has no -G result; 0 when it is absent or not a
  // number.
  const uint32_t given = _build_value(params.buildNumber);
  for (size_t i = 0; i < targets.size(); ++i) {
    views.emplace_back(lines, i, targets[i].serialNumber, &stop);
    updaters.push_back(
        std::make_unique<Updater>(params.serverUrl.c_str(), params.storeRoot.c_str(), views.back()));
    updaters.back()->Set_UEIBytes_Load(params.useUEIBytes);
    updaters.back()->Set_StopRequest(&stop);
    auto it = fetched.find(targets[i].serialNumber);
    // A build stored by -G for this serial takes precedence over the -b build.
    requests.push_back(_update_request(params, targets[i], it != fetched.end() ? it->second : given));
  }
  // The callback may run on several job threads at once; FleetConsole locks its own mutex, and
  // each index touches only its own updater, request and view.
  const std::vector<FleetResult> results = RunFleet(targets.size(), jobs, &stop, [&](size_t i) {
    UpdateResult r = updaters[i]->Update(requests[i], &views[i]);
    lines.done(i, r.ok ? "updated" : r.signal != 0 ? "interrupted" : "failed");
    return r;
  });
  // Modules the run never reached, such as after a stop, still get a final outcome on their line.
  for (size_t i = 0; i < results.size(); ++i)
    if (!results[i].started) lines.done(i, "not started");
  // Closing before the summary makes later output go below the block instead of redrawing it.
  lines.close();

  _show_summary(run.display, targets, results, views);
  int code = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (run.json) run.json->update(targets[i].serialNumber, results[i].started, results[i].result, views[i].lastError());
    // Any module that failed or never started makes the run fail.
    if (!results[i].started || !results[i].result.ok) code = 1;
  }
  // A stop replaces that with 128 plus the signal, for example 130 for signal 2; the caller
  // returns any code above 1 as it is.
  if (stop.requested()) code = 128 + stop.signalNumber();
  return code;
}

int _run_commands(Parameters& params, CLI_Display& console, ErrorRecord& display, JsonReport* json) {
  Updater updater(params.serverUrl.c_str(), params.storeRoot.c_str(), display);
  Run run{params, display, json};
  // Holds a failure of the fingerprint read or of -G, so that it survives the later commands.
  int pending = 0;

  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    if (params.serialPort.empty()) {
      display.message(LEVEL_ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint;
    SignalStop stop;
    updater.Set_StopRequest(&stop);
    const bool read = updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD,
                                              params.birdFile, params.baudRate, true);
    // Cleared before stop goes out of scope, so the updater keeps no pointer to it.
    updater.Set_StopRequest(nullptr);
    // Only an interrupted read ends the run; a read with no reply is recorded, and the other
    // commands still run.
    if (!read && stop.requested()) {
      display.message(LEVEL_ERROR, "Interrupted: no fingerprint was read; run the same command again");
      return 128 + stop.signalNumber();
    }
    if (read) {
      _display_fingerprint(display, fingerprint);
      if (json) json->fingerprint(fingerprint);
    } else {
      display.message(LEVEL_ERROR, "Got no response from chip");
      pending = 1;
    }
  }

  // -d all (or a list looked up on its transport): the modules, found once for every command.
  std::vector<Target> targets;
  const bool several = params.allModules || params.serialNumbers.size() > 1;
  // -D runs its own search later, so a search here happens only for -G or for module commands
  // without -D.
  if (several && (params.commands.IsSet(CMD_GET_BUILD) ||
                  (_commands_use_modules(params) && !params.commands.IsSet(CMD_DISCOVER)))) {
    targets = _targets(run, updater);
    // Only -d all with nothing found is an error; a list keeps its serials even when some were not
    // found.
    if (params.allModules && targets.empty()) {
      display.message(LEVEL_ERROR, "No modules found for -d all");
      return 1;
    }
  }

  std::map<uint32_t, uint32_t> fetched;  // -G: the build stored for each module
  if (params.commands.IsSet(CMD_GET_BUILD)) {
    if (params.serialNumber == 0 && !params.allModules) {
      display.message(LEVEL_ERROR, "-G must specify a specific device via -d");
      display.message(LEVEL_ERROR, "--help for usage information");
      return 1;
    }
    for (const Target& t : _command_modules(params, several, targets)) {
      const uint32_t build = _get_build(run, updater, t.serialNumber);
      if (build == 0) {
        pending = 1;
      } else if (several) {
        fetched[t.serialNumber] = build;
      } else {
        params.buildNumber = std::to_string(build);
      }
    }
  }

  // A failure of -N or -G above is not hidden by a later command's success.
  int result = pending;
  if (params.commands.IsSet(CMD_DISCOVER)) {
    linkType type = INVALID;
    const std::vector<DeviceInfo> devices = _discover(display, updater, params, type);
    _display_device_list(display, devices, type);
    if (json) json->modules(devices);
  } else if (params.commands.IsSet(CMD_UPDATE)) {
    // 0 when no build was given or -G failed.
    const uint32_t build = _build_value(params.buildNumber);
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    if (params.transport == TRANSPORT_RECOVER) {
      SignalStop stop;
      updater.Set_StopRequest(&stop);
      // Runs over the serial port and baud rate of the parameters, with no module search.
      const bool ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                               params.birdFile, params.overrideModelCheck);
      updater.Set_StopRequest(nullptr);
      // The recovery job said where the module stands.
      if (!ok && stop.requested()) return 128 + stop.signalNumber();
      if (!ok) result = 1;
    } else if (params.serialNumber == 0 && !params.allModules) {
      display.message(LEVEL_ERROR, "Must specify the specific device to be updated");
      return 1;
    } else if (several) {
      const int code = _update_fleet(run, console, targets, fetched);
      // Codes above 1 come from a signal and are returned at once.
      if (code > 1) return code;
      if (code != 0) result = 1;
    } else {
      SignalStop stop;
      updater.Set_StopRequest(&stop);
      Target target;
      target.serialNumber = params.serialNumber;
      // Counts errors before the update, so the JSON result names only this update's last error.
      const size_t mark = display.errors.size();
      const UpdateResult r = updater.Update(_update_request(params, target, build));
      updater.Set_StopRequest(nullptr);
      if (json) json->update(params.serialNumber, true, r, display.lastSince(mark));
      // A stop that came after the last safe point left a finished update.
      if (!r.ok && stop.requested()) return 128 + stop.signalNumber();
      if (!r.ok) result = 1;
    }
  } else if (params.commands.IsSet(CMD_LIST_BUILDS)) {
    if (params.serialNumber == 0 && !params.allModules) {
      display.message(LEVEL_ERROR, "Error must supply a serial number for the List Builds command");
      _display_usage(false, false);
      return 1;
    }
    for (const Target& t : _command_modules(params, several, targets)) {
      std::map<std::string, std::string> builds;
      // The list is shown and reported even when it could not be fetched; it may then be empty.
      const bool listed = updater.Get_BuildList(t.serialNumber, builds);
      _display_builds(display, builds, t.serialNumber);
      if (json) json->builds(t.serialNumber, builds);
      if (!listed) result = 1;  // the failure was reported; do not exit as a success
    }
  } else if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
    if (params.serialNumber == 0 && !params.allModules) {
      display.message(LEVEL_ERROR,
                      "Error must supply a serial number for the List Local Builds command");
      _display_usage(false, false);
      return 1;
    }
    for (const Target& t : _command_modules(params, several, targets)) {
      // No failure status comes back here, so listing local builds leaves the result unchanged.
      const std::map<std::string, std::string> builds = updater.Get_BuildListLocal(t.serialNumber);
      _display_builds(display, builds, t.serialNumber);
      if (json) json->builds(t.serialNumber, builds);
    }
  } else if (params.commands.IsSet(CMD_GET_JWT)) {
    if (params.serialNumber == 0 && !params.allModules) {
      display.message(LEVEL_ERROR, "Error must supply a serial number for the Get JWT command");
      _display_usage(false, false);
      return 1;
    }
    for (const Target& t : _command_modules(params, several, targets)) {
      const std::string token = updater.Get_JWT(t.serialNumber);
      _display_jwt(display, token);
      if (json) json->token(t.serialNumber, token);
      // An empty token counts as a failure.
      if (token.empty()) result = 1;  // the failure was reported; do not exit as a success
    }
  }
  return result;
}

}  // namespace

int RunUpdater(int argc, char* argv[]) {
  Parameters params;
  CLI_Display console;
  Log::SetOutput(stderr);

  if (!ParseParameters(argc, argv, params, console)) {
    _display_version(console);
    _display_copyright(console);
    _display_usage(false, false);
    return 1;
  }
  // --json: standard output carries the document alone.
  if (params.json) console.set_info_stream(stderr);

  // --version is answered before the store directory is touched; as JSON it prints the version
  // keys with exit_code 0.
  if (params.versionRequested) {
    if (params.json) {
      JsonReport report;
      report.version();
      const std::string text = report.text(0);
      fwrite(text.data(), 1, text.size(), stdout);
    } else {
      printf("%s\n", VersionLine().c_str());
    }
    return 0;
  }

  _display_version(console);

  // No command bit set shows the usage and exits 0.
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(COMMAND_MASK)) {
    _display_copyright(console);
    _display_usage(params.debugMaskGiven, params.helpRequested);
    return 0;
  }

  if (params.storeRoot.empty()) {
    char home[2048] = {0};
    qErr err = qDirectory_GetHomeDirectory(home, sizeof(home));
    if (err != qErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedqDirectory_GetHomeDirectory()==> %d\n",
               static_cast<int>(err));
      return 1;
    }
    // The default root is .quorvan under the home directory.
    params.storeRoot = BuildPath(home, ".quorvan", nullptr);
  }
  // "updater" is appended to every root, given or default: a root of /data becomes /data/updater.
  params.storeRoot = BuildPath(params.storeRoot.c_str(), "updater", nullptr);
  ErrorRecord display(console);
  // Created with mode 0755 when it is missing.
  if (qDirectory_Ensure(params.storeRoot.c_str(), 0755) != qErrNone) {
    display.message(LEVEL_ERROR, "Could not find updater directory at %s",
                    params.storeRoot.c_str());
    return 1;
  }

  JsonReport report;
  const int code = _run_commands(params, console, display, params.json ? &report : nullptr);
  if (params.json) {
    // Added after the commands, so the list holds every error the ErrorRecord saw.
    report.errors(display.errors);
    const std::string text = report.text(code);
    fwrite(text.data(), 1, text.size(), stdout);
  }
  return code;
}
