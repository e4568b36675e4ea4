/*
 * Turns argv into a Parameters record. Each word that starts with a hyphen is split at '=', then
 * matched against kOptions by exact name or by unique prefix. It takes its argument either from
 * after the '=' or from the next word, and a switch on its id applies it. Non-option words,
 * unknown or ambiguous names, and options without a usable argument are skipped silently. Bad
 * values, -Y, a bad transport and more than one server choice end the parse with false after a
 * message through the display. Help ends it at once with true.
 */
#include "app/Parameters.h"

#include <cstring>

#include "base/Log.h"
#include "base/NumberText.h"
#include "base/ProductInfo.h"

namespace {

// One id per behaviour; -h, -H and --help all map to OPT_HELP, so the switch handles them as one
// case.
enum OptionId {
  OPT_B, OPT_L, OPT_D, OPT_G, OPT_I, OPT_U, OPT_OVERRIDE, OPT_N, OPT_Y, OPT_C, OPT_J,
  OPT_HELP, OPT_n, OPT_X, OPT_Z, OPT_m, OPT_i, OPT_b, OPT_d, OPT_t, OPT_f, OPT_r, OPT_s,
  OPT_o, OPT_e, OPT_l, OPT_k, OPT_u, OPT_HTTP, OPT_HTTPS, OPT_JOBS, OPT_JSON, OPT_VERSION,
};

// takesWord marks options that need an argument, attached with '=' or given as the following word.
struct OptionEntry {
  const char* name;
  bool takesWord;
  OptionId id;
};

// Matched in this order.
const OptionEntry kOptions[] = {
    {"-B", false, OPT_B},        {"-L", false, OPT_L},     {"-D", false, OPT_D},
    {"-G", false, OPT_G},        {"-I", false, OPT_I},     {"-U", false, OPT_U},
    {"-OVERRIDE", false, OPT_OVERRIDE}, {"-N", false, OPT_N}, {"-Y", false, OPT_Y},
    {"-C", false, OPT_C},        {"-J", false, OPT_J},     {"-h", false, OPT_HELP},
    {"-H", false, OPT_HELP},     {"--help", false, OPT_HELP}, {"-n", false, OPT_n},
    {"-X", true, OPT_X},         {"-Z", true, OPT_Z},      {"-m", true, OPT_m},
    {"-i", true, OPT_i},         {"-b", true, OPT_b},      {"-d", true, OPT_d},
    {"-t", true, OPT_t},         {"-f", true, OPT_f},      {"-r", true, OPT_r},
    {"-s", true, OPT_s},         {"-o", true, OPT_o},      {"-e", false, OPT_e},
    {"-l", true, OPT_l},         {"-k", true, OPT_k},      {"-u", true, OPT_u},
    {"--http", false, OPT_HTTP}, {"--https", false, OPT_HTTPS},
    {"--jobs", true, OPT_JOBS},  {"--json", false, OPT_JSON}, {"--version", false, OPT_VERSION},
};

// Counts the hyphens at the start, so '-d' gives 1 and '--jobs' gives 2; prefix matching only
// compares entries with the same count.
size_t _leading_hyphens(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && text[n] == '-') n++;
  return n;
}

// Exact match first; otherwise a proper prefix of exactly one entry with the same hyphens.
const OptionEntry* _match_option(const std::string& name) {
  // An exact name always wins, even when it is also a prefix of another entry: '--http' returns
  // here before the prefix loop could count '--https' as a second match.
  for (const OptionEntry& entry : kOptions) {
    if (name == entry.name) return &entry;
  }
  const size_t hyphens = _leading_hyphens(name);
  const OptionEntry* found = nullptr;
  int matches = 0;
  for (const OptionEntry& entry : kOptions) {
    std::string candidate(entry.name);
    if (_leading_hyphens(candidate) != hyphens) continue;
    // Only strictly longer entries count, so '--j' matches both '--jobs' and '--json' and is
    // rejected, while '--js' matches only '--json'.
    if (candidate.size() > name.size() && candidate.compare(0, name.size(), name) == 0) {
      found = &entry;
      matches++;
    }
  }
  // Zero or several matches give nullptr, which the caller treats as no option at all.
  return matches == 1 ? found : nullptr;
}

// A decimal word (-b, -o): its value, 0 when it is not all digits. False, with the error shown,
// when the digits give more than 32 bits.
bool _read_decimal(const char* option, const std::string& word, uint32_t& out,
                   UpdaterDisplayInterface& display) {
  out = 0;
  const NumberStatus status = ParseNumber(word, NumberBase::Decimal, out);
  // Only a TooLarge status is an error; every other status returns true.
  if (status != NumberStatus::TooLarge) return true;
  display.message(LEVEL_ERROR, "Invalid value for \"%s\" parameter, out of range [%s] (largest %u)", option,
                  word.c_str(), static_cast<unsigned>(UINT32_MAX));
  return false;
}

