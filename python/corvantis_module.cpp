// Python module "corvantis": the device library for Python host programs.
//
// The classes keep the names of the C++ classes and their operations (Module.connectFromSpec,
// SystemClass.getSerialNumber, Link.unloadStoreSlot, ...); values come back as results instead
// of out-parameters, and a failure raises corvantis.Error with the library's code and text.
// Every call that may wait for a module releases the GIL; stream callbacks take it.
#include <arpa/inet.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvantis/Entity.h"
#include "corvantis/Link.h"
#include "corvantis/Module.h"
#include "corvantis/SystemClass.h"
#include "corvantis/qDefs.h"
#include "corvantis/qDiscovery.h"
#include "corvantis/qErr.h"
#include "corvantis/qLinkSpec.h"
#include "corvantis/qTrace.h"
#include "corvantis/qVersion.h"

namespace py = pybind11;
using namespace Quorvan::Corvantis;

namespace {

// ---- Errors ----

struct LibraryError {
  // The library's error code; the translator looks up its name and description from it.
  qErr code;
  // The name of the failed operation; it becomes the first part of the Python message.
  std::string what;
};

// The corvantis.Error type, created once at module initialization and used by the translator to
// build each raised instance.
PyObject* gErrorType = nullptr;

// Any code other than qErrNone becomes a LibraryError, which the registered translator turns into
// corvantis.Error.
void check(qErr err, const char* operation) {
  if (err != qErrNone) throw LibraryError{err, operation};
}

// Gets report a value already read from the stream cache as stale; the value is still valid.
void checkValue(qErr err, const char* operation) {
  // qErrStreamStale counts as success here; every other code is handled as in check.
  if (err != qErrStreamStale) check(err, operation);
}

// ---- Addresses and specifiers ----

uint32_t parseIPv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) throw py::value_error("not an IPv4 address: " + text);
  return address.s_addr;
}

