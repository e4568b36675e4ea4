"""Fixtures of the Python module's tests: module simulators (the built program) and connected
modules. CORVANTIS_MODULE_SIM names the simulator; PYTHONPATH finds the built module."""
import os
import selectors
import subprocess

import pytest

import corvantis

SIM = os.environ.get("CORVANTIS_MODULE_SIM", "corvantis-module-sim")
SERIAL = 0x40F5849A
BUS_SERIAL = 0x2181F0EE
BUS_ADDRESS = 10


class Sim:
    """A module simulator on a loopback TCP port (or as given in args), stopped at the end."""

    def __init__(self, *args, prefix=()):
        self.process = subprocess.Popen([*prefix, SIM, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        ready = selector.select(timeout=10)
        selector.close()
        line = self.process.stdout.readline() if ready else b""
        if not line.strip():
            self.stop()
            raise RuntimeError("module simulator did not start")
        self.port = int(line)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def sim():
    s = Sim("--tcp", "0", "-s", f"{SERIAL:08X}", "--bus-module", f"{BUS_SERIAL:08X}:{BUS_ADDRESS}:6")
    yield s
    s.stop()


def direct(module):
    config = module.getConfig()
    config.enabled = False
    module.setConfig(config)
    return module


@pytest.fixture
def module(sim):
    m = direct(corvantis.Module(2, 0))
    m.connectFromSpec(corvantis.LinkSpec.tcp("127.0.0.1", sim.port))
    yield m
    m.disconnect()
