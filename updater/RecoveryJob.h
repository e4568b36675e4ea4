// One recovery through the boot ROM (-U -t RECOVER) as named phases in order: the chip's
// fingerprint (the i.MX loader is loaded for it), the recovery image, programming (LPC: erase and
// write the flash; i.MX: the firmware through the loader), the restart into it, and the check that
// the module runs it. Each phase either hands over to the next or ends the job with its
// RecoveryResult.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Progress.h"
#include "corvantis/qErr.h"
#include "firmware/BirdFile.h"
#include "updater/Fingerprint.h"
#include "updater/UpdateJob.h"

class Updater;
class NXPSerialClass;

// The boot ROM that answered the fingerprint request.
enum class BootRom : uint8_t { None = 0, Imx = 1, Lpc = 2 };

struct ChipIdentity {
  BootRom rom = BootRom::None;
  Fingerprint fingerprint;
};

enum class RecoveryPhase {
  Fingerprint,  // the chip's identifier, through the LPC ROM or the i.MX loader
  ChooseImage,  // the recovery build the server maps it to, and its BIRD file
  Program,      // LPC: erase and write the flash; i.MX: the firmware blocks through the loader
  Restart,      // the chip starts the recovered firmware
  Verify,       // the module runs firmware again (i.MX)
};

const char* RecoveryPhaseName(RecoveryPhase phase);

// The outcome of a recovery or of a fingerprint request. A failure becomes its messages in one
// place: the cause when the failure has its own (shown first), then the command's message.
struct RecoveryResult {
  bool ok = true;
  RecoveryPhase phase = RecoveryPhase::Fingerprint;
  qErr error = qErrNone;
  std::string cause;    // what went wrong in detail; empty: nothing of its own
  std::string message;  // the command's error message; empty: none
  int signal = 0;       // stopped by this signal at a safe point

  static RecoveryResult Failed(RecoveryPhase phase, qErr error, std::string message, std::string cause = "") {
    RecoveryResult r;
    r.ok = false;
    r.phase = phase;
    r.error = error;
    r.message = std::move(message);
    r.cause = std::move(cause);
    return r;
  }
};

enum class ResetAfter { No, Yes };

struct FingerprintRequest {
  std::string port;             // serial device path, or "USB" for the i.MX ROM's HID interface
  uint32_t serialNumber = 0;    // 0: the i.MX loader's default number
  std::string birdFile;         // the image with the i.MX loader; empty: the store's
  uint32_t baudRate = 115200;   // LPC line rate
  ResetAfter reset = ResetAfter::No;  // reset the i.MX loader once the identifier is read
};

// Reads the chip's identity: the LPC ROM first, else the i.MX loader (loaded and started for
// it). The failure carries its cause; its message is the caller's.
RecoveryResult ReadChipIdentity(Updater& updater, const FingerprintRequest& request, const StopRequest* stop,
                                ChipIdentity& out);

struct RecoveryRequest {
  std::string port;
  uint32_t build = 0;          // 0: the server's recovery build
  uint32_t baudRate = 115200;  // LPC line rate for programming
  uint32_t serialNumber = 0;
  std::string birdFile;        // empty: the server's image
  DataMode dataMode = DataMode::Packets;
};

class RecoveryJob {
 public:
  RecoveryJob(Updater& updater, RecoveryRequest request, const StopRequest* stop);
  ~RecoveryJob();
  RecoveryJob(const RecoveryJob&) = delete;
  RecoveryJob& operator=(const RecoveryJob&) = delete;

  RecoveryResult run();
  // Since the job started (the recovery's "Update time").
  uint64_t elapsedMs() const;

 private:
  RecoveryResult fingerprint();
  RecoveryResult chooseImage();
  RecoveryResult program();
  RecoveryResult restart();
  RecoveryResult verify();

  RecoveryResult programLpc();
  RecoveryResult programImx();
  bool stopped() const { return stop_ != nullptr && stop_->requested(); }

  Updater& updater_;
  RecoveryRequest request_;
  const StopRequest* stop_;
  ChipIdentity chip_;
  uint32_t build_ = 0;
  BirdFile file_;
  std::unique_ptr<NXPSerialClass> lpc_;  // the ROM's line while the LPC part is programmed
  std::unique_ptr<Quorvan::Corvantis::Module> loader_;  // the i.MX loader, then the recovered module
  uint64_t start_ = 0;
};
