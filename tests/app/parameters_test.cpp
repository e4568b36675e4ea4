// Option parsing: matching rules, arguments, errors and the debug mask.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "app/Parameters.h"
#include "support/MemoryStream.h"
#include "support/RecordingDisplay.h"

namespace {

// Captures the debug log while a parse runs; restores the log state afterwards.
class LogCapture {
 public:
  // Log output goes to memory, and every package bit is cleared so that only bits a parse turns on
  // with -X produce lines.
  LogCapture() {
    Log::SetOutput(memory_.file());
    Log::DeactivatePackage(0xFFFFFFFF);
  }
  // Output returns to the saved handle and the mask is cleared again, so a -X in one test does not
  // reach the next.
  ~LogCapture() {
    Log::SetOutput(saved_);
    Log::DeactivatePackage(0xFFFFFFFF);
  }
  std::string Text() { return memory_.text(); }

 private:
  // Declared before memory_ and set by its initializer, so the old handle is saved before the
  // constructor body calls SetOutput.
  FILE* saved_ = Log::fh;
  MemoryStream memory_;
};

// Everything one parse produces: the result, the parsed parameters, the messages the display
// recorded and the captured log.
struct ParseRun {
  bool ok = false;
  Parameters params;
  RecordingDisplay display;
  std::string log;
};

// argv[0] is a fixed path, and the null terminator is not counted in argc. The pointers stay valid
// because args outlives the call.
void Parse(const std::vector<std::string>& args, ParseRun& run) {
  LogCapture capture;
  std::vector<const char*> argv;
  argv.push_back("/usr/local/bin/Updater");
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  run.ok = ParseParameters(static_cast<int>(argv.size() - 1), argv.data(), run.params, run.display);
  // The log is read before capture is destroyed and output is restored.
  run.log = capture.Text();
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  std::vector<std::string> errors;  // exact error messages, in order
  // Extra checks on the parsed parameters; nullptr means none.
  std::function<void(const Parameters&)> check;
};

// kHttp is the default server URL; --https selects kHttps.
const std::string kHttp = "http://updates.quorvan.example/cgi/u";
const std::string kHttps = "https://updates.quorvan.example/cgi/u";

// A function-local static builds the table once, on first use, including when the instantiation
// below takes its size at registration.
const std::vector<Case>& Cases() {
  // Error texts show a serial after one 0x prefix is removed, so "0x0x12" is reported as [0x12]
  // and a bare "0x" as []. A serial of 0 is refused, and so is a hex value wider than 32 bits,
  // while leading zeros are allowed.
  static const std::vector<Case> cases = {
      {"defaults", {}, true, {},
       [](const Parameters& p) {
         // No command bits are set without options.
         EXPECT_EQ(p.commands.Word(), 0u);
         // Without -t the transport is 1 and transportGiven stays false.
         EXPECT_EQ(p.transport, 1);
         EXPECT_FALSE(p.transportGiven);
         EXPECT_EQ(p.baudRate, 115200u);
         EXPECT_EQ(p.serverUrl, kHttp);
         EXPECT_TRUE(p.useUEIBytes);
         EXPECT_EQ(p.logMode, "a+");
         EXPECT_EQ(p.logFile, "Updater.log");
         // The app name is argv[0] without its directory.
         EXPECT_EQ(p.appName, "Updater");
         EXPECT_TRUE(p.buildNumber.empty());
       }},
      {"command bits", {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "x"}, true, {},
       [](const Parameters& p) { EXPECT_EQ(p.commands.Word(), 0x3FFu); }},
      {"prefix of -OVERRIDE", {"-OVER"}, true, {},
       [](const Parameters& p) { EXPECT_TRUE(p.overrideModelCheck); }},
      {"prefix of --help", {"--he", "-D"}, true, {},
       [](const Parameters& p) {
         // "--he" is a unique prefix of --help, and help ends the parse, so the later -D is not
         // applied.
         EXPECT_TRUE(p.helpRequested);
         EXPECT_TRUE(p.commands.IsSet(CMD_HELP));
         EXPECT_FALSE(p.commands.IsSet(CMD_DISCOVER));
       }},
      {"ambiguous --htt is skipped", {"--htt", "--h", "-", "--"}, true, {},
       [](const Parameters& p) {
         // "--htt" and "--h" each match more than one long option and are skipped. A lone "-" or
         // "--" is ignored too, and none of these is an error.
         EXPECT_EQ(p.serverUrl, kHttp);
         EXPECT_FALSE(p.helpRequested);
       }},
      {"no clumping or attached letters", {"-DU", "-d40F5849A", "-help", "-Ux"}, true, {},
       [](const Parameters& p) {
         // No clumping: "-DU" is not -D and -U, "-d40F5849A" is not -d with an argument, and
         // single-dash "-help" is not --help. All are ignored without an error.
         EXPECT_EQ(p.commands.Word(), 0u);
         EXPECT_EQ(p.serialNumber, 0u);
         EXPECT_FALSE(p.helpRequested);
       }},
      {"case-sensitive option names", {"-override", "-x", "1"}, true, {},
       [](const Parameters& p) {
         // "-override" does not match -OVERRIDE, and "-x" is not -X, so "1" is just a stray word.
         EXPECT_FALSE(p.overrideModelCheck);
         EXPECT_FALSE(p.debugMaskGiven);
       }},
      {"argument after '='", {"-d=40F5849A", "-b=17", "-t=TCPIP"}, true, {},
       [](const Parameters& p) {
         // "=" joins an option to its argument; TCPIP selects transport 2.
         EXPECT_EQ(p.serialNumber, 0x40F5849Au);
         EXPECT_EQ(p.buildNumber, "17");
         EXPECT_EQ(p.transport, 2);
       }},
      {"'=' on an option without argument is skipped", {"-D=1", "-OVERRIDE=yes", "-Y=1"}, true, {},
       [](const Parameters& p) {
         // With "=", an option that takes no argument is dropped silently. Even "-Y=1" gives no
         // "Unhandled command" error, unlike a bare -Y.
         EXPECT_EQ(p.commands.Word(), 0u);
         EXPECT_FALSE(p.overrideModelCheck);
       }},
      {"-d -U: argument beginning with '-' is the next option", {"-d", "-U"}, true, {},
       [](const Parameters& p) {
         // A word starting with '-' is never taken as an argument, so -d gets none, -U still
         // applies and there is no error.
         EXPECT_EQ(p.serialNumber, 0u);
         EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE));
       }},
      {"missing argument at the end is skipped", {"-D", "-d"}, true, {},
       [](const Parameters& p) {
         // A trailing -d with no argument is dropped without an error.
         EXPECT_TRUE(p.commands.IsSet(CMD_DISCOVER));
         EXPECT_EQ(p.serialNumber, 0u);
       }},
      {"words that are not options are ignored", {"hello", "-D", "world"}, true, {},
       [](const Parameters& p) { EXPECT_EQ(p.commands.Word(), uint32_t(CMD_DISCOVER)); }},
      {"0x serial prefix, lower case", {"-d", "0x40f5849a"}, true, {},
       [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0x40F5849Au); }},
      {"0X serial prefix and router", {"-d", "0X40F5849A", "-r", "0xD272031D"}, true, {},
       [](const Parameters& p) {
         // Both 0x and 0X are removed, for the router serial as well.
         EXPECT_EQ(p.serialNumber, 0x40F5849Au);
         EXPECT_EQ(p.routerSerialNumber, 0xD272031Du);
       }},
      {"a serial of more than 32 bits fails", {"-d", "123456789"}, false,
       {"Invalid serial number obtained from argument [123456789]"},
       [](const Parameters& p) { EXPECT_EQ(p.serialNumber, 0u); }},
      {"leading zeros beyond 8 digits still fit", {"-d", "0x00000000FFFFFFFF", "-r", "000000001"}, true, {},
       [](const Parameters& p) {
         // Sixteen hex digits fit because the leading zeros carry no value; "000000001" read as
         // hex is 1.
         EXPECT_EQ(p.serialNumber, 0xFFFFFFFFu);
         EXPECT_EQ(p.routerSerialNumber, 1u);
       }},
      {"a router serial of more than 32 bits fails", {"-r", "0x100000000"}, false,
       {"Invalid router serial number obtained from argument [100000000]"}, nullptr},
      {"a second 0x is no prefix", {"-d", "0x0x12"}, false,
       {"Invalid serial number obtained from argument [0x12]"}, nullptr},
      {"serial 0 fails", {"-d", "0"}, false, {"Invalid serial number obtained from argument [0]"},
       nullptr},
      {"serial with a non-hex digit fails", {"-d", "40F5849G"}, false,
       {"Invalid serial number obtained from argument [40F5849G]"}, nullptr},
      {"bare 0x fails, shown after prefix removal", {"-d", "0x"}, false,
       {"Invalid serial number obtained from argument []"}, nullptr},
      {"invalid router serial", {"-r", "0xzz"}, false,
       {"Invalid router serial number obtained from argument [zz]"}, nullptr},
      {"-t TCPIP", {"-t", "TCPIP"}, true, {},
       [](const Parameters& p) {
         // An accepted -t sets both the transport and transportGiven.
         EXPECT_EQ(p.transport, 2);
         EXPECT_TRUE(p.transportGiven);
       }},
      {"-t USB and RECOVER by prefix", {"-t", "USBX", "-t", "RECOVERY"}, true, {},
       [](const Parameters& p) { EXPECT_EQ(p.transport, TRANSPORT_RECOVER); }},
      {"-t is case-sensitive", {"-t", "usb"}, false,
       {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
       [](const Parameters& p) {
         // A refused -t leaves transport 0, not the default 1, yet still marks it given.
         EXPECT_EQ(p.transport, 0);
         EXPECT_TRUE(p.transportGiven);
       }},
      {"--https", {"--https"}, true, {}, [](const Parameters& p) { EXPECT_EQ(p.serverUrl, kHttps); }},
      {"-u keeps the word", {"-u", "127.0.0.1:8080"}, true, {},
       [](const Parameters& p) { EXPECT_EQ(p.serverUrl, "127.0.0.1:8080"); }},
      {"--http with --https fails", {"--http", "--https"}, false,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>."},
       [](const Parameters& p) { EXPECT_EQ(p.serverUrl, kHttps); }},
      {"-u with --http fails", {"-u", "h:1", "--http"}, false,
       {"Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>."},
       nullptr},
      {"-h stops the parse", {"-D", "-h", "-Y", "-d", "0"}, true, {},
       [](const Parameters& p) {
         // The parse ends at -h, so the later -Y and serial 0 produce no errors and serialNumber
         // stays 0.
         EXPECT_TRUE(p.helpRequested);
         EXPECT_TRUE(p.commands.IsSet(CMD_DISCOVER));
         EXPECT_EQ(p.serialNumber, 0u);
       }},
      {"-H is help", {"-H"}, true, {}, [](const Parameters& p) { EXPECT_TRUE(p.helpRequested); }},
      {"-Y fails", {"-Y"}, false, {"Unhandled command: [-Y]"}, nullptr},
      {"decimal build and baud", {"-b", "007", "-o", "9600"}, true, {},
       [](const Parameters& p) {
         // -b and -o are decimal, and the build is stored as the number's text, so "007" becomes
         // "7".
         EXPECT_EQ(p.buildNumber, "7");
         EXPECT_EQ(p.baudRate, 9600u);
       }},
      {"non-decimal build and baud give 0", {"-b", "12x", "-o", "fast"}, true, {},
       [](const Parameters& p) {
         // A word that is not a plain decimal number gives 0 without an error, unlike an
         // out-of-range number, which fails.
         EXPECT_EQ(p.buildNumber, "0");
         EXPECT_EQ(p.baudRate, 0u);
       }},
      {"build words that are not all digits give 0, too large ones too",
       {"-b", "99999999999x", "-o", "+9600"}, true, {},
       [](const Parameters& p) {
         // Trailing text is reported before range, so "99999999999x" gives 0 rather than a range
         // error; a leading '+' is refused the same way.
         EXPECT_EQ(p.buildNumber, "0");
         EXPECT_EQ(p.baudRate, 0u);
       }},
      {"largest build and baud", {"-b", "4294967295", "-o", "0004294967295"}, true, {},
       [](const Parameters& p) {
         // 4294967295 is the largest value accepted, and leading zeros are allowed.
         EXPECT_EQ(p.buildNumber, "4294967295");
         EXPECT_EQ(p.baudRate, 4294967295u);
       }},
      {"a build beyond 32 bits fails", {"-b", "4294967296"}, false,
       {"Invalid value for \"-b\" parameter, out of range [4294967296] (largest 4294967295)"},
       [](const Parameters& p) { EXPECT_EQ(p.buildNumber, ""); }},
      {"a baud rate beyond 32 bits fails", {"-o", "99999999999999999999999"}, false,
       {"Invalid value for \"-o\" parameter, out of range [99999999999999999999999] (largest 4294967295)"},
       nullptr},
      {"-m true", {"-m", "true"}, true, {}, [](const Parameters& p) { EXPECT_TRUE(p.useUEIBytes); }},
      {"-m 0", {"-m", "0"}, true, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
      {"-m yes", {"-m", "yes"}, true, {}, [](const Parameters& p) { EXPECT_FALSE(p.useUEIBytes); }},
      {"text options",
       {"-i", "/tmp/q", "-f", "a.bird", "-s", "/dev/ttyS0", "-l", "note", "-k", "x.log", "-e", "-n"},
       true, {},
       [](const Parameters& p) {
         // Text arguments are stored as given; -e and -n take no argument.
         EXPECT_EQ(p.storeRoot, "/tmp/q");
         EXPECT_EQ(p.birdFile, "a.bird");
         EXPECT_EQ(p.serialPort, "/dev/ttyS0");
         EXPECT_EQ(p.historyMessage, "note");
         EXPECT_EQ(p.logFile, "x.log");
         EXPECT_TRUE(p.echoBytes);
         EXPECT_TRUE(p.flagN);
       }},
      {"-X masks are ORed", {"-X", "0x10", "-X", "4"}, true, {},
       [](const Parameters& p) {
         // Masks from repeated -X are ORed: 0x10 | 4 = 0x14.
         EXPECT_TRUE(p.debugMaskGiven);
         EXPECT_EQ(p.debugMask, 0x14u);
       }},
      {"-X leftover characters", {"-X", "12abc"}, true,
       {"Invalid format for \"-X\" parameter, unprocessed characters [abc]"},
       [](const Parameters& p) {
         // The leftover characters are reported as an error, yet the parse still succeeds; the
         // mask is marked given but stays 0.
         EXPECT_TRUE(p.debugMaskGiven);
         EXPECT_EQ(p.debugMask, 0u);
       }},
      {"-X 0x without digits", {"-X", "0x"}, true,
       {"Invalid format for \"-X\" parameter, unprocessed characters [x]"}, nullptr},
      {"-X largest mask", {"-X", "0xFFFFFFFF", "-X", "4294967295"}, true, {},
       [](const Parameters& p) { EXPECT_EQ(p.debugMask, 0xFFFFFFFFu); }},
      {"-X beyond 32 bits fails", {"-X", "0x100000000"}, false,
       {"Invalid value for \"-X\" parameter, out of range [0x100000000] (largest 0xFFFFFFFF)"},
       [](const Parameters& p) { EXPECT_EQ(p.debugMask, 0u); }},
      {"-h before -X leaves the mask unread", {"-h", "-X", "0x1"}, true, {},
       [](const Parameters& p) { EXPECT_FALSE(p.debugMaskGiven); }},
      {"-X before -h", {"-X", "0x1", "-h"}, true, {},
       [](const Parameters& p) {
         // A -X read before -h takes effect. When -h comes first, the -X after it is never read.
         EXPECT_TRUE(p.debugMaskGiven);
         EXPECT_TRUE(p.helpRequested);
       }},
      {"-d one serial number", {"-d", "0x40f5849a"}, true, {},
       [](const Parameters& p) {
         // A single -d fills both serialNumber and the one-entry list.
         EXPECT_EQ(p.serialNumber, 0x40F5849Au);
         EXPECT_EQ(p.serialNumbers, (std::vector<uint32_t>{0x40F5849A}));
         EXPECT_FALSE(p.allModules);
       }},
      {"-d list in order, each module once", {"-d", "40F5849B,0x40F5849A,40f5849b,1"}, true, {},
       [](const Parameters& p) {
         // Values repeat regardless of letter case, so 40f5849b matches 40F5849B and is kept once.
         // Order of first appearance holds, and serialNumber is the first entry.
         EXPECT_EQ(p.serialNumber, 0x40F5849Bu);
         EXPECT_EQ(p.serialNumbers, (std::vector<uint32_t>{0x40F5849B, 0x40F5849A, 1}));
       }},
      {"-d all", {"-d", "40F5849A", "-d", "all"}, true, {},
       [](const Parameters& p) {
         // "all" drops serials given earlier and sets allModules; only the lower-case word is a
         // keyword.
         EXPECT_TRUE(p.allModules);
         EXPECT_EQ(p.serialNumber, 0u);
         EXPECT_TRUE(p.serialNumbers.empty());
       }},
      {"-d list with a bad item fails", {"-d", "40F5849A,40F5849G"}, false,
       {"Invalid serial number obtained from argument [40F5849G]"}, nullptr},
      {"-d list with an empty item fails", {"-d", "40F5849A,,1"}, false,
       {"Invalid serial number obtained from argument []"}, nullptr},
      {"-d ALL is no keyword", {"-d", "ALL"}, false, {"Invalid serial number obtained from argument [ALL]"},
       nullptr},
      {"--jobs, --json, --version", {"--jobs", "3", "--json", "--version"}, true, {},
       [](const Parameters& p) {
         EXPECT_EQ(p.jobs, 3u);
         EXPECT_TRUE(p.json);
         EXPECT_TRUE(p.versionRequested);
       }},
      {"unique prefixes --jo, --js, --v; --j is ambiguous", {"--jo=2", "--js", "--v", "--j"}, true, {},
       [](const Parameters& p) {
         // Unique long prefixes also take "=". "--j" matches both --jobs and --json, so it is
         // skipped.
         EXPECT_EQ(p.jobs, 2u);
         EXPECT_TRUE(p.json);
         EXPECT_TRUE(p.versionRequested);
       }},
      {"--jobs 0 fails", {"--jobs", "0"}, false,
       {"Invalid value for \"--jobs\" parameter [0]: a number of 1 or more"}, nullptr},
      {"--jobs beyond 32 bits fails", {"--jobs", "4294967296"}, false,
       {"Invalid value for \"--jobs\" parameter [4294967296]: a number of 1 or more"}, nullptr},
  };
  return cases;
}

