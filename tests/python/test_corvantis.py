"""The Python module against the module simulator: identity, typed values, errors, streaming,
store slots, factory data, a module behind a router, and discovery inside network namespaces."""
import os
import shutil
import socket
import subprocess
import sys
import threading

import pytest

import corvantis
from conftest import BUS_ADDRESS, BUS_SERIAL, SERIAL, SIM, Sim, direct

WAIT = 5  # seconds: bound of every wait for a callback


def test_identity_and_specifier(module, sim):
    system = corvantis.SystemClass(module)
    assert system.getSerialNumber() == SERIAL
    assert system.getModel() == 12
    assert corvantis.formatVersion(system.getVersion()) == "3.2.1"
    assert system.getBuild() == module.getBuild() == 1200
    assert corvantis.modelName(12) not in ("", "Unknown")
    spec = module.getLinkSpecifier()
    assert (spec.type, spec.ipAddress, spec.ipPort) == (corvantis.TCPIP, "127.0.0.1", sim.port)
    assert module.isConnected()


SCRATCH = 60


@pytest.mark.parametrize(
    "setter, getter, value",
    [
        (lambda m, v: corvantis.SystemClass(m).setLED(v), lambda m: corvantis.SystemClass(m).getLED(), 1),
        # Above 2**31: unsigned all the way.
        (lambda m, v: corvantis.EntityClass(m, SCRATCH).setUEI32(4, v),
         lambda m: corvantis.EntityClass(m, SCRATCH).getUEI32(4), 0xDEADBEEF),
        (lambda m, v: corvantis.SystemClass(m).setName(v), lambda m: corvantis.SystemClass(m).getName(), b"Rig 7"),
        # The longest bytes value: 128 chunks, binary bytes kept as they are.
        (lambda m, v: corvantis.EntityClass(m, SCRATCH).setUEIBytes(1, v),
         lambda m: corvantis.EntityClass(m, SCRATCH).getUEIBytes(1), bytes(range(256)) * 12),
    ],
    ids=["u8", "u32", "name", "bytes-3072"],
)
def test_set_then_get(module, setter, getter, value):
    setter(module, value)
    assert getter(module) == value


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda m: corvantis.EntityClass(m, 3).getUEI8(63), 29),  # the module's own error code
        (lambda m: corvantis.SystemClass(m).getName(capacity=4), 1),  # longer than the buffer
        (lambda m: corvantis.EntityClass(m, SCRATCH).getUEIBytes(3), 14),  # a run that never ends
        (lambda m: m.getLink().getFactoryData(2, 1, capacity=10), 15),
        (lambda m: m.getLink().loadStoreSlot(2, 1, 3, bytes(40)), 15),  # slot of 32 bytes
    ],
    ids=["module-error", "memory", "endless-run", "factory-overrun", "slot-overrun"],
)
def test_errors_carry_code_and_text(module, call, code):
    with pytest.raises(corvantis.Error) as caught:
        call(module)
    error = caught.value
    assert isinstance(error, RuntimeError)
    assert error.code == code
    assert error.name == corvantis.errorText(code)
    assert error.text == corvantis.errorDescription(code)
    assert error.name in str(error)


def test_connect_failure_raises(sim):
    with socket_closed_port() as port:
        m = direct(corvantis.Module(2, 0))
        with pytest.raises(corvantis.Error) as caught:
            m.connectFromSpec(corvantis.LinkSpec.tcp("127.0.0.1", port))
        assert caught.value.code == 25  # qErrConnection
        assert not m.isConnected()


class socket_closed_port:
    """A loopback port with nothing listening on it."""

    def __enter__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        return self.socket.getsockname()[1]

    def __exit__(self, *args):
        self.socket.close()