bool _read_serial(const std::string& word, bool router, uint32_t& out,
                  UpdaterDisplayInterface& display) {
  std::string text = word;
  // A leading 0x or 0X is dropped before the hexadecimal parse, so '0x40F5849A' reads the same as
  // '40F5849A'.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.erase(0, 2);
    Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                   : "Discarding '0x' serial number prefix\n");
  }
  out = 0;
  // Anything but 1 to 8 significant hexadecimal digits is no serial number.
  if (ParseNumber(text, NumberBase::Hex, out) != NumberStatus::Ok || out == 0) {
    // Zero is rejected along with any parse failure, and out is reset so a rejected word leaves 0
    // behind.
    out = 0;
    display.message(LEVEL_ERROR,
                    router ? "Invalid router serial number obtained from argument [%s]"
                           : "Invalid serial number obtained from argument [%s]",
                    text.c_str());
    return false;
  }
  return true;
}

// -d: one serial number, a comma-separated list of them, or "all". Each module is kept once, in
// the order given.
bool _read_serials(const std::string& word, Parameters& params, UpdaterDisplayInterface& display) {
  // Each -d replaces whatever an earlier -d set rather than adding to it.
  params.serialNumbers.clear();
  params.serialNumber = 0;
  params.allModules = word == "all";
  // With 'all' the list stays empty and serialNumber stays 0.
  if (params.allModules) return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = word.find(',', start);
    // Takes the text up to the next comma, or the rest of the word when there is none.
    const std::string item = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint32_t serial = 0;
    // One bad item fails the whole option; the list keeps the items read before it, and
    // serialNumber stays 0.
    if (!_read_serial(item, false, serial, display)) return false;
    bool seen = false;
    // Scans every earlier entry, so 'A1,B2,A1' yields A1 then B2.
    for (uint32_t known : params.serialNumbers) seen = seen || known == serial;
    if (!seen) params.serialNumbers.push_back(serial);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The first item read is always pushed, because the list starts empty, so front() has an element
  // here.
  params.serialNumber = params.serialNumbers.front();
  return true;
}

bool _starts_with(const std::string& text, const char* prefix) {
  // Compares only the first strlen(prefix) characters, so 'TCPIP' starts with 'TCP'.
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string _app_name(const char* argv0) {
  if (argv0 == nullptr) return std::string();
  const char* name = argv0;
  // Keeps what follows the last '/' or '\\': '/usr/bin/Updater' gives 'Updater', and a name
  // without a separator is kept whole.
  for (const char* p = argv0; *p != '\0'; p++) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return std::string(name);
}

}  // namespace

std::string DefaultServerUrl(bool https) {
  return std::string(https ? "https://" : "http://") + ProductInfo::kDefaultServerHost + "/cgi/u";
}

// Starts on the plain-HTTP default, so a run without --http, --https or -u still has a server URL.
Parameters::Parameters() : serverUrl(DefaultServerUrl(false)) {}