// The parameter is an index into Cases().
class ParseTable : public ::testing::TestWithParam<size_t> {};

TEST_P(ParseTable, Case) {
  const Case& c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  ParseRun run;
  Parse(c.args, run);
  EXPECT_EQ(run.ok, c.ok);
  // Error messages must match exactly and in order, and no row produces info messages.
  EXPECT_EQ(run.display.errors, c.errors);
  EXPECT_TRUE(run.display.infos.empty());
  // The check runs on failing rows too, to pin down the state a refused option leaves.
  if (c.check) c.check(run.params);
}

// Each test name is the index, '_' and the case name with every non-alphanumeric character turned
// into '_'. The index keeps names unique even when two cleaned names would match.
INSTANTIATE_TEST_SUITE_P(Options, ParseTable, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Cases()[info.param].name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return std::to_string(info.param) + "_" + name;
                         });

// With argc 1, "-D" is only argv[0], so it becomes the app name and sets no command.
TEST(Parse, ArgvZeroIsNeverAnOption) {
  RecordingDisplay display;
  Parameters params;
  const char* argv[] = {"-D", nullptr};
  EXPECT_TRUE(ParseParameters(1, argv, params, display));
  EXPECT_EQ(params.commands.Word(), 0u);
  EXPECT_EQ(params.appName, "-D");

  Parameters windows;
  // Backslash separators are stripped from the app name too.
  const char* argv2[] = {"C:\\tools\\Upd.exe", nullptr};
  EXPECT_TRUE(ParseParameters(1, argv2, windows, display));
  EXPECT_EQ(windows.appName, "Upd.exe");
}