def test_stream_readings_arrive_as_numbers(module):
    link = module.getLink()
    seen = {}
    caller = []
    done = threading.Condition()
    expected = {1: [0x11], 2: [0x2222], 3: [0x33333333], 5: [0x50, 0x51], 6: [0x6000, 0x6001],
                7: [0x70000000, 0x70000001]}

    def on_sample(sample):
        with done:
            caller.append(threading.get_ident())
            seen.setdefault(sample.option, []).append(sample.value)
            done.notify_all()

    # Every option of the demo entity: one sample per type and subindex, a bytes stream for type 4.
    link.registerStreamCallback(2, 61, 0xFF, 0, True, on_sample)
    with done:
        assert done.wait_for(lambda: all(len(seen.get(o, [])) >= len(v) for o, v in expected.items()), WAIT)
    for option, values in expected.items():
        assert sorted(seen[option]) == values
        assert all(type(v) is int for v in seen[option])
    assert all(isinstance(v, bytes) for v in seen.get(4, []))
    assert set(caller) != {threading.get_ident()}  # the library's worker thread ran them

    # The cache: fresh once, then stale; a key nobody sent raises.
    assert link.getStreamValue(2, 61, 1, 0, 0) == (0x11, True)
    assert link.getStreamValue(2, 61, 1, 0, 0) == (0x11, False)
    with pytest.raises(corvantis.Error) as caught:
        link.getStreamValue(2, 61, 9, 0, 0)
    assert caught.value.code == 3  # qErrNotFound
    assert corvantis.Link.createStreamKey(2, 61, 0xFF, 0, 0xFF) in link.filterActiveStreamKeys(2, 61)

    link.registerStreamCallback(2, 61, 0xFF, 0, False)
    assert link.filterActiveStreamKeys(2, 61) == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_callback_errors_do_not_stop_streaming(module):
    link = module.getLink()
    calls = []
    done = threading.Event()

    def failing(sample):
        calls.append(sample.value)
        if len(calls) >= 2:
            done.set()
        raise ValueError("callback fault")

    link.registerStreamCallback(2, 61, 5, 0, True, failing)  # two samples: subindex 0 and 1
    assert done.wait(WAIT)
    link.registerStreamCallback(2, 61, 5, 0, False)
    assert sorted(calls) == [0x50, 0x51]


def test_callback_unsubscribes_itself(module):
    # The callback holds the GIL and calls into the library, which waits for the module's reply.
    link = module.getLink()
    done = threading.Event()
    outcome = []

    def once(sample):
        if outcome:
            return
        try:
            link.registerStreamCallback(2, 61, 1, 0, False)
            outcome.append(link.filterActiveStreamKeys(2, 61))
        except corvantis.Error as e:
            outcome.append(e)
        done.set()

    link.registerStreamCallback(2, 61, 1, 0, True, once)
    assert done.wait(WAIT)
    assert outcome == [[]]
    assert corvantis.SystemClass(module).getSerialNumber() == SERIAL  # the link still answers


def test_waiting_call_releases_the_gil():
    # The module at the far end is this test itself: the reply to the worker's get is written by
    # the main thread, which can only run while the worker's call waits without the GIL.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    m = direct(corvantis.Module(2, False, 0))
    m.connectFromSpec(corvantis.LinkSpec.tcp("127.0.0.1", server.getsockname()[1]))
    peer, _ = server.accept()
    peer.settimeout(WAIT)
    result = []

    def get():
        try:
            result.append(corvantis.SystemClass(m).getSerialNumber())
        except corvantis.Error as e:
            result.append(e)

    worker = threading.Thread(target=get)
    worker.start()
    received = b""
    request = bytes([2, 3, 3, 0x49, 0x20])  # get of option 9 on the system entity
    while request not in received:
        received += peer.recv(256)
    peer.sendall(bytes([2, 7, 3, 9, 0, 0x12, 0x34, 0x56, 0x78]))
    worker.join(WAIT)
    assert not worker.is_alive()
    assert result == [0x12345678]
    m.disconnect()
    peer.close()
    server.close()


