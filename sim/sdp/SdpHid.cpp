#include "sim/sdp/SdpHid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <linux/types.h>
#include <linux/hidraw.h>
#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "recovery/SDPReply.h"

namespace sdpsim {

namespace {

constexpr int kTakeWaitMs = 2000;  // how long a report waits for the host to read the previous one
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

size_t sReportSize(uint8_t id) {
  switch (id) {
    case sdp::kReportCommand: return sdp::kCommandPacketSize;
    case sdp::kReportData: return 1 + sdp::kDataReportPayload;
    default: return 0;
  }
}

class UmockdevHid : public HidDevice {
 public:
  explicit UmockdevHid(ReportFn onReport) : onReport_(std::move(onReport)) {}

  ~UmockdevHid() override {
    stopping_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    if (bed_ != nullptr) {
      umockdev_testbed_detach_ioctl(bed_, kDevnode, nullptr);
      g_object_unref(bed_);
    }
    if (handler_ != nullptr) g_object_unref(handler_);
    if (slave_ >= 0) close(slave_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  bool open(std::string& error) {
    if (!umockdev_in_mock_environment()) {
      error = "not running under umockdev-wrapper";
      return false;
    }
    bed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UmockdevHid::sOnIoctl), nullptr);
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed_, kDevnode, handler_, &gerror)) {
      error = gerror != nullptr ? gerror->message : "attach failed";
      if (gerror != nullptr) g_error_free(gerror);
      return false;
    }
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
    master_ = umockdev_testbed_get_dev_fd(bed_, kDevnode);
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    root_ = root;
    g_free(root);
    char target[PATH_MAX] = {0};
    std::string link = root_ + kDevnode;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (master_ < 0 || n <= 0) {
      error = "no pseudo-terminal behind the node";
      return false;
    }
    // The pty carries binary reports: no line discipline. The slave is held open to see what
    // the host has not read yet (and so the master never reads a hang-up).
    slave_ = ::open(target, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t {};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
      error = "cannot open the node's pseudo-terminal";
      return false;
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &t);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
      error = "pipe";
      return false;
    }
    reader_ = std::thread([this] { readLoop(); });
    return true;
  }

  bool send(const std::vector<uint8_t>& report) override {
    for (int waited = 0; waited < kTakeWaitMs; ++waited) {
      int queued = 0;
      if (ioctl(slave_, FIONREAD, &queued) != 0) return false;
      if (queued == 0) {
        size_t done = 0;
        while (done < report.size()) {
          ssize_t n = write(master_, report.data() + done, report.size() - done);
          if (n <= 0) return false;
          done += size_t(n);
        }
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string devnode() const override { return kDevnode; }
  std::string rootDir() const override { return root_; }

 private:
  static gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == HIDIOCGRDESCSIZE) {
      int size = int(sizeof kReportDescriptor);
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof size, nullptr);
      umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&size), sizeof size);
      umockdev_ioctl_data_unref(d);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (request == HIDIOCGRDESC) {
      hidraw_report_descriptor desc{};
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

  void readLoop() {
    std::vector<uint8_t> pending;
    uint8_t buffer[4096];
    while (!stopping_) {
      struct pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      size_t at = 0;
      while (at < pending.size()) {
        size_t size = sReportSize(pending[at]);
        if (size == 0) {  // not a report the ROM knows: skip the byte
          ++at;
          continue;
        }
        if (pending.size() - at < size) break;
        onReport_(std::vector<uint8_t>(pending.begin() + long(at), pending.begin() + long(at + size)));
        at += size;
      }
      pending.erase(pending.begin(), pending.begin() + long(at));
    }
  }

  ReportFn onReport_;
  UMockdevTestbed* bed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string root_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace

std::unique_ptr<HidDevice> HidDevice::create(ReportFn onReport, std::string& error) {
  auto device = std::make_unique<UmockdevHid>(std::move(onReport));
  if (!device->open(error)) return nullptr;
  return device;
}

}  // namespace sdpsim
