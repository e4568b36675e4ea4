// Emulated Corvantis modules on an emulated USB bus (umockdev).
#include "UsbTestbed.h"

#include <sys/socket.h>
#include <unistd.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "device/common/cvusb.h"

namespace usbbed {

namespace {

// The handler thread gets each device record through umockdev's socket, which ThreadSanitizer
// cannot see; a record is published under this (statically made) mutex and every handler call
// passes through it first.
std::mutex gHandOver;

constexpr guint kReapHoldMs = 5;  // an empty reap waits this long before EAGAIN (keeps libusb's poll loop calm)

// Lower-case hex, two digits per byte, for the record's H: line; {0x12, 0x01} gives "1201".
std::string sHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// USB descriptor fields are little-endian: 0x000C is appended as 0x0C, 0x00.
void sPut16(std::vector<uint8_t>& v, uint16_t value) {
  v.push_back(value & 0xFF);
  v.push_back(value >> 8);
}

// Device descriptor followed by the configuration descriptor, as sysfs "descriptors" holds them.
std::vector<uint8_t> sDescriptors(const DeviceSpec& spec) {
  // Device descriptor: 18 bytes, type 1, bcdUSB 2.00 (0x0200 stored low byte first), class 0 so
  // that each interface names its own, and a control packet size of 64.
  std::vector<uint8_t> d = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
  sPut16(d, spec.vendorId);
  sPut16(d, spec.productId);
  // bcdDevice 1.00.
  sPut16(d, 0x0100);
  d.push_back(1);                              // iManufacturer
  d.push_back(2);                              // iProduct
  d.push_back(spec.serial.empty() ? 0 : 3);    // iSerialNumber
  d.push_back(1);                              // bNumConfigurations

  std::vector<uint8_t> body;
  // With interfaceNumber 2 this emits interfaces 0 and 1, each of class 3 with no endpoints, ahead
  // of the module's interface.
  for (uint8_t i = 0; i < spec.interfaceNumber; ++i) {  // other interfaces first (HID-like, no endpoints)
    std::vector<uint8_t> other = {0x09, 0x04, i, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    body.insert(body.end(), other.begin(), other.end());
  }
  // bNumEndpoints counts only the endpoints the spec enables, so it is 0, 1 or 2.
  uint8_t endpoints = (spec.inEndpoint ? 1 : 0) + (spec.outEndpoint ? 1 : 0);
  std::vector<uint8_t> vendor = {0x09, 0x04, spec.interfaceNumber, 0x00, endpoints,
                                 spec.interfaceClass, spec.interfaceSubClass,
                                 spec.interfaceProtocol, 0x00};
  body.insert(body.end(), vendor.begin(), vendor.end());
  if (spec.inEndpoint) {
    // Bulk IN endpoint at address 0x81 (attributes 2 = bulk), with the spec's packet size and an
    // interval of 0.
    std::vector<uint8_t> ep = {0x07, 0x05, 0x81, 0x02};
    sPut16(ep, spec.maxPacket);
    ep.push_back(0);
    body.insert(body.end(), ep.begin(), ep.end());
  }
  if (spec.outEndpoint) {
    // Bulk OUT endpoint at address 0x02, with the same packet size.
    std::vector<uint8_t> ep = {0x07, 0x05, 0x02, 0x02};
    sPut16(ep, spec.maxPacket);
    ep.push_back(0);
    body.insert(body.end(), ep.begin(), ep.end());
  }
  // wTotalLength covers this 9-byte header and everything in body: one vendor interface with two
  // endpoints gives 9 + 9 + 7 + 7 = 32.
  std::vector<uint8_t> config = {0x09, 0x02};
  sPut16(config, static_cast<uint16_t>(9 + body.size()));
  // bNumInterfaces counts the vendor interface and the interfaceNumber interfaces placed before
  // it.
  config.push_back(static_cast<uint8_t>(spec.interfaceNumber + 1));
  // Configuration value 1, no string, attributes 0xC0 (self-powered), and 0x32 in 2 mA units,
  // which is 100 mA.
  config.insert(config.end(), {0x01, 0x00, 0xC0, 0x32});
  // The order is the device descriptor, then the configuration header, then interfaces and
  // endpoints.
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

}  // namespace

DeviceSpec::DeviceSpec() : vendorId(CORVANTIS_USB_VENDOR_ID) {}

// The pending buffer is shared by every copy of the returned function and lasts across calls, so a
// packet split over several OUT transfers is answered once it is whole.
ModuleFn syncEchoModule(uint8_t address) {
  auto pending = std::make_shared<std::vector<uint8_t>>();
  return [pending, address](const uint8_t* data, size_t n, std::vector<uint8_t>& reply) {
    pending->insert(pending->end(), data, data + n);
    size_t at = 0;
    // A packet is an address byte, a length byte and that many payload bytes, and the loop stops
    // at the first incomplete packet. Example: pending {0xAD,0,0x05,2,9,9,0x07} answers
    // {address,0}, echoes {0x05,2,9,9} and keeps {0x07}.
    while (pending->size() - at >= 2 && pending->size() - at >= 2u + (*pending)[at + 1]) {
      uint8_t addr = (*pending)[at], len = (*pending)[at + 1];
      if (addr == 0xAD && len == 0) {
        reply.push_back(address);
        reply.push_back(0);
      } else if (addr != 0xAF) {
        reply.insert(reply.end(), pending->begin() + at, pending->begin() + at + 2 + len);
      }
      at += 2u + len;
    }
    // Only whole packets are dropped; a partial tail waits for the next call.
    pending->erase(pending->begin(), pending->begin() + at);
  };
}

// State of one device, shared by umockdev's handler thread and the test thread; the URB queues,
// clients, counters, faults and module output are only touched with mutex held.
struct Device::Impl {
  DeviceSpec spec;
  std::string devnode;
  std::string syspath;   // "/sys/devices/usb1/1-N"
  std::string record;    // the sysfs record, to add it again after an unplug
  UMockdevTestbed* bed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  bool gone = false;     // unplugged: every call on the node fails with ENODEV
  // Open files of the device: those made before an unplug stay dead, as handles of a device
  // that left the bus do; they can only reap what had completed. umockdev does not report a
  // file that was closed (its process may have been killed) and gives a later open the same
  // client object again, so an open (libusb asks for the capabilities once per open) starts a
  // new file on whatever object it comes with.
  std::set<UMockdevIoctlClient*> clients, stale;
  // Re-adds the record after an unplug; it is joined before a new one starts, by settle and by the
  // destructor.
  std::thread replug;
  std::mutex bedMutex;   // the testbed's files are changed by one thread at a time

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Counters counters;
  Faults faults;
  // Bytes from the module that no IN URB has taken yet. send, pullSocket and the module function
  // fill it, and service drains it in order.
  std::deque<uint8_t> moduleOutput;
  // URBs belong to the open file they were submitted on (one client per open).
  struct Held {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
    bool out;
    size_t accepted;  // OUT: bytes taken before it hung
    UMockdevIoctlClient* client;
  };
  struct Completed {
    UMockdevIoctlData* urb;
    UMockdevIoctlClient* client;
  };
  std::deque<Held> held;            // URBs waiting (IN for data, OUT for discard)
  std::deque<Completed> completed;  // waiting to be reaped
  // Reap calls that found nothing yet; each keeps a reference on its client until flushReaps or
  // sReapTimeout answers it.
  std::vector<UMockdevIoctlClient*> heldReaps;

  // Views resolved ioctl data as the caller's usbdevfs_urb.
  static usbdevfs_urb* sUrb(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

  // Called with the mutex held.
  void finish(Held h, int status, int length) {
    // Fills in the caller's URB, drops the buffer reference, and queues the URB with its reference
    // still held; only the client that submitted it can reap it.
    usbdevfs_urb* urb = sUrb(h.urb);
    urb->status = status;
    urb->actual_length = length;
    umockdev_ioctl_data_unref(h.buffer);
    completed.push_back({h.urb, h.client});
  }

  // Takes what a module on a socket has sent. Called with the mutex held.
  void pullSocket() {
    // MSG_DONTWAIT drains whatever is queued without blocking the handler thread. The loop ends at
    // the first empty read, error or closed peer.
    if (spec.moduleFd < 0) return;
    uint8_t buffer[1024];
    for (;;) {
      ssize_t n = ::recv(spec.moduleFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      moduleOutput.insert(moduleOutput.end(), buffer, buffer + n);
    }
  }

  // Completes waiting IN URBs that have something to report. Called with the mutex held.
  void service() {
    // Socket bytes are pulled first so that a waiting IN URB can receive them.
    pullSocket();
    // OUT URBs held by a partial-write fault are passed over. IN URBs are completed from the
    // front, and each pending fault uses up one URB before any data is delivered.
    for (auto it = held.begin(); it != held.end();) {
      if (it->out) {
        ++it;
        continue;
      }
      Held h = *it;
      if (faults.stallIn > 0) {
        --faults.stallIn;
        finish(h, -EPIPE, 0);
      } else if (faults.errorIn > 0) {
        --faults.errorIn;
        finish(h, -EIO, 0);
      } else if (faults.emptyIn > 0) {
        --faults.emptyIn;
        finish(h, 0, 0);
      } else if (!moduleOutput.empty()) {
        // A URB takes at most its buffer length, and the rest waits for the next URB: 100 waiting
        // bytes and two 64-byte URBs give 64, then 36.
        size_t n = std::min<size_t>(moduleOutput.size(), sUrb(h.urb)->buffer_length);
        for (size_t i = 0; i < n; ++i) {
          h.buffer->data[i] = moduleOutput.front();
          moduleOutput.pop_front();
        }
        finish(h, 0, static_cast<int>(n));
      } else {
        // With no fault and no data, this IN URB and every one behind it stay held, so data
        // reaches them in the order they were submitted.
        break;
      }
      it = held.erase(it);
    }
  }

  // Answers the client's reap with its oldest completed URB by writing the URB into the pointer
  // the reap passed. It returns false and leaves the reap unanswered when this client has nothing
  // completed.
  bool giveCompleted(UMockdevIoctlClient* client) {
    auto it = completed.begin();
    while (it != completed.end() && it->client != client) ++it;
    if (it == completed.end()) return false;
    UMockdevIoctlData* urb = it->urb;
    completed.erase(it);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    if (slot == nullptr) {  // the caller's memory is gone with its process
      umockdev_ioctl_data_unref(urb);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return true;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, urb);
    umockdev_ioctl_data_unref(slot);
    // The reference held since submit is dropped once the caller has the URB back.
    umockdev_ioctl_data_unref(urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  }

  // Gives completed URBs to reaps that are waiting. Called with the mutex held.
  void flushReaps() {
    // Each answered reap drops the reference taken when it was parked; the others wait for their
    // timer.
    for (auto it = heldReaps.begin(); it != heldReaps.end();) {
      if (giveCompleted(*it)) {
        g_object_unref(*it);
        it = heldReaps.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Links a timeout source to the device and the parked reap it should answer; the source's
  // destroy callback deletes it.
  struct ReapTimer {
    Impl* self;
    UMockdevIoctlClient* client;
  };

  static gboolean sReapTimeout(gpointer data) {
    auto* timer = static_cast<ReapTimer*>(data);
    Impl* self = timer->self;
    std::lock_guard<std::mutex> lock(self->mutex);
    // The client is looked up first. If flushReaps has already answered it, it is no longer listed
    // and the timer does nothing.
    for (auto it = self->heldReaps.begin(); it != self->heldReaps.end(); ++it) {
      if (*it != timer->client) continue;
      self->heldReaps.erase(it);
      // A last service can complete an IN URB with data that reached the socket during the wait.
      self->service();
      if (!self->giveCompleted(timer->client))
        umockdev_ioctl_client_complete(timer->client, -1, EAGAIN);
      g_object_unref(timer->client);
      break;
    }
    return G_SOURCE_REMOVE;
  }

  void submit(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The URB is resolved first and then its data buffer, mapped for buffer_length bytes of the
    // caller's memory.
    UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    UMockdevIoctlData* buf = nullptr;
    if (ud != nullptr) {
      buf = umockdev_ioctl_data_resolve(ud, G_STRUCT_OFFSET(usbdevfs_urb, buffer), sUrb(ud)->buffer_length,
                                        nullptr);
    }
    if (buf == nullptr) {  // the caller's memory could not be read: its process is gone
      if (ud != nullptr) umockdev_ioctl_data_unref(ud);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    usbdevfs_urb* urb = sUrb(ud);
    uint8_t* b = buf->data;
    // The lock is taken only after the caller's memory has been resolved.
    std::lock_guard<std::mutex> lock(mutex);
    // Control transfers are answered on the spot and queued as complete; OUT URBs go to the
    // module; IN URBs wait in held.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      control(urb, b);
      umockdev_ioctl_data_unref(buf);
      completed.push_back({ud, client});
    } else if (!(urb->endpoint & 0x80)) {
      out(ud, buf, client);
    } else {
      ++counters.inSubmits;
      held.push_back({ud, buf, false, 0, client});
      // service can complete the new URB at once from output that is already waiting.
      service();
    }
    changed.notify_all();
    // The submit call itself succeeds; the transfer's outcome reaches the caller through the reap.
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  // Only GET_DESCRIPTOR for strings returns data, and any other control request completes with
  // status 0 and no bytes. The setup packet is the buffer's first 8 bytes, and the reply is
  // written after it.
  void control(usbdevfs_urb* urb, uint8_t* b) {
    int n = 0;
    uint8_t type = b[3], index = b[2];
    uint16_t wLength = static_cast<uint16_t>(b[6] | (b[7] << 8));
    // bRequest 6 is GET_DESCRIPTOR; the high byte of wValue is the descriptor type (3 = string),
    // and the low byte is the index.
    if (b[1] == 0x06 && type == 3) {  // GET_DESCRIPTOR, string
      std::vector<uint8_t> d;
      if (index == 0) {
        // String 0 lists the supported languages: 0x0409, US English.
        d = {4, 3, 0x09, 0x04};
      } else {
        // Index 3 is the serial number, index 1 is "Emulated", and any other index is "Module".
        std::string text = index == 3 ? spec.serial : index == 1 ? "Emulated" : "Module";
        // Each character becomes two bytes (UTF-16LE with a zero high byte), and the cap of 126
        // keeps the length byte at 254 or below. "40F5849A" gives a length of 18.
        size_t chars = std::min<size_t>(text.size(), 126);
        d.push_back(static_cast<uint8_t>(2 + 2 * chars));
        d.push_back(3);
        for (size_t i = 0; i < chars; ++i) {
          d.push_back(static_cast<uint8_t>(text[i]));
          d.push_back(0);
        }
      }
      // The reply is cut to wLength, so a request for 2 bytes of the serial string gets {18, 3}.
      n = static_cast<int>(std::min<size_t>(d.size(), wLength));
      std::memcpy(b + 8, d.data(), n);
    }
    urb->status = 0;
    urb->actual_length = n;
  }

  // Stall and error faults end the URB before the module sees it. Otherwise the accepted bytes are
  // counted and handed to the socket or to the module function.
  void out(UMockdevIoctlData* ud, UMockdevIoctlData* buf, UMockdevIoctlClient* client) {
    usbdevfs_urb* urb = sUrb(ud);
    if (faults.stallOut > 0) {
      --faults.stallOut;
      finish({ud, buf, true, 0, client}, -EPIPE, 0);
      return;
    }
    if (faults.errorOut > 0) {
      --faults.errorOut;
      finish({ud, buf, true, 0, client}, -EIO, 0);
      return;
    }
    size_t n = static_cast<size_t>(urb->buffer_length);
    size_t accepted = n;
    if (faults.partialOut > 0) {
      // partialOut applies to a single URB and is then cleared.
      accepted = std::min(n, faults.partialOut);
      faults.partialOut = 0;
    }
    counters.outTransfers.push_back(accepted);
    counters.outBytes.insert(counters.outBytes.end(), buf->data, buf->data + accepted);
    if (spec.moduleFd >= 0) {
      // Sends until every accepted byte is written, retrying on EINTR. MSG_NOSIGNAL stops a closed
      // peer from raising SIGPIPE, and any other failure ends the loop with the rest unsent.
      for (size_t done = 0; done < accepted;) {
        ssize_t n = ::send(spec.moduleFd, buf->data + done, accepted - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    } else {
      std::vector<uint8_t> reply;
      spec.module(buf->data, accepted, reply);
      moduleOutput.insert(moduleOutput.end(), reply.begin(), reply.end());
    }
    // A partial write keeps the URB held as OUT with its accepted count, so it completes only when
    // discarded, with -ENOENT and that count.
    if (accepted < n) {
      held.push_back({ud, buf, true, accepted, client});
    } else {
      finish({ud, buf, true, 0, client}, 0, static_cast<int>(n));
    }
    // The module's reply may serve IN URBs that are already held.
    service();
  }

  // Answers at once when this client has a completed URB. Otherwise the reap is parked and a
  // kReapHoldMs timer is armed on the thread-default main context.
  void reap(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex);
    service();
    if (giveCompleted(client)) return;
    // The parked reap keeps a reference on the client until it is answered.
    heldReaps.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    GSource* source = g_timeout_source_new(kReapHoldMs);
    g_source_set_callback(source, sReapTimeout, new ReapTimer{this, client},
                          [](gpointer p) { delete static_cast<ReapTimer*>(p); });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  void discard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The argument is the caller's URB address. Only a URB still held for the same client at that
    // address is cancelled; any other URB (already completed, or unknown) gets EINVAL.
    gulong address = *reinterpret_cast<gulong*>(arg->data);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->client != client || it->urb->client_addr != address) continue;
      Held h = *it;
      held.erase(it);
      if (!h.out) ++counters.inDiscards;
      // -ENOENT marks a cancelled URB, and an OUT URB reports the bytes it accepted before it
      // hung.
      finish(h, -ENOENT, static_cast<int>(h.accepted));
      // A parked reap may be waiting for exactly this URB.
      flushReaps();
      changed.notify_all();
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  }

  // Drops the URBs of an open file that is gone. Called with the mutex held.
  void forgetUrbs(UMockdevIoctlClient* client) {
    // Drops the references of the client's held and completed URBs; its parked reaps are left to
    // their timers.
    for (auto it = held.begin(); it != held.end();) {
      if (it->client != client) {
        ++it;
        continue;
      }
      umockdev_ioctl_data_unref(it->buffer);
      umockdev_ioctl_data_unref(it->urb);
      it = held.erase(it);
    }
    for (auto it = completed.begin(); it != completed.end();) {
      if (it->client != client) {
        ++it;
        continue;
      }
      umockdev_ioctl_data_unref(it->urb);
      it = completed.erase(it);
    }
  }

  // A new open file on a client object that may have served a closed one before: whatever that
  // file left (its staleness, its URBs) goes. Called with the mutex held.
  void opened(UMockdevIoctlClient* client) {
    stale.erase(client);
    forgetUrbs(client);
  }

  // The interface is claimed by one open file at a time: bulk URBs still held for another file
  // belong to a process that went away without closing it (a live one would hold the claim).
  // Called with the mutex held.
  void claimed(UMockdevIoctlClient* client) {
    std::set<UMockdevIoctlClient*> others;
    for (const Held& h : held)
      if (h.client != client) others.insert(h.client);
    for (UMockdevIoctlClient* other : others) forgetUrbs(other);
  }

  static gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    { std::lock_guard<std::mutex> handOver(gHandOver); }
    auto* self = static_cast<Impl*>(data);
    gulong request = umockdev_ioctl_client_get_request(client);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // The capability query marks a new open, so whatever an earlier file on this client object
      // left is cleared before the staleness check below.
      if (request == USBDEVFS_GET_CAPABILITIES && !self->gone) self->opened(client);
      // While the device is unplugged, or on a file opened before the unplug, a reap can still
      // collect what had completed; every other call fails with ENODEV.
      if (self->gone || self->stale.count(client) != 0) {
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
          if (!self->giveCompleted(client)) umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else {
          umockdev_ioctl_client_complete(client, -1, ENODEV);
        }
        return TRUE;
      }
      // Listed as live so that an unplug can mark this client stale.
      self->clients.insert(client);
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        {
          std::lock_guard<std::mutex> lock(self->mutex);
          ++self->counters.opens;
          self->changed.notify_all();
        }
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // The capability word goes into the caller's guint32; NO_PACKET_SIZE_LIM lets libusb
        // submit a large bulk transfer without splitting it into several URBs.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        if (d == nullptr) {
          umockdev_ioctl_client_complete(client, -1, EFAULT);
          return TRUE;
        }
        *reinterpret_cast<guint32*>(d->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        umockdev_ioctl_data_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->counters.claims;
        self->changed.notify_all();
        // claimErrno is not counted down, so every claim fails while it is set.
        if (self->faults.claimErrno != 0) {
          umockdev_ioctl_client_complete(client, -1, self->faults.claimErrno);
        } else {
          self->claimed(client);
          umockdev_ioctl_client_complete(client, 0, 0);
        }
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE: {
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->counters.releases;
        self->changed.notify_all();
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        if (d == nullptr) {
          umockdev_ioctl_client_complete(client, -1, EFAULT);
          return TRUE;
        }
        // Every clear-halt is recorded, and all of them fail while clearHaltFails is set.
        unsigned endpoint = *reinterpret_cast<unsigned int*>(d->data);
        umockdev_ioctl_data_unref(d);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->counters.clearedHalts.push_back(static_cast<uint8_t>(endpoint));
        self->changed.notify_all();
        if (self->faults.clearHaltFails)
          umockdev_ioctl_client_complete(client, -1, EIO);
        else
          umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      // Accepted with no effect on the emulated state.
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
      case USBDEVFS_SETINTERFACE:
      case USBDEVFS_SETCONFIGURATION:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        self->submit(client);
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        self->reap(client);
        return TRUE;
      case USBDEVFS_DISCARDURB:
        self->discard(client);
        return TRUE;
      default:
        // FALSE reports the request as not handled here.
        return FALSE;
    }
  }

  // An open file went away: its URBs go with it.
  static void sOnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    { std::lock_guard<std::mutex> handOver(gHandOver); }
    // Unlike opened, this also drops the client from the live set.
    auto* self = static_cast<Impl*>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->clients.erase(client);
    self->stale.erase(client);
    self->forgetUrbs(client);
  }

  void unplug(unsigned downMs) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A second unplug while the device is down does nothing.
      if (gone) return;
      gone = true;
      stale.insert(clients.begin(), clients.end());
      clients.clear();
      // What the module sent before it went is delivered; transfers still waiting end as on a
      // device that went away.
      service();
      // Every IN or OUT URB still held ends with -ENODEV, and the parked reaps are then answered.
      for (auto it = held.begin(); it != held.end();) {
        finish(*it, -ENODEV, 0);
        it = held.erase(it);
      }
      flushReaps();
      changed.notify_all();
    }
    // Any earlier replug thread has already cleared gone, so this join only waits for it to exit.
    if (replug.joinable()) replug.join();
    {
      std::lock_guard<std::mutex> lock(bedMutex);
      umockdev_testbed_remove_device(bed, syspath.c_str());
    }
    replug = std::thread([this, downMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(downMs));
      {
        std::lock_guard<std::mutex> lock(bedMutex);
        // The same record is added back, so the device returns under the same node and syspath.
        umockdev_testbed_add_from_string(bed, record.c_str(), nullptr);
      }
      std::lock_guard<std::mutex> lock(mutex);
      // gone is cleared only once the record is back on the bus.
      gone = false;
      changed.notify_all();
    });
  }

  // The replug thread is joined first, since it uses bed and mutex. Then every URB, parked-reap
  // and handler reference is dropped and the module socket, which the device owns, is closed.
  ~Impl() {
    if (replug.joinable()) replug.join();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& h : held) {
      umockdev_ioctl_data_unref(h.buffer);
      umockdev_ioctl_data_unref(h.urb);
    }
    for (auto& c : completed) umockdev_ioctl_data_unref(c.urb);
    for (auto* client : heldReaps) g_object_unref(client);
    if (handler != nullptr) g_object_unref(handler);
    if (spec.moduleFd >= 0) close(spec.moduleFd);
  }
};

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;

// The bytes wait for an IN URB; they are only delivered when a submit, reap, reap timeout or
// unplug runs service.
void Device::send(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->moduleOutput.insert(impl_->moduleOutput.end(), bytes.begin(), bytes.end());
}

// Replaces every fault counter at once, including those not yet used up.
void Device::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults = faults;
}

Counters Device::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counters;
}

// The predicate runs under the device's mutex, once at the start and again on each notification,
// so it must not call counters or other locking methods of the device.
bool Device::waitFor(const std::function<bool(const Counters&)>& pred, unsigned timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return pred(impl_->counters); });
}

