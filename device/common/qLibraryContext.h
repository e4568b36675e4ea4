// What the device library keeps for the whole process, in one object: the engine's link table
// and packet FIFO registry, the USB transport's libusb context and module locations, the Links
// that streamed packets are handed to, the beacon interface lock with its saved setting, and the
// trace sink. Each part makes its own piece on
// first use, through its own accessor, so the context needs nothing of the parts above it.
//
// The C interface works on the standard context, made on first use and never ended: link
// threads still running at process exit find it intact.
#pragma once

#include <atomic>
#include <mutex>

struct qLinkTable;
struct qPacketFifoRegistry;
struct qUsbContextState;
struct qStreamDispatch;
struct qTraceState;
struct qBeaconState;

class qLibraryContext {
 public:
  // One piece of the context: made by its part on first use, ended with the context.
  template <typename Piece>
  class Slot {
   public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      Piece* piece = piece_.load();
      if (piece != nullptr) end_(piece);
    }

    // The piece; the first call makes it (make() returns a new Piece).
    template <typename Make>
    Piece& get(Make make) {
      Piece* piece = piece_.load(std::memory_order_acquire);
      if (piece != nullptr) return *piece;
      std::call_once(made_, [&] {
        end_ = [](Piece* p) { delete p; };
        piece_.store(make(), std::memory_order_release);
      });
      return *piece_.load(std::memory_order_acquire);
    }

   private:
    std::atomic<Piece*> piece_{nullptr};
    std::once_flag made_;
    void (*end_)(Piece*) = nullptr;
  };

  qLibraryContext() = default;
  qLibraryContext(const qLibraryContext&) = delete;
  qLibraryContext& operator=(const qLibraryContext&) = delete;

  // The context of the C interface.
  static qLibraryContext& standard();

  // Ended in the reverse order: the Links' dispatch before the engine, the engine before the
  // transports and the trace.
  Slot<qTraceState> trace;
  Slot<qBeaconState> beacon;
  Slot<qUsbContextState> usb;
  Slot<qPacketFifoRegistry> packetFifos;
  Slot<qLinkTable> links;
  Slot<qStreamDispatch> streamDispatch;
};