// The first -d comes before -X and logs nothing. With mask 0x1 active, the later -d and -r each
// log one prefix line, and the last -d wins with serial 2.
TEST(Parse, DebugMaskAppliesToLaterOptionsOnly) {
  ParseRun run;
  Parse({"-d", "0x1", "-X", "0x1", "-d", "0x2", "-r", "0x3"}, run);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.params.serialNumber, 2u);
  EXPECT_EQ(run.log,
            "Discarding '0x' serial number prefix\n"
            "Discarding '0x' router serial number prefix\n");
  EXPECT_EQ(run.params.debugMask, 1u);
}

// The mask reaches the log as soon as the parse returns; LogCapture clears it again afterwards.
TEST(Parse, ActivatesMaskImmediately) {
  LogCapture capture;
  RecordingDisplay display;
  Parameters params;
  const char* argv[] = {"Updater", "-X", "0x400", nullptr};
  ASSERT_TRUE(ParseParameters(3, argv, params, display));
  EXPECT_EQ(Log::package_bitmask, 0x400u);
}

// Mask 0x10000 lists the whole argv, tab-indented under the app name, including the -X word and
// its value that came before it took effect.
TEST(Parse, ApplicationParametersDebugLines) {
  ParseRun run;
  Parse({"-X", "0x10000", "-D"}, run);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.log,
            "\nApplication parameters:[Updater]\n"
            "\t[/usr/local/bin/Updater]\n"
            "\t[-X]\n"
            "\t[0x10000]\n"
            "\t[-D]\n");
}

// IsSet is true when any bit of the mask is set. CMD_HELP alone does not count toward
// COMMAND_MASK, while one set bit of CMD_CHECK_BIRD | CMD_UPDATE does.
TEST(Commands, IsSetMatchesAnyBitOfAMask) {
  CommandsClass commands;
  EXPECT_FALSE(commands.IsSet(COMMAND_MASK));
  commands.Set(CMD_HELP);
  EXPECT_FALSE(commands.IsSet(COMMAND_MASK));
  commands.Set(CMD_CHECK_BIRD);
  EXPECT_TRUE(commands.IsSet(COMMAND_MASK));
  EXPECT_TRUE(commands.IsSet(CMD_CHECK_BIRD | CMD_UPDATE));
  EXPECT_FALSE(commands.IsSet(CMD_UPDATE));
}

}  // namespace