bool ParseParameters(int argc, const char* const* argv, Parameters& params,
                     UpdaterDisplayInterface& display) {
  if (argc >= 1) params.appName = _app_name(argv[0]);
  // Counts -u, --http and --https; more than one fails after the loop, even when they give the
  // same URL.
  int serverChoices = 0;

  for (int i = 1; i < argc; i++) {
    // A null entry ends the scan as if argc had been reached.
    if (argv[i] == nullptr) break;
    const std::string word = argv[i];
    if (word.empty() || word[0] != '-') continue;

    const size_t equals = word.find('=');
    // Without '=', find gives npos and substr keeps the whole word as the name.
    const std::string name = word.substr(0, equals);
    const OptionEntry* option = _match_option(name);
    if (option == nullptr) continue;

    std::string argument;
    // '-b=5' takes its argument from the word itself; an option that takes no argument but is
    // written with '=', such as '-D=1', is skipped entirely.
    if (equals != std::string::npos) {
      // An attached argument: not allowed for options without one, must be non-empty.
      if (!option->takesWord) continue;
      argument = word.substr(equals + 1);
      // An attached argument that is empty or starts with a hyphen, such as '-b=' or '-b=-1',
      // drops the whole option.
      if (argument.empty() || argument[0] == '-') continue;
    } else if (option->takesWord) {
      // A missing next word skips the option silently.
      if (i + 1 >= argc || argv[i + 1] == nullptr) continue;
      const char* next = argv[i + 1];
      if (next[0] == '-') continue;  // read as the next option
      argument = next;
      // The argument word is consumed so the loop does not read it again as a word of its own.
      i++;
    }

    switch (option->id) {
      case OPT_B: params.commands.Set(CMD_LIST_BUILDS); break;
      case OPT_L: params.commands.Set(CMD_LIST_LOCAL_BUILDS); break;
      case OPT_D: params.commands.Set(CMD_DISCOVER); break;
      case OPT_G: params.commands.Set(CMD_GET_BUILD); break;
      case OPT_I: params.commands.Set(CMD_VIEW_INFO); break;
      case OPT_U: params.commands.Set(CMD_UPDATE); break;
      case OPT_OVERRIDE: params.overrideModelCheck = true; break;
      case OPT_N: params.commands.Set(CMD_FINGERPRINT); break;
      case OPT_Y:
        // -Y is recognised but always fails the parse.
        display.message(LEVEL_ERROR, "Unhandled command: [%s]", "-Y");
        return false;
      case OPT_C: params.commands.Set(CMD_CHECK_BIRD); break;
      case OPT_J: params.commands.Set(CMD_GET_JWT); break;
      case OPT_HELP:
        params.commands.Set(CMD_HELP);
        params.helpRequested = true;
        // Returning here skips the later options, the server-choice check and the argument log.
        return true;
      case OPT_n: params.flagN = true; break;
      case OPT_X: {
        params.debugMaskGiven = true;
        // Base 16 after "0x", else base 10; a value beyond 32 bits fails the parse.
        const NumberScan scan = ScanNumber(argument, NumberBase::Auto, UINT32_MAX);
        // Only an out-of-range value fails the parse; leftover characters after the number are
        // reported below but only skip this mask.
        if (scan.status == NumberStatus::TooLarge) {
          display.message(LEVEL_ERROR, "Invalid value for \"%s\" parameter, out of range [%s] (largest 0x%08X)",
                          "-X", argument.c_str(), static_cast<unsigned>(UINT32_MAX));
          return false;
        }
        const uint32_t mask = static_cast<uint32_t>(scan.value);
        const std::string rest = argument.substr(scan.length);
        if (!rest.empty()) {
          display.message(LEVEL_ERROR,
                          "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X",
                          rest.c_str());
        } else {
          // Masks from several -X options are combined by OR, and each one takes effect in the log
          // at once, before later options are parsed.
          params.debugMask |= mask;
          Log::ActivatePackage(mask);
        }
        break;
      }
      case OPT_Z: params.commands.Set(CMD_RESERVED_Z); break;
      case OPT_m:
        // An argument starting with '1' or 'true' enables it; anything else, such as '0' or 'yes',
        // disables it.
        params.useUEIBytes = argument[0] == '1' || argument.compare(0, 4, "true") == 0;
        break;
      case OPT_i: params.storeRoot = argument; break;
      case OPT_b: {
        uint32_t build = 0;
        if (!_read_decimal("-b", argument, build, display)) return false;
        // The build is kept as the decimal text of the parsed number, not as the raw word.
        params.buildNumber = std::to_string(build);
        break;
      }
      case OPT_d:
        if (!_read_serials(argument, params, display)) return false;
        break;
      case OPT_t:
        params.transportGiven = true;
        // Matched by prefix and with case, so 'TCPIP' and 'TCP' both select 2 and 'usb' is
        // rejected.
        if (_starts_with(argument, "USB")) {
          params.transport = 1;
        } else if (_starts_with(argument, "TCP")) {
          params.transport = 2;
        } else if (_starts_with(argument, "RECOVER")) {
          params.transport = TRANSPORT_RECOVER;
        } else {
          display.message(LEVEL_ERROR,
                          "Invalid transport type:[%s]\nMust be one of the following: USB, "
                          "TCPIP, RECOVER",
                          argument.c_str());
          // 0 marks the transport as invalid before the parse fails.
          params.transport = 0;
          return false;
        }
        break;
      case OPT_f: params.birdFile = argument; break;
      case OPT_r:
        // The router serial follows the same hexadecimal rules as one -d item, without lists or
        // 'all'.
        if (!_read_serial(argument, true, params.routerSerialNumber, display)) return false;
        break;
      case OPT_s: params.serialPort = argument; break;
      case OPT_o:
        // The rate is not checked against the values the usage lists.
        if (!_read_decimal("-o", argument, params.baudRate, display)) return false;
        break;
      case OPT_e: params.echoBytes = true; break;
      case OPT_l: params.historyMessage = argument; break;
      case OPT_k: params.logFile = argument; break;
      case OPT_u:
        // Taken as the whole URL, with no check of its form.
        params.serverUrl = argument;
        serverChoices++;
        break;
      case OPT_HTTP:
        params.serverUrl = DefaultServerUrl(false);
        serverChoices++;
        break;
      case OPT_HTTPS:
        params.serverUrl = DefaultServerUrl(true);
        serverChoices++;
        break;
      case OPT_JOBS: {
        uint32_t jobs = 0;
        // Unlike -b and -o, any status other than Ok fails here, and so does 0, which leaves 0 to
        // mean the default.
        if (ParseNumber(argument, NumberBase::Decimal, jobs) != NumberStatus::Ok || jobs == 0) {
          display.message(LEVEL_ERROR, "Invalid value for \"%s\" parameter [%s]: a number of 1 or more", "--jobs",
                          argument.c_str());
          return false;
        }
        params.jobs = jobs;
        break;
      }
      case OPT_JSON: params.json = true; break;
      case OPT_VERSION: params.versionRequested = true; break;
    }
  }

  // Checked only after every option has been read, so the order of -u, --http and --https does not
  // matter.
  if (serverChoices > 1) {
    display.message(LEVEL_ERROR,
                    "Multiple update server URLs specified. Choose one of: --https, --http, or -U "
                    "<host:port>.");
    return false;
  }

  // Logged only after a successful parse, listing every argv word including argv[0] and non-option
  // words.
  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.appName.c_str());
  for (int i = 0; i < argc && argv[i] != nullptr; i++) {
    Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
  }
  return true;
}
