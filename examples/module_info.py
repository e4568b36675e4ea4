#!/usr/bin/env python3
"""module_info.py: the Python twin of corvantis-module-info.

Lists the modules on a transport, or connects to one module and prints its serial number,
model and firmware version; optionally its first reading of a stream and the bytes of a store
slot.

    module_info.py --list usb|tcpip
    module_info.py --tcp 127.0.0.1:PORT [--direct] [--stream C.O.I] [--slot S.N [--write TEXT]]
    module_info.py --serial-port /dev/ttyUSB0 [--baud 115200] [--direct] ...
    module_info.py --usb 40F5849A [--direct] ...
"""
import argparse
import sys
import threading

import corvantis


def numbers(count):
    def parse(text):
        parts = [int(p) for p in text.split(".")]
        if len(parts) != count or not all(0 <= p < 256 for p in parts):
            raise argparse.ArgumentTypeError(f"expected {count} numbers joined by '.'")
        return parts
    return parse


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--list", choices=["usb", "tcpip"])
    where.add_argument("--tcp", metavar="ADDRESS:PORT")
    where.add_argument("--serial-port", metavar="PATH")
    where.add_argument("--usb", metavar="SERIAL")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--direct", action="store_true",
                        help="use the module's link itself, without a sharing server in front of it")
    parser.add_argument("--stream", type=numbers(3), metavar="C.O.I",
                        help="subscribe to command C, option O, index I and print the first reading")
    parser.add_argument("--slot", type=numbers(2), metavar="S.N", help="print the bytes of store S, slot N")
    parser.add_argument("--write", metavar="TEXT", help="write TEXT into the slot first")
    args = parser.parse_args()

    if args.list:
        kind = corvantis.USB if args.list == "usb" else corvantis.TCPIP
        for spec in corvantis.enumerateModules(kind):
            where = f" at {spec.ipAddress}:{spec.ipPort}" if spec.type == corvantis.TCPIP else ""
            print(f"Module {spec.serialNumber:08X}: model {spec.model} ({corvantis.modelName(spec.model)}){where}")
        return 0

    if args.tcp:
        address, _, port = args.tcp.rpartition(":")
        spec = corvantis.LinkSpec.tcp(address, int(port))
    elif args.serial_port:
        spec = corvantis.LinkSpec.serial(args.serial_port, args.baud)
    else:
        spec = corvantis.LinkSpec.usb(int(args.usb, 16))

    module = corvantis.Module(2, 0)
    if args.direct:
        config = module.getConfig()
        config.enabled = False
        module.setConfig(config)
    try:
        module.connectFromSpec(spec)
    except corvantis.Error as e:
        print(f"cannot connect: {e.text}", file=sys.stderr)
        return 1
    with module:
        system = corvantis.SystemClass(module)
        try:
            serial, model, version = system.getSerialNumber(), system.getModel(), system.getVersion()
        except corvantis.Error as e:
            print(f"module did not answer: {e.text}", file=sys.stderr)
            return 1
        print(f"Serial number: {serial:08X}\nModel: {model}\nFirmware: {corvantis.formatVersion(version)}")

        link = module.getLink()
        address = module.getModuleAddress()
        if args.stream:
            readings = []
            arrived = threading.Event()

            def on_sample(sample):
                if isinstance(sample.value, int):
                    readings.append(sample.value)
                    arrived.set()

            command, option, index = args.stream
            link.registerStreamCallback(address, command, option, index, True, on_sample)
            has = arrived.wait(2)
            link.registerStreamCallback(address, command, option, index, False)
            if not has:
                print("no stream reading: Timeout occurred", file=sys.stderr)
                return 1
            print(f"Stream {command}.{option}.{index}: {readings[0]}")
        if args.slot:
            store, slot = args.slot
            try:
                if args.write is not None:
                    link.loadStoreSlot(address, store, slot, args.write.encode())
                data = link.unloadStoreSlot(address, store, slot)
            except corvantis.Error as e:
                print(f"cannot use the store slot: {e.text}", file=sys.stderr)
                return 1
            print(f"Store slot {store}.{slot}: {len(data)} bytes:" + "".join(f" {b:02x}" for b in data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
