// A pseudo-terminal pair for serial tests: the code under test opens the terminal by name(),
// the test plays the far end of the line on master().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PtyPair {
 public:
  PtyPair();   // opens both sides; ok() tells whether it worked
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string& name() const { return name_; }  // terminal device path
  int master() const { return master_; }
  int slave() const { return slave_; }  // kept open by the test, e.g. to look at the settings

  bool send(const std::vector<uint8_t>& bytes);
  // Reads until n bytes came or timeoutMs passed without all of them.
  std::vector<uint8_t> receive(size_t n, int timeoutMs = 2000);
  // Reads up to and including the next 0x00 byte (a frame delimiter), or until timeoutMs.
  std::vector<uint8_t> receiveFrame(int timeoutMs = 2000);
  // Drops whatever the master side holds now.
  void drain();
  // Closes the far end of the line, as when a cable or adapter goes away.
  void closeMaster();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

}  // namespace testsupport