// The inverse of parseIPv4: the stored word is read as a network-order s_addr and printed as
// dotted text.
std::string formatIPv4(uint32_t stored) {
  in_addr address{};
  address.s_addr = stored;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Only TCPIP and the QETHER kinds carry an IP address and port in the specifier.
bool hasNetworkAddress(uint32_t type) { return type == TCPIP || isQETHER(type); }

// The transport type decides which fields are shown: port and baud rate for serial, address and
// port for network kinds, otherwise only type, serial number and model.
std::string specRepr(const linkSpec& s) {
  char text[200];
  if (s.type == SERIAL) {
    // Holds up to 100 characters plus the terminator.
    char port[101];
    qLinkSpec_GetSerialPortName(&s, port, sizeof port);
    std::snprintf(text, sizeof text, "LinkSpec(type=%u, serialNumber=0x%08X, model=%u, port='%s', baud=%u)", s.type,
                  s.serialNumber, s.model, port, s.baudRate);
  } else if (hasNetworkAddress(s.type)) {
    std::snprintf(text, sizeof text, "LinkSpec(type=%u, serialNumber=0x%08X, model=%u, address='%s', port=%u)",
                  s.type, s.serialNumber, s.model, formatIPv4(s.ipAddress).c_str(), s.ipPort & 0xFFFF);
  } else {
    std::snprintf(text, sizeof text, "LinkSpec(type=%u, serialNumber=0x%08X, model=%u)", s.type, s.serialNumber,
                  s.model);
  }
  return text;
}

linkSpec tcpSpec(const std::string& address, uint32_t port, uint32_t serialNumber) {
  // Port 0 and anything above 65535 are rejected before the specifier is built.
  if (port == 0 || port > 0xFFFF) throw py::value_error("port out of range");
  linkSpec s{};
  s.type = TCPIP;
  s.serialNumber = serialNumber;
  s.ipAddress = parseIPv4(address);
  s.ipPort = port;
  return s;
}

linkSpec serialSpec(const std::string& port, uint32_t baudRate, uint32_t serialNumber) {
  linkSpec s{};
  // s is zero-initialized, so copying at most sizeof - 1 characters always leaves at least one
  // zero byte after the name.
  if (port.size() >= sizeof s.serialPortName) throw py::value_error("serial port name too long");
  s.type = SERIAL;
  s.serialNumber = serialNumber;
  std::memcpy(s.serialPortName, port.data(), port.size());
  s.baudRate = baudRate;
  return s;
}

linkSpec usbSpec(uint32_t serialNumber) {
  linkSpec s{};
  s.type = USB;
  s.serialNumber = serialNumber;
  // For USB the device identifier is set to the same serial number.
  s.usbId = serialNumber;
  return s;
}

// ---- Discovery ----

bool collectSpec(const linkSpec* spec, bool* found, void* ref) {
  // Discovery hands each spec found to this callback; it copies the spec into the vector passed as
  // ref and sets found.
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *found = true;
  return true;
}

std::vector<linkSpec> enumerateModules(linkType type, const std::string& interface) {
  // An empty interface string is passed to discovery as 0; any other text must be an IPv4 address.
  uint32_t networkInterface = interface.empty() ? 0 : parseIPv4(interface);
  std::vector<linkSpec> found;
  {
    // Discovery runs without the GIL; collectSpec only touches the C++ vector, so no Python object
    // is used meanwhile.
    py::gil_scoped_release release;
    qDiscovery_EnumerateModules(type, collectSpec, &found, networkInterface);
  }
  return found;
}

py::object findModule(linkType type, uint32_t serialNumber, const std::string& interface) {
  uint32_t networkInterface = interface.empty() ? 0 : parseIPv4(interface);
  linkSpec* spec = nullptr;
  {
    py::gil_scoped_release release;
    // The returned spec is allocated by the library and is released below with qLinkSpec_Destroy.
    spec = qDiscovery_FindModule(type, serialNumber, networkInterface);
  }
  // No match gives Python None instead of an error.
  if (spec == nullptr) return py::none();
  // The spec is copied before the library's copy is destroyed, and the Python object wraps this
  // copy.
  linkSpec copy = *spec;
  qLinkSpec_Destroy(&spec);
  return py::cast(copy);
}

// ---- Modules alive in the interpreter ----
//
// A module's stream worker calls into Python; the worker must be gone before the interpreter
// ends. Modules are therefore destroyed with the GIL released (the worker may be waiting for
// it), and those still alive at exit are disconnected first.

std::mutex gModulesMutex;
// Each Module currently owned by Python, guarded by gModulesMutex. makeModule inserts,
// ModuleDeleter erases and disconnectAll takes a snapshot.
std::set<Module*> gModules;

// The module leaves the set before it is deleted, so a later disconnectAll cannot pick up a
// pointer that is about to be freed.
struct ModuleDeleter {
  void operator()(Module* module) const {
    {
      std::lock_guard<std::mutex> lock(gModulesMutex);
      gModules.erase(module);
    }
    // PyGILState_Check is only asked while an interpreter exists; with no interpreter, or when
    // this thread does not hold the GIL, the module is deleted directly.
    if (Py_IsInitialized() && PyGILState_Check()) {
      py::gil_scoped_release release;
      delete module;
    } else {
      delete module;
    }
  }
};
using ModuleHolder = std::unique_ptr<Module, ModuleDeleter>;

// The Module constructor takes autoNetworking before model, unlike the Python argument order.
ModuleHolder makeModule(uint8_t address, uint8_t model, bool autoNetworking) {
  ModuleHolder module(new Module(address, autoNetworking, model));
  std::lock_guard<std::mutex> lock(gModulesMutex);
  gModules.insert(module.get());
  return module;
}

// Registered with atexit at module initialization.
void disconnectAll() {
  std::vector<Module*> modules;
  {
    // The set is copied under the lock, and the lock is released before the slow disconnects so
    // deleters on other threads are not blocked.
    std::lock_guard<std::mutex> lock(gModulesMutex);
    modules.assign(gModules.begin(), gModules.end());
  }
  py::gil_scoped_release release;
  for (Module* m : modules) {
    // Unsubscribing everything also stops the link's stream worker.
    Link* link = m->getLink();
    uint8_t address = m->getModuleAddress();
    // The wildcard 0xFF matches every command, option, index and subindex, so the unsubscribe is
    // only sent when this module has any active key.
    if (!link->filterActiveStreamKeys(address, 0xFF, 0xFF, 0xFF, 0xFF).empty())
      link->registerStreamCallback(address, 0xFF, 0xFF, 0xFF, false, nullptr, nullptr);
    m->disconnect();
  }
}

// ---- Streaming ----

struct StreamSample {
  // Address, command, option (masked), index (masked), subindex and stream packet type of the
  // reading.
  uint8_t module = 0, command = 0, option = 0, index = 0, subindex = 0, type = 0;
  uint64_t timestamp = 0;
  // Filled only while the GIL is held, since building a Python object needs it.
  py::object value;  // an int, or the bytes of a bytes-stream packet
};

// The Python callable of a subscription. The library copies and drops its callback on its own
// threads, so the last reference is released under the GIL (or leaked once the interpreter is gone).
struct PyCallable {
  // Owned only by this struct; the shared_ptr copies held inside the callback decide when it is
  // dropped.
  py::object function;
  explicit PyCallable(py::object f) : function(std::move(f)) {}
  ~PyCallable() {
    // Once the interpreter is gone, the handle is released without a decref, so no Python call is
    // made on a dead interpreter.
    if (!Py_IsInitialized()) {
      function.release();
      return;
    }
    // The destructor may run on a library thread, so the GIL is taken before the reference count
    // is dropped.
    py::gil_scoped_acquire acquire;
    function = py::object();
  }
};

// The std::function copies the library makes all share one PyCallable through the shared_ptr, so
// the Python object is released once, when the last copy goes away.
StreamCallback wrapCallback(py::object function) {
  auto callable = std::make_shared<PyCallable>(std::move(function));
  return [callable](const qPacket* packet, void*) -> uint8_t {
    // Returns 0 without calling Python when the interpreter is gone or shutting down, or when
    // there is no packet.
    if (!Py_IsInitialized() || _Py_IsFinalizing() || packet == nullptr) return 0;
    // Everything that needs only the packet is read before the GIL is taken, keeping the time
    // spent under the GIL short.
    uint8_t type = 0;
    Link::getStreamPacketType(packet, &type);
    StreamSample sample;
    sample.module = packet->address;
    sample.command = packet->data[0];
    sample.option = packet->data[1] & kUEIOptionMask;
    sample.index = packet->data[2] & kUEIIndexMask;
    sample.type = type;
    uint32_t value = 0;
    bool isSample = Link::getStreamSample(packet, &sample.timestamp, &value, &sample.subindex) == qErrNone;
    py::gil_scoped_acquire acquire;
    if (isSample) {
      sample.value = py::int_(value);
    } else {
      // Bytes stream: the packet's value bytes (after the three header bytes, before the trailer).
      size_t n = packet->dataSize > 4 ? packet->dataSize - 4u : 0;
      sample.value = py::bytes(reinterpret_cast<const char*>(packet->data + 3), n);
    }
    try {
      callable->function(sample);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("corvantis stream callback");
    }
    return 0;
  };
}

// ---- Entities ----

// Binds an entity to its module at construction (Python owns both; the entity keeps the module alive).
template <typename T>
std::unique_ptr<T> boundEntity(Module& module, uint8_t command, uint8_t index) {
  // The qualified call always runs EntityClass's init, even when T declares its own. A failure
  // throws, so Python only ever gets a bound entity.
  auto entity = std::make_unique<T>();
  check(entity->EntityClass::init(&module, command, index), "init");
  return entity;
}

// Runs f on a value-initialized V with the GIL released. A stale-cache result is accepted and
// returns the value that f left.
template <typename V, typename F>
V getWith(F&& f, const char* operation) {
  V value{};
  qErr err;
  {
    py::gil_scoped_release release;
    err = f(&value);
  }
  checkValue(err, operation);
  return value;
}

// Like getWith but for calls without an output value; here a stale result is raised like any other
// error.
template <typename F>
void run(F&& f, const char* operation) {
  qErr err;
  {
    py::gil_scoped_release release;
    err = f();
  }
  check(err, operation);
}

// A capacity of 0 is refused. Only the received bytes are returned, not the whole buffer.
py::bytes readBytes(EntityClass& e, uint8_t option, size_t capacity) {
  if (capacity == 0) throw py::value_error("capacity must be above 0");
  std::vector<uint8_t> buffer(capacity);
  size_t received = 0;
  run([&] { return e.getUEIBytes(option, buffer.data(), buffer.size(), &received); }, "getUEIBytes");
  return py::bytes(reinterpret_cast<const char*>(buffer.data()), received);
}

// ---- Store slots and factory data ----

py::bytes unloadSlot(Link& link, uint8_t module, uint8_t store, uint8_t slot, size_t capacity) {
  // The same rules as readBytes: capacity must be above 0, and the result holds only the size
  // bytes the slot gave.
  if (capacity == 0) throw py::value_error("capacity must be above 0");
  std::vector<uint8_t> buffer(capacity);
  size_t size = 0;
  run([&] { return link.unloadStoreSlot(module, store, slot, buffer.data(), buffer.size(), &size); },
      "unloadStoreSlot");
  return py::bytes(reinterpret_cast<const char*>(buffer.data()), size);
}

py::bytes factoryData(Link& link, uint8_t module, uint8_t kind, size_t capacity) {
  // capacity bounds the buffer, and only size bytes of it are returned.
  if (capacity == 0) throw py::value_error("capacity must be above 0");
  std::vector<uint8_t> buffer(capacity);
  size_t size = 0;
  run([&] { return link.getFactoryData(module, kind, buffer.data(), buffer.size(), &size); }, "getFactoryData");
  return py::bytes(reinterpret_cast<const char*>(buffer.data()), size);
}

// Gives an owned std::string, whose bytes the lambdas passed to run read while the GIL is
// released.
std::string toBytes(const py::bytes& data) { return std::string(data); }

}  // namespace