def test_store_slots(module):
    link = module.getLink()
    data = bytes(range(60))  # three write chunks: 25, 25, 10
    link.loadStoreSlot(2, 0, 2, data)
    assert link.storeSlotSize(2, 0, 2) == 60
    assert link.storeSlotCapacity(2, 0, 2) == 256
    assert link.unloadStoreSlot(2, 0, 2) == data
    with pytest.raises(corvantis.Error) as caught:
        link.unloadStoreSlot(2, 0, 2, capacity=10)
    assert caught.value.code == 15  # qErrOverrun


def test_factory_data(module):
    link = module.getLink()
    assert len(link.getFactoryData(2, 1)) == 29
    record = bytes(range(100, 140))  # two chunks
    link.setFactoryData(2, 5, record)
    assert link.getFactoryData(2, 5) == record


def test_module_behind_a_router(module):
    behind = corvantis.Module(BUS_ADDRESS, 0)
    behind.connectThroughLinkModule(module)
    assert behind.getModuleAddress() == BUS_ADDRESS
    assert corvantis.SystemClass(behind).getSerialNumber() == BUS_SERIAL
    assert corvantis.SystemClass(module).getSerialNumber() == SERIAL
    behind.disconnect()


def test_module_outlives_python_references(sim):
    # Entities keep their module alive; dropping every reference while subscribed ends cleanly.
    m = direct(corvantis.Module(2, 0))
    m.connectFromSpec(corvantis.LinkSpec.tcp("127.0.0.1", sim.port))
    system = corvantis.SystemClass(m)
    m.getLink().registerStreamCallback(2, 61, 1, 0, True, lambda s: None)
    del m
    assert system.getSerialNumber() == SERIAL
    del system


def test_discovery_types_without_transport():
    assert corvantis.enumerateModules(corvantis.SERIAL) == []
    assert corvantis.findModule(corvantis.SERIAL, SERIAL) is None
    with pytest.raises(ValueError):
        corvantis.enumerateModules(corvantis.TCPIP, "not an address")


NETNS_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "netns_pair.sh")


@pytest.fixture
def namespaces():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        pytest.skip("network namespaces need root and iproute2")
    host, mod = f"cvpy-h-{os.getpid()}", f"cvpy-m-{os.getpid()}"
    made = subprocess.run(
        ["bash", "-c", f'source "{NETNS_SCRIPT}" && netns_pair {host} {mod} 10.200.13.1/24 10.200.13.2/24'],
        capture_output=True)
    try:
        assert made.returncode == 0, made.stderr
        yield host, mod
    finally:
        for ns in (host, mod):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


DISCOVER = """
import corvantis, sys
serial = int(sys.argv[1], 16)
found = [(s.serialNumber, s.model, s.ipAddress) for s in corvantis.enumerateModules(corvantis.TCPIP)]
print(found)
assert found == [(serial, 6, "10.200.13.2")], found
m = corvantis.Module(2, 0)
config = m.getConfig(); config.enabled = False; config.fallback = False; m.setConfig(config)
m.connect(corvantis.TCPIP, serial)
assert corvantis.SystemClass(m).getSerialNumber() == serial
print("connected by serial number")
"""


def test_discovery_and_connect_by_serial_number(namespaces):
    host, mod = namespaces
    sim = Sim("-s", "2181F0EE", "-m", "6", "--tcp", "0", "--bind", "10.200.13.2", "--discovery",
              "--discovery-if", "10.200.13.2", prefix=("ip", "netns", "exec", mod))
    try:
        run = subprocess.run(["ip", "netns", "exec", host, sys.executable, "-c", DISCOVER, "2181F0EE"],
                             capture_output=True, text=True, timeout=60, env=os.environ)
    finally:
        sim.stop()
    assert run.returncode == 0, run.stdout + run.stderr
    assert "connected by serial number" in run.stdout