const std::string& Device::devnode() const { return impl_->devnode; }

void Device::unplug(unsigned downMs) { impl_->unplug(downMs); }

// Returns at once for a device that was never unplugged.
void Device::settle() {
  if (impl_->replug.joinable()) impl_->replug.join();
}

struct Testbed::Impl {
  UMockdevTestbed* bed = nullptr;
  std::vector<std::unique_ptr<Device>> devices;
};

Testbed::Testbed() : impl_(new Impl) { impl_->bed = umockdev_testbed_new(); }

// Replugs finish first so that no thread adds a record to a freed testbed. Handlers are detached
// before the testbed is unreferenced, and the devices go last.
Testbed::~Testbed() {
  for (auto& device : impl_->devices) device->settle();
  for (auto& device : impl_->devices) {
    umockdev_testbed_detach_ioctl(impl_->bed, device->devnode().c_str(), nullptr);
  }
  g_object_unref(impl_->bed);
  impl_->devices.clear();
}

// Device numbers start at 2 and follow the order of adds: the first device is /dev/bus/usb/001/002
// with syspath /sys/devices/usb1/1-2.
Device& Testbed::add(DeviceSpec spec) {
  auto impl = std::make_unique<Device::Impl>();
  if (!spec.module) spec.module = syncEchoModule();
  unsigned devnum = static_cast<unsigned>(impl_->devices.size()) + 2;
  char devnode[64];
  std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03u", devnum);
  impl->devnode = devnode;
  // The descriptors are built before spec is moved into the Impl.
  std::vector<uint8_t> descriptors = sDescriptors(spec);
  impl->spec = std::move(spec);
  impl->handler = umockdev_ioctl_base_new();
  // The handlers get the raw Impl pointer, which stays valid because the testbed owns the Device
  // and the Device owns the Impl.
  g_signal_connect(impl->handler, "handle-ioctl", G_CALLBACK(&Device::Impl::sOnIoctl), impl.get());
  g_signal_connect(impl->handler, "client-vanished", G_CALLBACK(&Device::Impl::sOnVanished),
                   impl.get());
  { std::lock_guard<std::mutex> handOver(gHandOver); }
  umockdev_testbed_attach_ioctl(impl_->bed, devnode, impl->handler, nullptr);

  char record[2048];
  // Attribute values end in an escaped newline, as sysfs files do, and the descriptors go in as
  // hex.
  std::snprintf(record, sizeof record,
                "P: /devices/usb1/1-%u\nN: bus/usb/001/%03u\n"
                "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03u\n"
                "E: DEVNAME=%s\nE: DEVTYPE=usb_device\n"
                "A: bConfigurationValue=1\\n\nA: busnum=1\\n\nA: devnum=%u\\n\nA: speed=480\\n\n"
                "H: descriptors=%s\n",
                devnum, devnum, devnum, devnode, devnum, sHex(descriptors).c_str());
  umockdev_testbed_add_from_string(impl_->bed, record, nullptr);
  // The devnode buffer is reused for the syspath.
  std::snprintf(devnode, sizeof devnode, "/sys/devices/usb1/1-%u", devnum);
  impl->syspath = devnode;
  // Kept so that an unplug can add the same record back.
  impl->record = record;
  impl->bed = impl_->bed;
  impl_->devices.push_back(std::make_unique<Device>(std::move(impl)));
  return *impl_->devices.back();
}

bool available() {
  const char* preload = std::getenv("LD_PRELOAD");
  // Checks for umockdev's preload library in LD_PRELOAD, which umockdev-wrapper sets.
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

}  // namespace usbbed