// Runs when Python imports corvantis; it creates the error type, registers the translator and
// binds every class and function.
PYBIND11_MODULE(corvantis, m) {
  m.doc() = "Corvantis device library: discovery, modules, entities, streaming, store slots, factory data";

  // corvantis.Error(message) with .code (the library's qErr value), .name and .text.
  gErrorType = PyErr_NewExceptionWithDoc("corvantis.Error",
                                         "A device library call failed: code, name and text of the error.",
                                         PyExc_RuntimeError, nullptr);
  // The type derives from RuntimeError, so except RuntimeError also catches it.
  m.attr("Error") = py::handle(gErrorType);
  // Only LibraryError is handled here; any other exception leaves the translator and is handled by
  // pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const LibraryError& e) {
      // For example, a failed connect reads "connect: " followed by the error's name and, in
      // parentheses, its description.
      std::string message = e.what + ": " + qError_GetErrorText(e.code) + " (" +
                            qError_GetErrorDescription(e.code) + ")";
      // The instance is built by calling the type with the message, given its code, name and text
      // attributes, and then set as the pending Python exception.
      py::object error = py::reinterpret_borrow<py::object>(gErrorType)(message);
      error.attr("code") = int(e.code);
      error.attr("name") = qError_GetErrorText(e.code);
      error.attr("text") = qError_GetErrorDescription(e.code);
      PyErr_SetObject(gErrorType, error.ptr());
    }
  });

  // export_values also puts each value at module level, so corvantis.USB equals
  // corvantis.LinkType.USB.
  py::enum_<linkType>(m, "LinkType")
      .value("INVALID", INVALID)
      .value("USB", USB)
      .value("TCPIP", TCPIP)
      .value("SERIAL", SERIAL)
      .value("QETHER", QETHER)
      .value("QETHER_USB", QETHER_USB)
      .value("QETHER_TCPIP", QETHER_TCPIP)
      .value("QETHER_SERIAL", QETHER_SERIAL)
      .export_values();

  py::class_<linkSpec>(m, "LinkSpec", "How to reach one module (a link specifier).")
      .def(py::init([](linkType type) {
             // Every other field starts at zero; LinkSpec() gives type INVALID.
             linkSpec s{};
             s.type = type;
             return s;
           }),
           py::arg("type") = INVALID)
      .def_static("tcp", &tcpSpec, py::arg("address"), py::arg("port"), py::arg("serialNumber") = 0)
      .def_static("serial", &serialSpec, py::arg("port"), py::arg("baudRate") = 115200, py::arg("serialNumber") = 0)
      .def_static("usb", &usbSpec, py::arg("serialNumber"))
      .def_property(
          "type", [](const linkSpec& s) { return linkType(s.type); }, [](linkSpec& s, linkType t) { s.type = t; })
      .def_readwrite("serialNumber", &linkSpec::serialNumber)
      .def_readwrite("module", &linkSpec::module)
      .def_readwrite("router", &linkSpec::router)
      .def_readwrite("routerSerialNumber", &linkSpec::routerSerialNumber)
      .def_readwrite("model", &linkSpec::model)
      .def_property(
          "ipAddress", [](const linkSpec& s) { return formatIPv4(s.ipAddress); },
          [](linkSpec& s, const std::string& a) { s.ipAddress = parseIPv4(a); })
      .def_property(
          "ipPort", [](const linkSpec& s) { return s.ipPort & 0xFFFF; }, [](linkSpec& s, uint32_t p) { s.ipPort = p; })
      .def_property(
          "baudRate", [](const linkSpec& s) { return s.baudRate; }, [](linkSpec& s, uint32_t b) { s.baudRate = b; })
      .def_property_readonly("serialPortName",
                             [](const linkSpec& s) {
                               // The port name is read through the library and can be at most 100
                               // characters.
                               char port[101];
                               qLinkSpec_GetSerialPortName(&s, port, sizeof port);
                               return std::string(port);
                             })
      .def("__repr__", &specRepr);

  // The GIL is released during discovery (see enumerateModules).
  m.def("enumerateModules", &enumerateModules, py::arg("type"), py::arg("interface") = "",
        "Modules found on the transport, as LinkSpec objects (qDiscovery_EnumerateModules). "
        "TCPIP and the shared kinds send discovery traffic on the network.");
  m.def("findModule", &findModule, py::arg("type"), py::arg("serialNumber"), py::arg("interface") = "",
        "The LinkSpec of the module with that serial number, or None.");
  m.def("modelName", &qDefs_GetModelName, py::arg("model"));
  m.def(
      "formatVersion",
      [](uint32_t version) {
        // The formatted version must fit in 40 bytes including its terminator.
        char text[40];
        qVersion_ParseString(version, text, sizeof text);
        return std::string(text);
      },
      py::arg("version"), "A version word as \"major.minor.patch\".");
  m.def("libraryVersion", &qVersion_GetString);
  m.def("errorText", &qError_GetErrorText, py::arg("code"));
  m.def("errorDescription", &qError_GetErrorDescription, py::arg("code"));
  m.def(
      "setDebugging",
      [](bool enable, uint32_t level) {
        // The level is stored before the enable switch, so tracing never starts with the old
        // level.
        qCorvantisDebuggingLevel = level;
        qCorvantisDebuggingEnable = enable ? 1 : 0;
      },
      py::arg("enable"), py::arg("level") = 0xFFFFFFFFu,
      "The library's trace switches (qCorvantisDebuggingEnable, qCorvantisDebuggingLevel).");

  // The network interface is exposed as dotted text like the other IPv4 fields.
  py::class_<qEtherConfig>(m, "qEtherConfig", "Sharing and fallback settings of a link.")
      .def(py::init<>())
      .def_readwrite("enabled", &qEtherConfig::enabled)
      .def_readwrite("fallback", &qEtherConfig::fallback)
      .def_readwrite("localOnly", &qEtherConfig::localOnly)
      .def_readwrite("assignedPort", &qEtherConfig::assignedPort)
      .def_property(
          "networkInterface", [](const qEtherConfig& c) { return formatIPv4(c.networkInterface); },
          [](qEtherConfig& c, const std::string& a) { c.networkInterface = parseIPv4(a); });

  // All fields are read-only; a sample is only created inside the stream callback.
  py::class_<StreamSample>(m, "StreamSample", "One streamed reading, as passed to a stream callback.")
      .def_readonly("module", &StreamSample::module)
      .def_readonly("command", &StreamSample::command)
      .def_readonly("option", &StreamSample::option)
      .def_readonly("index", &StreamSample::index)
      .def_readonly("subindex", &StreamSample::subindex)
      .def_readonly("type", &StreamSample::type)
      .def_readonly("timestamp", &StreamSample::timestamp)
      .def_readonly("value", &StreamSample::value)
      .def("__repr__", [](const StreamSample& s) {
        // The repr leaves out module, type and timestamp.
        return "StreamSample(command=" + std::to_string(s.command) + ", option=" + std::to_string(s.option) +
               ", index=" + std::to_string(s.index) + ", subindex=" + std::to_string(s.subindex) +
               ", value=" + py::repr(s.value).cast<std::string>() + ")";
      });

  // The Link is owned by its Module: Python sees it through Module.getLink().
  py::class_<Link, std::unique_ptr<Link, py::nodelete>>(m, "Link")
      .def("getName", &Link::getName)
      .def("isConnected", &Link::isConnected)
      .def("getStatus", &Link::getStatus)
      .def("getLinkSpecifier",
           [](const Link& l) {
             // Returns a copy of the link's specifier; a failure raises corvantis.Error.
             linkSpec s{};
             check(l.getLinkSpecifier(&s), "getLinkSpecifier");
             return s;
           })
      .def(
          "registerStreamCallback",
          [](Link& l, uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
             py::object callback) {
            // The callback stays empty when unsubscribing or when None is given; otherwise the
            // Python callable is wrapped for the worker thread.
            StreamCallback cb;
            if (enable && !callback.is_none()) cb = wrapCallback(std::move(callback));
            // User data is nullptr because the Python callable travels inside cb itself.
            run([&] { return l.registerStreamCallback(module, command, option, index, enable, cb, nullptr); },
                "registerStreamCallback");
          },
          py::arg("module"), py::arg("command"), py::arg("option"), py::arg("index"), py::arg("enable"),
          py::arg("callback") = py::none(),
          "Subscribes (enable) or unsubscribes; callback(StreamSample) runs on the library's worker thread.")
      .def(
          "enableStream",
          [](Link& l, uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
            // Runs with the GIL released and raises on any error.
            run([&] { return l.enableStream(module, command, option, index, enable); }, "enableStream");
          },
          py::arg("module"), py::arg("command"), py::arg("option"), py::arg("index"), py::arg("enable"))
      .def(
          "isLinkStreaming",
          [](Link& l, uint8_t module) {
            // A stale cached value still counts as a result here.
            return getWith<uint8_t>([&](uint8_t* v) { return l.isLinkStreaming(module, v); }, "isLinkStreaming");
          },
          py::arg("module"))
      .def(
          "getStreamValue",
          [](Link& l, uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
            // A stale value is returned, not raised, but fresh is then False: qErrStreamStale
            // gives (value, False) and qErrNone gives (value, True).
            uint32_t value = 0;
            qErr err = l.getStreamValue(module, command, option, index, subindex, &value);
            check(err == qErrStreamStale ? qErrNone : err, "getStreamValue");
            return py::make_tuple(value, err == qErrNone);
          },
          py::arg("module"), py::arg("command"), py::arg("option"), py::arg("index"), py::arg("subindex") = 0,
          "(value, fresh) of the last reading received; Error qErrNotFound when none came.")
      .def(
          "getStreamStatus",
          [](Link& l, uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
             size_t capacity) {
            // A capacity of 0 is refused; otherwise the library fills at most capacity entries,
            // and only the first count entries become (key, value) tuples.
            if (capacity == 0) throw py::value_error("capacity must be above 0");
            std::vector<Link::StreamStatusEntry> entries(capacity);
            size_t count = 0;
            // Called without releasing the GIL, unlike the calls made through run.
            check(l.getStreamStatus(module, command, option, index, subindex, entries.data(), capacity, &count),
                  "getStreamStatus");
            py::list out;
            for (size_t i = 0; i < count; ++i) out.append(py::make_tuple(entries[i].key, entries[i].value));
            return out;
          },
          py::arg("module"), py::arg("command") = 0xFF, py::arg("option") = 0xFF, py::arg("index") = 0xFF,
          py::arg("subindex") = 0xFF, py::arg("capacity") = 256)
      .def("filterActiveStreamKeys", &Link::filterActiveStreamKeys, py::arg("module"), py::arg("command") = 0xFF,
           py::arg("option") = 0xFF, py::arg("index") = 0xFF, py::arg("subindex") = 0xFF, py::arg("lock") = true)
      .def("getStreamDropCount", &Link::getStreamDropCount)
      .def("getStreamUnmatchedCount", &Link::getStreamUnmatchedCount)
      .def_static("createStreamKey", &Link::createStreamKey)
      .def_static("getStreamKeyElement",
                  [](uint64_t key, uint8_t element) {
                    // Elements past KEY_SUBINDEX are rejected before the number is cast to
                    // STREAM_KEY.
                    if (element > Link::KEY_SUBINDEX) throw py::value_error("element is 0 to 4");
                    return Link::getStreamKeyElement(key, Link::STREAM_KEY(element));
                  })
      .def(
          "loadStoreSlot",
          [](Link& l, uint8_t module, uint8_t store, uint8_t slot, const py::bytes& data) {
            // The bytes are copied out of the Python object before the GIL is released for the
            // upload.
            std::string bytes = toBytes(data);
            run([&] {
              return l.loadStoreSlot(module, store, slot, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            },
                "loadStoreSlot");
          },
          py::arg("module"), py::arg("store"), py::arg("slot"), py::arg("data"))
      .def("unloadStoreSlot", &unloadSlot, py::arg("module"), py::arg("store"), py::arg("slot"),
           py::arg("capacity") = 65535, "The bytes a slot holds; Error qErrOverrun when above capacity.")
      .def(
          "storeSlotSize",
          [](Link& l, uint8_t module, uint8_t store, uint8_t slot) {
            // Reports the slot's current size; a stale result is accepted as for the other
            // getters.
            return getWith<uint16_t>([&](uint16_t* v) { return l.storeSlotSize(module, store, slot, v); },
                                     "storeSlotSize");
          },
          py::arg("module"), py::arg("store"), py::arg("slot"))
      .def(
          "storeSlotCapacity",
          [](Link& l, uint8_t module, uint8_t store, uint8_t slot) {
            // Reports how many bytes the slot can hold.
            return getWith<uint16_t>([&](uint16_t* v) { return l.storeSlotCapacity(module, store, slot, v); },
                                     "storeSlotCapacity");
          },
          py::arg("module"), py::arg("store"), py::arg("slot"))
      .def("getFactoryData", &factoryData, py::arg("module"), py::arg("kind"), py::arg("capacity") = 4096)
      .def(
          "setFactoryData",
          [](Link& l, uint8_t module, uint8_t kind, const py::bytes& data) {
            // The data is copied into a std::string before the GIL is released for the call.
            std::string bytes = toBytes(data);
            run([&] { return l.setFactoryData(module, kind, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); },
                "setFactoryData");
          },
          py::arg("module"), py::arg("kind"), py::arg("data"))
      .def(
          "enablePacketLog", [](Link& l, const std::string& path) { check(l.enablePacketLog(path.c_str()), "enablePacketLog"); },
          py::arg("path"))
      .def("disablePacketLog", [](Link& l) { check(l.disablePacketLog(), "disablePacketLog"); });

  // ModuleHolder routes Python's destruction through ModuleDeleter, which releases the GIL and
  // keeps gModules current; address 2 is the default.
  py::class_<Module, ModuleHolder>(m, "Module", "One module, the link it is reached through and its address.")
      .def(py::init(&makeModule), py::arg("address") = 2, py::arg("model") = 0, py::arg("autoNetworking") = true)
      .def(
          "connect", [](Module& mod, linkType type, uint32_t serial) { run([&] { return mod.connect(type, serial); }, "connect"); },
          py::arg("type"), py::arg("serialNumber"), "Finds the module by serial number on the transport and connects.")
      .def(
          "discoverAndConnect",
          [](Module& mod, linkType type, uint32_t serial) {
            run([&] { return mod.discoverAndConnect(type, serial); }, "discoverAndConnect");
          },
          py::arg("type"), py::arg("serialNumber") = 0)
      .def(
          "connectFromSpec", [](Module& mod, const linkSpec& spec) { run([&] { return mod.connectFromSpec(spec); }, "connectFromSpec"); },
          py::arg("spec"))
      .def(
          "connectThroughLinkModule",
          [](Module& mod, Module& router) {
            // keep_alive<1, 2> keeps the router's Python object alive for as long as this module's
            // object lives.
            run([&] { return mod.connectThroughLinkModule(router); }, "connectThroughLinkModule");
          },
          py::arg("router"), py::keep_alive<1, 2>(),
          "Reaches this module (at the address set on it) through the router module's link.")
      .def("reconnect", [](Module& mod) { run([&] { return mod.reconnect(); }, "reconnect"); })
      .def("disconnect", [](Module& mod) { run([&] { return mod.disconnect(); }, "disconnect"); })
      .def("isConnected", &Module::isConnected)
      .def("getStatus", &Module::getStatus)
      .def("getModuleAddress", &Module::getModuleAddress)
      .def("setModuleAddress", &Module::setModuleAddress, py::arg("address"))
      .def("setNetworkingMode", &Module::setNetworkingMode, py::arg("enable"))
      .def("getLink", &Module::getLink, py::return_value_policy::reference_internal)
      .def("getLinkSpecifier",
           [](const Module& mod) {
             // Returns a copy of the module's specifier; a failure raises corvantis.Error.
             linkSpec s{};
             check(mod.getLinkSpecifier(&s), "getLinkSpecifier");
             return s;
           })
      .def("getConfig",
           [](const Module& mod) {
             // Read without releasing the GIL; a failure raises corvantis.Error.
             qEtherConfig c;
             check(mod.getConfig(&c), "getConfig");
             return c;
           })
      .def(
          "setConfig", [](Module& mod, const qEtherConfig& c) { check(mod.setConfig(c), "setConfig"); }, py::arg("config"))
      .def("getBuild", [](Module& mod) { return getWith<uint32_t>([&](uint32_t* v) { return mod.getBuild(v); }, "getBuild"); })
      .def(
          "hasUEI",
          [](Module& mod, uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
            // Only parameter, connection, timeout and unknown errors raise; any other non-success
            // code just means False.
            qErr err;
            {
              py::gil_scoped_release release;
              err = mod.hasUEI(command, option, index, flags);
            }
            if (err == qErrParam || err == qErrConnection || err == qErrTimeout || err == qErrUnknown) check(err, "hasUEI");
            return err == qErrNone;
          },
          py::arg("command"), py::arg("option"), py::arg("index"), py::arg("flags"))
      .def(
          "classQuantity",
          [](Module& mod, uint8_t command) {
            // Returns the number reported for the command class; a stale result is accepted.
            return getWith<uint8_t>([&](uint8_t* v) { return mod.classQuantity(command, v); }, "classQuantity");
          },
          py::arg("command"))
      .def(
          "subClassQuantity",
          [](Module& mod, uint8_t command, uint8_t index) {
            // Returns the number reported for that command and index.
            return getWith<uint8_t>([&](uint8_t* v) { return mod.subClassQuantity(command, index, v); }, "subClassQuantity");
          },
          py::arg("command"), py::arg("index"))
      .def(
          "entityGroup",
          [](Module& mod, uint8_t command, uint8_t index) {
            // Returns the group reported for that command and index.
            return getWith<uint8_t>([&](uint8_t* v) { return mod.entityGroup(command, index, v); }, "entityGroup");
          },
          py::arg("command"), py::arg("index"))
      .def(
          "debug",
          [](Module& mod, const py::bytes& data) {
            std::string bytes = toBytes(data);
            // At most 27 bytes are accepted, so the size always fits the uint8_t cast below.
            if (bytes.size() > 27) throw py::value_error("at most 27 bytes");
            run([&] { return mod.debug(reinterpret_cast<const uint8_t*>(bytes.data()), uint8_t(bytes.size())); }, "debug");
          },
          py::arg("data"))
      .def(
          "enablePacketLog", [](Module& mod, const std::string& path) { check(mod.enablePacketLog(path.c_str()), "enablePacketLog"); },
          py::arg("path"))
      .def("disablePacketLog", [](Module& mod) { check(mod.disablePacketLog(), "disablePacketLog"); })
      .def("__enter__", [](Module& mod) -> Module& { return mod; }, py::return_value_policy::reference)
      .def("__exit__", [](Module& mod, py::args) { run([&] { return mod.disconnect(); }, "disconnect"); });

  // keep_alive<1, 2> keeps the module object alive while the entity exists, since the entity holds
  // a plain pointer to it.
  py::class_<EntityClass>(m, "EntityClass", "One instance (index) of one command class on a module.")
      .def(py::init(&boundEntity<EntityClass>), py::arg("module"), py::arg("command"), py::arg("index") = 0,
           py::keep_alive<1, 2>())
      .def("getIndex", &EntityClass::getIndex)
      .def(
          "getUEI8",
          [](EntityClass& e, uint8_t option, int subindex) {
            // The default subindex of -1 selects the overload without a subindex; any value of 0
            // or more is cast to uint8_t and passed on.
            return getWith<uint8_t>(
                [&](uint8_t* v) { return subindex < 0 ? e.getUEI8(option, v) : e.getUEI8(option, uint8_t(subindex), v); },
                "getUEI8");
          },
          py::arg("option"), py::arg("subindex") = -1)
      .def(
          "getUEI16",
          [](EntityClass& e, uint8_t option, int subindex) {
            return getWith<uint16_t>(
                [&](uint16_t* v) { return subindex < 0 ? e.getUEI16(option, v) : e.getUEI16(option, uint8_t(subindex), v); },
                "getUEI16");
          },
          py::arg("option"), py::arg("subindex") = -1)
      .def(
          "getUEI32",
          [](EntityClass& e, uint8_t option, int subindex) {
            return getWith<uint32_t>(
                [&](uint32_t* v) { return subindex < 0 ? e.getUEI32(option, v) : e.getUEI32(option, uint8_t(subindex), v); },
                "getUEI32");
          },
          py::arg("option"), py::arg("subindex") = -1)
      .def(
          "setUEI8",
          [](EntityClass& e, uint8_t option, uint8_t value, int subindex) {
            // Setters follow the same subindex rule as the getters: -1 means the overload without
            // a subindex.
            run([&] { return subindex < 0 ? e.setUEI8(option, value) : e.setUEI8(option, uint8_t(subindex), value); }, "setUEI8");
          },
          py::arg("option"), py::arg("value"), py::arg("subindex") = -1)
      .def(
          "setUEI16",
          [](EntityClass& e, uint8_t option, uint16_t value, int subindex) {
            run([&] { return subindex < 0 ? e.setUEI16(option, value) : e.setUEI16(option, uint8_t(subindex), value); },
                "setUEI16");
          },
          py::arg("option"), py::arg("value"), py::arg("subindex") = -1)
      .def(
          "setUEI32",
          [](EntityClass& e, uint8_t option, uint32_t value, int subindex) {
            run([&] { return subindex < 0 ? e.setUEI32(option, value) : e.setUEI32(option, uint8_t(subindex), value); },
                "setUEI32");
          },
          py::arg("option"), py::arg("value"), py::arg("subindex") = -1)
      .def(
          "setUEIBytes",
          [](EntityClass& e, uint8_t option, const py::bytes& data) {
            // The bytes are copied before the GIL is released for the upload.
            std::string bytes = toBytes(data);
            run([&] { return e.setUEIBytes(option, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); },
                "setUEIBytes");
          },
          py::arg("option"), py::arg("data"))
      .def("getUEIBytes", &readBytes, py::arg("option"), py::arg("capacity") = 3072,
           "The option's bytes value; Error qErrMemory when the module sends more than capacity.")
      .def(
          "callUEI", [](EntityClass& e, uint8_t option) { run([&] { return e.callUEI(option); }, "callUEI"); },
          py::arg("option"))
      .def("saveEntityToStore", [](EntityClass& e) { run([&] { return e.saveEntityToStore(); }, "saveEntityToStore"); })
      .def("loadEntityFromStore", [](EntityClass& e) { run([&] { return e.loadEntityFromStore(); }, "loadEntityFromStore"); })
      .def("resetEntityToFactoryDefaults",
           [](EntityClass& e) { run([&] { return e.resetEntityToFactoryDefaults(); }, "resetEntityToFactoryDefaults"); });

  // Exposed as a Python subclass of EntityClass, so every EntityClass method is available on it
  // too.
  py::class_<SystemClass, EntityClass> system(m, "SystemClass", "The system entity (command 3) of a module.");
  // The command is always SystemClass::kCommand; only the index can be chosen.
  system.def(py::init([](Module& module, uint8_t index) { return boundEntity<SystemClass>(module, SystemClass::kCommand, index); }),
             py::arg("module"), py::arg("index") = 0, py::keep_alive<1, 2>());
  system.def_readonly_static("kCommand", &SystemClass::kCommand);

// Defines a method named after the SystemClass getter that returns its value through getWith; the
// stringized name also serves as the operation label in errors.
#define CV_GET(name, type)                                                                                       \
  system.def(#name, [](SystemClass& s) { return getWith<type>([&](type* v) { return s.name(v); }, #name); })
// Defines a one-argument setter that is called through run, so any error raises.
#define CV_SET(name, type) \
  system.def(#name, [](SystemClass& s, type value) { run([&] { return s.name(value); }, #name); }, py::arg("value"))
// Defines a method with no arguments that calls the operation through run.
#define CV_CALL(name) system.def(#name, [](SystemClass& s) { run([&] { return s.name(); }, #name); })
  // Each line below adds one Python method with the same name as the SystemClass member.
  CV_GET(getModule, uint8_t);
  CV_GET(getRouter, uint8_t);
  CV_SET(setRouter, uint8_t);
  CV_GET(getHBInterval, uint8_t);
  CV_SET(setHBInterval, uint8_t);
  CV_GET(getLED, uint8_t);
  CV_SET(setLED, uint8_t);
  CV_GET(getBootSlot, uint8_t);
  CV_SET(setBootSlot, uint8_t);
  CV_GET(getVersion, uint32_t);
  CV_GET(getModel, uint8_t);
  CV_GET(getSerialNumber, uint32_t);
  CV_CALL(save);
  CV_CALL(reset);
  CV_GET(getInputVoltage, uint32_t);
  CV_GET(getModuleHardwareOffset, uint8_t);
  CV_GET(getModuleBaseAddress, uint8_t);
  CV_GET(getModuleSoftwareOffset, uint8_t);
  CV_SET(setModuleSoftwareOffset, uint8_t);
  CV_GET(getRouterAddressSetting, uint8_t);
  CV_SET(routeToMe, uint8_t);
  CV_GET(getInputCurrent, uint32_t);
  CV_GET(getUptime, uint32_t);
  // Temperature and unregulated readings use signed 32-bit values, so they can come back negative.
  CV_GET(getMaximumTemperature, int32_t);
  CV_CALL(logEvents);
  CV_GET(getUnregulatedVoltage, int32_t);
  CV_GET(getUnregulatedCurrent, int32_t);
  CV_GET(getTemperature, int32_t);
  CV_GET(getMinimumTemperature, int32_t);
  CV_GET(getInputPowerSource, uint8_t);
  CV_GET(getInputPowerBehavior, uint8_t);
  CV_SET(setInputPowerBehavior, uint8_t);
  CV_GET(getPowerLimit, uint32_t);
  CV_GET(getPowerLimitMax, uint32_t);
  CV_SET(setPowerLimitMax, uint32_t);
  CV_GET(getPowerLimitState, uint32_t);
  CV_CALL(resetDeviceToFactoryDefaults);
  CV_GET(getLinkInterface, uint8_t);
  CV_SET(setLinkInterface, uint8_t);
  CV_GET(getHardwareVersion, uint32_t);
  CV_GET(getErrors, uint32_t);
  CV_GET(getLEDMaxBrightness, uint8_t);
  CV_SET(setLEDMaxBrightness, uint8_t);
  CV_GET(getBuild, uint32_t);
  CV_GET(getProtocolFeatures, uint32_t);
#undef CV_GET
#undef CV_SET
#undef CV_CALL
  system.def(
      "getInputPowerBehaviorConfig",
      [](SystemClass& s, size_t capacity) {
        // The count enters as the capacity and is set by the call; the vector is then cut to the
        // words actually returned.
        if (capacity == 0) throw py::value_error("capacity must be above 0");
        std::vector<uint32_t> words(capacity);
        size_t count = capacity;
        run([&] { return s.getInputPowerBehaviorConfig(words.data(), &count); }, "getInputPowerBehaviorConfig");
        words.resize(count);
        return words;
      },
      py::arg("capacity") = 768, "Option 31: the 32-bit words as the module holds them (raw bytes, host order).");
  system.def(
      "setInputPowerBehaviorConfig",
      [](SystemClass& s, const std::vector<uint32_t>& words) {
        // The words are sent in host order, as the documentation string of the getter says.
        run([&] { return s.setInputPowerBehaviorConfig(words.data(), words.size()); }, "setInputPowerBehaviorConfig");
      },
      py::arg("words"));
  system.def(
      "getName",
      [](SystemClass& s, size_t capacity) {
        // As with the power config, size enters as the capacity, and the result is cut to the size
        // the call reports.
        if (capacity == 0) throw py::value_error("capacity must be above 0");
        std::vector<uint8_t> buffer(capacity);
        size_t size = capacity;
        run([&] { return s.getName(buffer.data(), &size); }, "getName");
        return py::bytes(reinterpret_cast<const char*>(buffer.data()), size);
      },
      py::arg("capacity") = 256, "Option 32: the name as bytes.");
  system.def(
      "setName",
      [](SystemClass& s, const py::bytes& name) {
        // The name is copied before the GIL is released for the call.
        std::string bytes = toBytes(name);
        run([&] { return s.setName(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }, "setName");
      },
      py::arg("name"));

  // Modules still connected at exit are disconnected while the interpreter can still run their
  // stream callbacks' last calls.
  py::module_::import("atexit").attr("register")(py::cpp_function(&disconnectAll));
}
