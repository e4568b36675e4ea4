// The udev rule the build makes: every line parses, and the devices it opens to the user are
// exactly those the library and the recovery loader match.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "device/common/cvusb.h"
#include "recovery/HID_SDPLoader.h"

namespace {

// One parsed item of a rule line: the operator text and the unquoted value, so a test can tell a
// match key (==) from an assignment (=, +=, :=).
struct Assignment {
  std::string op;
  std::string value;
};
using Rule = std::map<std::string, Assignment>;  // key (with its {attribute}) -> operator, value

// The rule file under the directory named by the build-directory environment variable, or under
// the working directory when that variable is unset.
std::string RulePath() {
  const char* dir = getenv("CORVANTIS_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/packaging/70-corvantis.rules";
}

// Each line: KEY OP "VALUE" items separated by commas; anything else fails the test.
std::vector<Rule> ParseRules(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  // An item is an upper-case key with an optional {attribute}, an operator, a double-quoted value
  // without inner quotes, then a comma or end of line; "=" is listed last, so "==" is read whole.
  static const std::regex item(R"re(\s*([A-Z_]+(\{[A-Za-z_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::vector<Rule> rules;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines whose first non-blank character is # add no entry, so rules holds only
    // real rule lines.
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    Rule rule;
    auto at = line.cbegin();
    std::smatch m;
    // match_continuous anchors each search at `at`, so stray text stops the loop instead of being
    // skipped over.
    while (at != line.cend() && std::regex_search(at, line.cend(), m, item, std::regex_constants::match_continuous)) {
      // A repeated key fails the test, and the later value still overwrites the earlier one in the
      // map.
      EXPECT_EQ(rule.count(m[1]), 0u) << "key twice: " << line;
      rule[m[1]] = {m[3], m[4]};
      at = m[0].second;
    }
    // Anything left after the last item means the line was not fully understood; the partial rule
    // is still kept.
    EXPECT_TRUE(at == line.cend()) << "unparsed rest of line: " << std::string(at, line.cend());
    rules.push_back(rule);
  }
  return rules;
}

// Returns the first rule that compares the key with == to exactly this value, or nullptr; a rule
// that only assigns the key does not count.
const Rule* Find(const std::vector<Rule>& rules, const std::string& key, const std::string& value) {
  for (const auto& rule : rules) {
    auto it = rule.find(key);
    if (it != rule.end() && it->second.op == "==" && it->second.value == value) return &rule;
  }
  return nullptr;
}

// The == value is applied as a shell glob through fnmatch, the way udev compares it, so a plain id
// matches only itself.
bool Matches(const Rule& rule, const std::string& key, const std::string& text) {
  auto it = rule.find(key);
  return it != rule.end() && it->second.op == "==" && fnmatch(it->second.value.c_str(), text.c_str(), 0) == 0;
}

// Four lower-case hex digits, the form sysfs shows: 0x1A2B gives "1a2b"; 8 bytes hold the longest
// result, 4 digits and the terminator.
std::string Hex4(unsigned id) {
  char text[8];
  snprintf(text, sizeof(text), "%04x", id);
  return text;
}

// The ids of 0..0xFFFF, as udev reads them from sysfs, that the rule's key matches.
std::vector<unsigned> MatchedIds(const Rule& rule, const std::string& key) {
  std::vector<unsigned> ids;
  // Trying all 65536 ids turns the rule's glob into the explicit set of ids it accepts.
  for (unsigned id = 0; id <= 0xFFFF; ++id) {
    if (Matches(rule, key, Hex4(id))) ids.push_back(id);
  }
  return ids;
}

class UdevRule : public ::testing::Test {
 protected:
  // Built in the fixture, so each test parses the file afresh and sees its parse failures.
  std::vector<Rule> rules = ParseRules(RulePath());
};

TEST_F(UdevRule, EveryRuleGivesTheSeatUserAndPlugdevTheDevice) {
  // Three rules, found below by SUBSYSTEM usb, SUBSYSTEM hidraw and the KERNEL key.
  ASSERT_EQ(rules.size(), 3u);
  for (const auto& rule : rules) {
    ASSERT_EQ(rule.count("TAG"), 1u);
    EXPECT_EQ(rule.at("TAG").op, "+=");
    EXPECT_EQ(rule.at("TAG").value, "uaccess");
    ASSERT_EQ(rule.count("MODE"), 1u);
    EXPECT_EQ(rule.at("MODE").value, "0660");
    ASSERT_EQ(rule.count("GROUP"), 1u);
    EXPECT_EQ(rule.at("GROUP").value, "plugdev");
  }
}

TEST_F(UdevRule, UsbDevicesAreExactlyTheModulesTheLibraryOpens) {
  const Rule* usb = Find(rules, "SUBSYSTEM", "usb");
  ASSERT_NE(usb, nullptr);
  EXPECT_TRUE(Matches(*usb, "ENV{DEVTYPE}", "usb_device"));
  const std::vector<unsigned> vendors = MatchedIds(*usb, "ATTR{idVendor}");
  // The usb rule must pin one vendor id, and that id is the one the library is checked against.
  ASSERT_EQ(vendors.size(), 1u);
  const unsigned vendor = vendors[0];
  unsigned modules = 0;
  // For every product id the glob must agree with cvusb_is_module_id, so the rule opens neither
  // more nor fewer devices than the library accepts.
  for (unsigned product = 0; product <= 0xFFFF; ++product) {
    const bool library = cvusb_is_module_id(uint16_t(vendor), uint16_t(product));
    ASSERT_EQ(Matches(*usb, "ATTR{idProduct}", Hex4(product)), library) << Hex4(vendor) << ":" << Hex4(product);
    modules += library;
  }
  // Exactly half of the 0x10000 product ids are modules.
  EXPECT_EQ(modules, 0x8000u);
  for (unsigned other : {0u, vendor - 1, vendor + 1, 0xFFFFu}) {
    EXPECT_FALSE(cvusb_is_module_id(uint16_t(other), 0x0001));
  }
}

TEST_F(UdevRule, HidrawDeviceIsTheBootRomTheRecoveryOpens) {
  const Rule* hid = Find(rules, "SUBSYSTEM", "hidraw");
  ASSERT_NE(hid, nullptr);
  // The hidraw rule's parent-attribute globs must each match a single id, the loader's boot ROM
  // vendor and product.
  EXPECT_EQ(MatchedIds(*hid, "ATTRS{idVendor}"), std::vector<unsigned>{HID_SDPLoader::kRomVendorId});
  EXPECT_EQ(MatchedIds(*hid, "ATTRS{idProduct}"), std::vector<unsigned>{HID_SDPLoader::kRomProductId});
}

TEST_F(UdevRule, KernelNodeRuleCoversTheNodesTheLibraryOpens) {
  const Rule* node = nullptr;
  for (const auto& rule : rules) {
    // The last rule that has a KERNEL key is the one checked.
    if (rule.count("KERNEL") != 0) node = &rule;
  }
  ASSERT_NE(node, nullptr);
  for (unsigned serial : {0x40F5849Au, 0x00000001u, 0xFFFFFFFFu}) {
    char path[64];
    snprintf(path, sizeof(path), kCvusbNodeFormat, serial);
    const std::string prefix = "/dev/";
    ASSERT_EQ(std::string(path).compare(0, prefix.size(), prefix), 0) << path;
    // KERNEL is compared with the node name without "/dev/", so the pointer skips that prefix.
    EXPECT_TRUE(Matches(*node, "KERNEL", path + prefix.size())) << path;
  }
  for (const char* other : {"ttyUSB0", "hidraw0", "corvantis"}) {
    EXPECT_FALSE(Matches(*node, "KERNEL", other)) << other;
  }
}

TEST_F(UdevRule, UdevadmVerifyAcceptsIt) {
  // A nonzero status, whether verify is missing or udevadm is absent, skips the test.
  if (system("udevadm verify --help >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this udev has no 'udevadm verify'; the rule is checked by the parser above";
  }
  // --resolve-names=never keeps the check from looking up the GROUP name on the test host.
  EXPECT_EQ(system(("udevadm verify --resolve-names=never '" + RulePath() + "'").c_str()), 0);
}

}  // namespace
