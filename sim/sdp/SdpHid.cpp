/*
 * Presents a simulated boot ROM to host code as a hidraw node inside a umockdev testbed. open()
 * checks for the umockdev preload, attaches an ioctl handler object to the node, adds sysfs
 * entries for the USB device, interface, HID device and hidraw node, and opens the pseudo-terminal
 * behind the node in raw mode. Host writes reach sOnWrite and go to the report callback. send()
 * queues reports in toHost_ and writes one byte to the pty master so the host's poll() sees the
 * node readable; sOnRead pops one report and takes one byte back. The handlers and the destructor
 * serialise on gHandlers, while mu_ guards only the queue.
 */
#include "sim/sdp/SdpHid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <linux/types.h>
#include <linux/hidraw.h>
#include <umockdev.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "recovery/SDPReply.h"

namespace sdpsim {

namespace {

// Held by every handler call (they run on umockdev's thread, which hands them the device through
// a socket that ThreadSanitizer cannot see) and by the destructor once the handlers are detached.
std::mutex gHandlers;

// Path of the node in the testbed: the handler is attached to it, the pty behind it is found
// through it, and devnode() returns it.
constexpr const char* kDevnode = "/dev/hidraw0";
// Vendor-defined reports 1 to 4, sizes as the ROM's descriptor gives them.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                          // vendor page, collection
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,  // report 1
    0x75, 0x08, 0x95, 0x10, 0x91, 0x02,                                //   16 bytes out
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,  // report 2: 1024 bytes out
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x95, 0x04, 0x81, 0x02,        // report 3: 4 bytes in
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x95, 0x40, 0x81, 0x02,        // report 4: 64 bytes in
    0xC0};

// Owns the testbed, the ioctl handler object, the pty slave descriptor and the queue of reports
// for the host; each handler receives this object as its user data.
class UmockdevHid : public HidDevice {
 public:
  explicit UmockdevHid(ReportFn onReport) : onReport_(std::move(onReport)) {}

  // Detaching first stops the testbed from routing further calls to the handlers before the
  // handler object and the slave descriptor are released.
  ~UmockdevHid() override {
    if (bed_ != nullptr) {
      umockdev_testbed_detach_ioctl(bed_, kDevnode, nullptr);
      g_object_unref(bed_);
    }
    // Handlers ran on umockdev's thread, each under this lock: the object is handed back here.
    std::lock_guard<std::mutex> handOver(gHandlers);
    if (handler_ != nullptr) g_object_unref(handler_);
    if (slave_ >= 0) close(slave_);
  }

  // Each step needs the one before it: the handler is attached before the sysfs record naming the
  // node is added, and the pty is looked up only once the testbed gives the node's fd. Every
  // failure fills error and returns false, leaving what was already created for the destructor to
  // release.
  bool open(std::string& error) {
    const char* preload = std::getenv("LD_PRELOAD");
    // Without the preload library the node's calls would never reach the testbed, so open refuses
    // before creating anything.
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
      error = "not running under umockdev-wrapper";
      return false;
    }
    bed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    // this is the user data of all three handlers, so the object must outlive the attachment,
    // which the destructor ends before unreffing.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UmockdevHid::sOnIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(&UmockdevHid::sOnRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(&UmockdevHid::sOnWrite), this);
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed_, kDevnode, handler_, &gerror)) {
      error = gerror != nullptr ? gerror->message : "attach failed";
      if (gerror != nullptr) g_error_free(gerror);
      return false;
    }
    // Entries are chained by sysfs path so that a lookup by vendor and product id can walk from
    // the hidraw node up to the USB device; the hidraw entry's device link points two levels up,
    // to the hid entry.
    const char* record =
        "P: /devices/usb1/1-1\nN: bus/usb/001/002\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
        "E: DEVNAME=/dev/bus/usb/001/002\nA: idVendor=1fc9\\n\nA: idProduct=0130\\n\n"
        "A: busnum=1\\n\nA: devnum=2\\n\n\n"
        "P: /devices/usb1/1-1/1-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
        "A: bInterfaceNumber=00\\n\n\n"
        "P: /devices/usb1/1-1/1-1:1.0/0003:1FC9:0130.0001\nE: SUBSYSTEM=hid\n"
        "E: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=SDP boot ROM\nE: HID_UNIQ=\n\n"
        "P: /devices/usb1/1-1/1-1:1.0/0003:1FC9:0130.0001/hidraw/hidraw0\nN: hidraw0\n"
        "L: device=../../\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n";
    if (!umockdev_testbed_add_from_string(bed_, record, &gerror)) {
      error = gerror != nullptr ? gerror->message : "sysfs record refused";
      if (gerror != nullptr) g_error_free(gerror);
      return false;
    }
    // The testbed makes the node a symlink under its root directory to a pty: master_ is that
    // pty's master end, and the link target read below is opened as the slave.
    master_ = umockdev_testbed_get_dev_fd(bed_, kDevnode);
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    root_ = root;
    g_free(root);
    char target[PATH_MAX] = {0};
    std::string link = root_ + kDevnode;
    // readlink writes no terminator, so the buffer starts zero-filled and one byte is kept free.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (master_ < 0 || n <= 0) {
      error = "no pseudo-terminal behind the node";
      return false;
    }
    // Reads and writes of the node come to the handlers below, one report each. The pty behind
    // the node only rings the host's poll(): one byte per report waiting, taken back when the
    // report is read. Terminal calls go straight to the kernel, past the preloaded ioctl().
    slave_ = ::open(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios t {};
    if (slave_ < 0 || syscall(SYS_ioctl, slave_, TCGETS, &t) != 0) {
      error = "cannot open the node's pseudo-terminal";
      return false;
    }
    // Raw mode keeps line discipline from holding the bell bytes back until a newline, so each
    // byte written to the master can be read back singly from the slave.
    cfmakeraw(&t);
    if (syscall(SYS_ioctl, slave_, TCSETS, &t) != 0) {
      error = "cannot make the node's pseudo-terminal raw";
      return false;
    }
    return true;
  }

  // The report is queued before the bell byte is written, so by the time the host's poll() wakes,
  // the report its read will pop is already in the queue.
  bool send(const std::vector<uint8_t>& report) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Caps the backlog at kMaxQueued reports when the host stops reading; past that the report
      // is not kept and the caller gets false.
      if (toHost_.size() >= kMaxQueued) return false;
      toHost_.push_back(report);
    }
    return write(master_, "r", 1) == 1;
  }

  std::string devnode() const override { return kDevnode; }
  std::string rootDir() const override { return root_; }

 private:
  static constexpr size_t kMaxQueued = 1024;

  // Answers only the descriptor-size and descriptor-contents requests; every other request
  // completes with -1 and ENOTTY.
  static gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    std::lock_guard<std::mutex> handOver(gHandlers);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == HIDIOCGRDESCSIZE) {
      int size = int(sizeof kReportDescriptor);
      // resolve maps the caller's pointer argument to a buffer of that many bytes, and update
      // copies the value into the caller's memory.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof size, nullptr);
      umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&size), sizeof size);
      umockdev_ioctl_data_unref(d);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (request == HIDIOCGRDESC) {
      hidraw_report_descriptor desc{};
      // The kernel header fixes desc.value at HID_MAX_DESCRIPTOR_SIZE bytes, far above this
      // descriptor's length, so the copy fits.
      desc.size = sizeof kReportDescriptor;
      std::copy(std::begin(kReportDescriptor), std::end(kReportDescriptor), desc.value);
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof desc, nullptr);
      umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&desc), sizeof desc);
      umockdev_ioctl_data_unref(d);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }

  // One host write is one report, as with hidraw.
  static gboolean sOnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    std::lock_guard<std::mutex> handOver(gHandlers);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The whole write is one report with its report id as the first byte; an empty write is
    // completed but never passed on.
    std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
    // The write completes with its full length before the callback runs, so nothing the callback
    // does changes what the host's write returns.
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    if (!report.empty()) static_cast<UmockdevHid*>(self)->onReport_(report);
    return TRUE;
  }

  // One host read takes one report (cut to the reader's buffer); nothing waiting: EAGAIN.
  static gboolean sOnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    std::lock_guard<std::mutex> handOver(gHandlers);
    auto* self = static_cast<UmockdevHid*>(data);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::vector<uint8_t> report;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (!self->toHost_.empty()) {
        // The pop happens under mu_ because send() pushes from other threads, which gHandlers does
        // not cover.
        report = std::move(self->toHost_.front());
        self->toHost_.pop_front();
      }
    }
    if (report.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    // Each queued report rang one byte on the pty, so taking one back keeps the node readable
    // exactly while reports remain; the slave is non-blocking, so a missing byte cannot stall the
    // handler.
    uint8_t bell;
    (void)!read(self->slave_, &bell, 1);
    // A 32-byte read buffer facing a 65-byte report gets the first 32 bytes, and the rest of that
    // report is gone, since it was already popped.
    size_t n = std::min(report.size(), size_t(arg->data_len));
    umockdev_ioctl_data_update(arg, 0, report.data(), gint(n));
    umockdev_ioctl_client_complete(client, glong(n), 0);
    return TRUE;
  }

  ReportFn onReport_;
  UMockdevTestbed* bed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  int master_ = -1;
  int slave_ = -1;
  std::string root_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> toHost_;
};

}  // namespace

// When open fails the caller gets null with error set, and the partly opened device is destroyed
// here, so its destructor does the cleanup.
std::unique_ptr<HidDevice> HidDevice::create(ReportFn onReport, std::string& error) {
  auto device = std::make_unique<UmockdevHid>(std::move(onReport));
  if (!device->open(error)) return nullptr;
  return device;
}

}  // namespace sdpsim
