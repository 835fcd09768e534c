#!/usr/bin/python3
"""Plays two phones against the real kelvarind over the real Bluetooth daemon.

Runs inside the throwaway VM (see tests/ble-vm/guest-scenario). Phone A is
controller hci1, phone B hci2; the device under test is kelvarind on hci0.
Each phone has its own bus connection with its own KeyboardDisplay agent, so
its Device1.Pair goes through that agent, while hci0's side of a pairing
goes through the daemon's default agent.

The emulated controllers hold one link to the device at a time (the device
stops advertising while a phone is connected), so the phones take turns, a
phone's controller off while it is away:
what must be there while the other phone looks (the administrator's events)
is made over HTTP meanwhile and read by the administrator afterwards.

Every step writes one line to the results file: "ok NAME" or
"FAIL NAME: why"; "info ..." lines carry figures. The first failure ends the
run (later steps build on earlier ones).
"""

import argparse
import asyncio
import json
import re
import struct
import sys
import time
import traceback
import urllib.error
import urllib.request

from dbus_next import BusType, Message, MessageType, Variant
from dbus_next.aio import MessageBus
from dbus_next.errors import DBusError
from dbus_next.service import ServiceInterface, method

DEVICE_INFO = "8c0c0002-3b21-4abc-9e3f-0a9c1f2e3d40"
REQUEST = "8c0c0003-3b21-4abc-9e3f-0a9c1f2e3d40"
RESPONSE = "8c0c0004-3b21-4abc-9e3f-0a9c1f2e3d40"
EVENTS = "8c0c0005-3b21-4abc-9e3f-0a9c1f2e3d40"

ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"

CALL_LIMIT = 60  # seconds for one call to the Bluetooth daemon
WAIT_LIMIT = 60  # seconds for a condition
SCAN_LIMIT = 30  # scans, at least, before a phone gives up looking for the device


class Failed(Exception):
    pass


class BluezError(Exception):
    def __init__(self, name, text):
        super().__init__(f"{name}: {text}")
        self.name = name


class Results:
    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8")

    def line(self, text):
        print(text, flush=True)
        self.file.write(text + "\n")
        self.file.flush()


class Agent(ServiceInterface):
    """A phone's agent: confirms every Numeric Comparison and remembers it."""

    def __init__(self):
        super().__init__("org.bluez.Agent1")
        self.confirmations = []

    @method()
    def Release(self):
        pass

    @method()
    def Cancel(self):
        pass

    @method()
    def RequestConfirmation(self, device: "o", passkey: "u"):
        self.confirmations.append((device, passkey))

    @method()
    def RequestAuthorization(self, device: "o"):
        pass

    @method()
    def AuthorizeService(self, device: "o", uuid: "s"):
        pass

    @method()
    def DisplayPasskey(self, device: "o", passkey: "u", entered: "q"):
        pass

    @method()
    def RequestPasskey(self, device: "o") -> "u":
        raise DBusError("org.bluez.Error.Rejected", "the phone expects a comparison")

    @method()
    def RequestPinCode(self, device: "o") -> "s":
        raise DBusError("org.bluez.Error.Rejected", "no PIN codes")

    @method()
    def DisplayPinCode(self, device: "o", pincode: "s"):
        raise DBusError("org.bluez.Error.Rejected", "no PIN codes")


async def wait_until(what, condition, limit=WAIT_LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = await condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {limit} s waiting for {what}")
        await asyncio.sleep(0.2)


def device_path(adapter, address):
    return f"{adapter}/dev_{address.replace(':', '_')}"


class Phone:
    """One bus connection, one agent, one controller."""

    def __init__(self, name, adapter, results):
        self.name = name
        self.results = results
        self.adapter = f"/org/bluez/{adapter}"
        self.agent = Agent()

    async def start(self):
        self.bus = await MessageBus(bus_type=BusType.SYSTEM).connect()
        agent_path = f"/phone/{self.name}/agent"
        self.bus.export(agent_path, self.agent)
        await self.call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", "os",
                        [agent_path, "KeyboardDisplay"])
        await self.set(self.adapter, ADAPTER, "Powered", Variant("b", True))
        self.address = await self.get(self.adapter, ADAPTER, "Address")

    async def call(self, path, interface, member, signature="", body=()):
        message = Message(destination="org.bluez", path=path, interface=interface,
                          member=member, signature=signature, body=list(body))
        reply = await asyncio.wait_for(self.bus.call(message), CALL_LIMIT)
        if reply.message_type == MessageType.ERROR:
            raise BluezError(reply.error_name, reply.body[0] if reply.body else "")
        return reply.body

    async def get(self, path, interface, name):
        return (await self.call(path, PROPERTIES, "Get", "ss", [interface, name]))[0].value

    async def set(self, path, interface, name, value):
        await self.call(path, PROPERTIES, "Set", "ssv", [interface, name, value])

    async def objects(self):
        return (await self.call("/", "org.freedesktop.DBus.ObjectManager",
                                "GetManagedObjects"))[0]

    async def discover(self, address):
        """Scans until the advertiser at `address` is seen; its object path.
        The emulated controllers report an advertiser once, when a scan
        starts, and the kernel drops a report that comes before it has
        marked the discovery as running: each scan is a fresh chance that
        fails about half the time, more often on a busy machine. So the scan
        is restarted every two seconds rather than left on, and the limit
        is a number of scans as well as a time, so that a slow machine gets
        as many chances as a quick one.
        A bonded phone's controller connects by itself when it sees the
        device advertise (even when the report came too early to count):
        that link is the device seen. A link of an unbonded phone that this
        driver did not ask for is dropped, since the device does not
        advertise while it holds one."""
        path = device_path(self.adapter, address)
        await self.set(self.adapter, ADAPTER, "Powered", Variant("b", True))
        await self.call(self.adapter, ADAPTER, "SetDiscoveryFilter", "a{sv}",
                        [{"Transport": Variant("s", "le")}])
        started = time.monotonic()
        scans = 0
        while True:
            await self.call(self.adapter, ADAPTER, "StartDiscovery")
            scans += 1
            try:
                for _ in range(10):
                    props = (await self.objects()).get(path, {}).get(DEVICE)
                    if props and "RSSI" in props:
                        self.results.line(f"info {self.name} saw {address} after {scans} scans "
                                          f"in {time.monotonic() - started:.1f} s")
                        return path, props
                    if props and props["Connected"].value and props["Paired"].value:
                        self.results.line(f"info {self.name} reconnected to {address} by itself "
                                          f"after {scans} scans in "
                                          f"{time.monotonic() - started:.1f} s")
                        return path, props
                    await asyncio.sleep(0.2)
            finally:
                await self.call(self.adapter, ADAPTER, "StopDiscovery")
            props = (await self.objects()).get(path, {}).get(DEVICE)
            if props and props["Connected"].value and not props["Paired"].value:
                self.results.line(f"info {self.name} drops a link to {address} it did not ask for")
                try:
                    await self.call(path, DEVICE, "Disconnect")
                except BluezError:
                    pass
            elapsed = time.monotonic() - started
            if scans >= SCAN_LIMIT and elapsed > WAIT_LIMIT:
                raise Failed(f"{self.name} did not see {address} advertise in {scans} scans "
                             f"({elapsed:.0f} s)")

    async def disconnect(self, path, on_device):
        """Drops the link, waits until the device's side sees it gone, then
        powers the controller off: a bonded phone left on reconnects by
        itself as soon as the device advertises, taking the one link."""
        await self.call(path, DEVICE, "Disconnect")
        await wait_until(f"the device to see {self.name} disconnected",
                         lambda: _is_false(self.get(on_device, DEVICE, "Connected")))
        await self.set(self.adapter, ADAPTER, "Powered", Variant("b", False))

    async def connect(self, path):
        if not await self.get(path, DEVICE, "Connected"):
            await self.call(path, DEVICE, "Connect")
        await wait_until(f"{self.name}: services resolved",
                         lambda: self.get(path, DEVICE, "ServicesResolved"))

    async def characteristics(self, path):
        found = {}
        for object_path, interfaces in (await self.objects()).items():
            props = interfaces.get(CHARACTERISTIC)
            if object_path.startswith(path + "/") and props:
                found[props["UUID"].value] = object_path
        return found

    async def read(self, characteristic):
        body = await self.call(characteristic, CHARACTERISTIC, "ReadValue", "a{sv}", [{}])
        return bytes(body[0])

    async def write(self, characteristic, data):
        await self.call(characteristic, CHARACTERISTIC, "WriteValue", "aya{sv}",
                        [bytes(data), {"type": Variant("s", "request")}])

    async def send(self, characteristic, request):
        """One framed request in writes of 20 bytes."""
        payload = json.dumps(request).encode()
        frame = struct.pack("<H", len(payload)) + payload
        for at in range(0, len(frame), 20):
            await self.write(characteristic, frame[at:at + 20])

    async def read_message(self, characteristic):
        """Reads one whole message at the link's MTU, waiting for its first
        bytes (the daemon answers a request after the write returned); None
        when nothing came. Each read must fit the MTU."""
        mtu = await self.get(characteristic, CHARACTERISTIC, "MTU")
        buffer = b""
        reads = 0
        self.last_reads = []  # the non-empty reads of this message, as they came
        deadline = time.monotonic() + WAIT_LIMIT
        while True:
            chunk = await self.read(characteristic)
            reads += 1
            if not chunk:
                if not buffer:
                    if time.monotonic() > deadline:
                        return None, reads, mtu
                    await asyncio.sleep(0.2)
                    continue
                raise Failed(f"empty read in the middle of a reply after {len(buffer)} bytes")
            if len(chunk) > min(mtu - 1, 512):
                raise Failed(f"a read returned {len(chunk)} bytes at MTU {mtu}")
            self.last_reads.append(chunk)
            buffer += chunk
            if len(buffer) >= 2:
                length = struct.unpack("<H", buffer[:2])[0]
                if len(buffer) >= 2 + length:
                    return json.loads(buffer[2:2 + length]), reads, mtu
            if reads > 5000:
                raise Failed("no end to the reply")


class DaemonLog:
    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    async def wait_for(self, text, count=1):
        async def seen():
            return self.count(text) >= count
        await wait_until(f"the daemon's log to show {text!r}", seen)


def http_status(port, token, rpc_method):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": rpc_method}).encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/api/v1/rpc",
        data=body,
        headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"},
        method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code


def expect(condition, why):
    if not condition:
        raise Failed(why)


async def scenario(args, results):
    log = DaemonLog(args.daemon_log)
    step_name = None

    def step(name):
        nonlocal step_name
        step_name = name
        started[name] = time.monotonic()

    def done():
        results.line(f"ok {step_name} ({time.monotonic() - started[step_name]:.1f} s)")

    started = {}
    try:
        step("daemon-advertising")
        await log.wait_for("BLE management advertising started")
        a = Phone("a", "hci1", results)
        b = Phone("b", "hci2", results)
        await a.start()
        await b.start()
        device = await a.get("/org/bluez/hci0", ADAPTER, "Address")
        a_on_device = device_path("/org/bluez/hci0", a.address)
        b_on_device = device_path("/org/bluez/hci0", b.address)
        results.line(f"info device={device} phone_a={a.address} phone_b={b.address}")
        expect(await a.get("/org/bluez/hci0", ADAPTER, "Pairable") is True,
               "hci0 is not pairable while unclaimed")
        done()

        step("a-sees-advertisement")
        a_dev, props = await a.discover(device)
        name = props.get("Name", props.get("Alias")).value
        expect(name == "Den", f"advertised name {name!r}, want 'Den'")
        done()

        step("a-reads-device-info-unpaired")
        await a.connect(a_dev)
        a_chars = await a.characteristics(a_dev)
        expect({DEVICE_INFO, REQUEST, RESPONSE, EVENTS} <= set(a_chars),
               f"characteristics found: {sorted(a_chars)}")
        raw_info = await a.read(a_chars[DEVICE_INFO])
        results.line(f"info device information read unpaired: {raw_info!r}")
        info = json.loads(raw_info)
        expect(info.get("claim_state") == "unclaimed" and info.get("device_name") == "Den"
               and info.get("protocol_version") == 1, f"device information {info}")
        expect(await a.get(a_dev, DEVICE, "Paired") is False, "phone A already paired")
        done()

        step("a-pairs-through-daemon-agent")
        await a.call(a_dev, DEVICE, "Pair")
        await wait_until("phone A paired", lambda: a.get(a_dev, DEVICE, "Paired"))
        expect(len(a.agent.confirmations) == 1,
               f"phone A's agent was asked {len(a.agent.confirmations)} times")
        await log.wait_for(f"Numeric Comparison pairing requested; displaying passkey on TV "
                           f"device={a.address}")
        await log.wait_for("Spawned pairing-display overlay pid=")
        await log.wait_for(f"Pairing complete; hiding passkey overlay device={a.address}")
        await a.disconnect(a_dev, a_on_device)
        done()

        step("b-pairs-before-claim")
        b_dev, _ = await b.discover(device)
        await b.connect(b_dev)
        await b.call(b_dev, DEVICE, "Pair")
        await wait_until("phone B paired", lambda: b.get(b_dev, DEVICE, "Paired"))
        await log.wait_for(f"Pairing complete; hiding passkey overlay device={b.address}")
        # Before the claim a paired phone may only claim (or reset, which does nothing).
        b_chars = await b.characteristics(b_dev)
        await b.send(b_chars[REQUEST], {"id": 5, "method": "list_entries", "params": {}})
        reply, _, _ = await b.read_message(b_chars[RESPONSE])
        expect(reply == {"id": 5, "error": {"code": "not_claimed",
                                            "message": "device is not claimed"}},
               f"phone B's request before the claim: {reply}")
        await b.disconnect(b_dev, b_on_device)
        done()

        step("a-claims")
        a_dev, _ = await a.discover(device)
        await a.connect(a_dev)
        a_chars = await a.characteristics(a_dev)
        await a.send(a_chars[REQUEST], {"id": 1, "method": "claim",
                                        "params": {"device_name": "Pixel"}})
        reply, reads, mtu = await a.read_message(a_chars[RESPONSE])
        results.line(f"info claim reply: {reads} reads at MTU {mtu}")
        expect(reply is not None and reply.get("id") == 1, f"claim reply {reply}")
        token = reply.get("result", {}).get("http_token", "")
        expect(re.fullmatch(r"[0-9a-f]{64}", token) is not None, f"claim reply {reply}")
        shown = json.loads(json.dumps(reply))
        shown["result"]["http_token"] = "<64 hex digits>"
        results.line(f"info claim reply: {json.dumps(shown, separators=(',', ':'))}")

        async def not_pairable():
            return await a.get("/org/bluez/hci0", ADAPTER, "Pairable") is False
        await wait_until("hci0 to stop being pairable", not_pairable)
        info = json.loads(await a.read(a_chars[DEVICE_INFO]))
        expect(info.get("claim_state") == "claimed", f"device information {info}")
        done()

        step("http-with-token")
        status = await asyncio.to_thread(http_status, args.http_port, token, "health")
        expect(status == 200, f"HTTP with the token: {status}")
        status = await asyncio.to_thread(http_status, args.http_port, "0" * 64, "health")
        expect(status == 401, f"HTTP with another token: {status}")
        done()

        step("framing-error-then-answered")
        # A frame announcing more than the daemon takes drops what is
        # buffered, without a reply; the next request is answered.
        errors = log.count("Dropping connection state after framing error")
        await a.write(a_chars[REQUEST], b"\x01\x40")
        await log.wait_for("Dropping connection state after framing error error=frame length "
                           "16385 exceeds the configured maximum 16384", errors + 1)
        await a.send(a_chars[REQUEST], {"id": 3, "method": "ping"})
        reply, _, mtu = await a.read_message(a_chars[RESPONSE])
        expect(reply is not None and reply.get("id") == 3 and "result" in reply,
               f"reply after the framing error: {reply}")
        results.line(f"info ping reply at MTU {mtu}, each read: "
                     + " | ".join(chunk.hex(" ") for chunk in a.last_reads))
        # An empty frame is no request: answered with id 0 and parse_error.
        await a.write(a_chars[REQUEST], b"\x00\x00")
        reply, _, _ = await a.read_message(a_chars[RESPONSE])
        expect(reply is not None and reply.get("id") == 0
               and reply.get("error", {}).get("code") == "parse_error",
               f"reply to an empty frame: {reply}")
        results.line(f"info empty frame reply: {b''.join(a.last_reads)!r}")
        done()

        step("admin-disconnect")
        # A reply left unread goes with the administrator's link.
        await a.send(a_chars[REQUEST], {"id": 2, "method": "ping"})
        await a.disconnect(a_dev, a_on_device)
        await log.wait_for(f"BLE peer disconnected; clearing transport session state "
                           f"peer={a.address}")
        done()

        step("b-reads-nothing-of-the-admin")
        # B comes while A is away (one link at a time); the administrator's
        # events are made over HTTP meanwhile and A reads them later.
        b_dev, _ = await b.discover(device)
        await b.connect(b_dev)
        b_chars = await b.characteristics(b_dev)
        status = await asyncio.to_thread(http_status, args.http_port, token, "reload_config")
        expect(status == 200, f"reload_config over HTTP: {status}")
        for uuid, label in ((EVENTS, "Events"), (RESPONSE, "Response")):
            got = await b.read(b_chars[uuid])
            expect(got == b"", f"phone B read {len(got)} bytes of the {label} outbox")
            await log.wait_for(f"BLE outbox read by a device it is not for; returning empty "
                               f"label={label} peer={b.address}")
        done()

        step("b-permission-denied")
        # A stranger's requests are answered, with a refusal and nothing else.
        for request in ({"id": 7, "method": "list_entries", "params": {}},
                        {"id": 8, "method": "ping"}):
            await b.send(b_chars[REQUEST], request)
            reply, _, _ = await b.read_message(b_chars[RESPONSE])
            expect(reply is not None and reply.get("id") == request["id"]
                   and reply.get("error", {}).get("code") == "permission_denied"
                   and "result" not in reply, f"phone B's reply to {request}: {reply}")
            results.line(f"info phone B's reply: {b''.join(b.last_reads)!r}")
        await b.disconnect(b_dev, b_on_device)
        done()

        step("a-reads-the-events-b-could-not")
        a_dev, _ = await a.discover(device)
        await a.connect(a_dev)
        event, reads, mtu = await a.read_message(a_chars[EVENTS])
        expect(event is not None and event.get("api_version") == 1,
               f"the administrator's first event: {event}")
        results.line(f"info first event: {reads} reads at MTU {mtu}, the first "
                     f"{a.last_reads[0].hex(' ')}; {json.dumps(event)}")
        await a.disconnect(a_dev, a_on_device)
        done()

        step("pairing-after-claim-refused")
        # B forgets its bond on both sides, as a new phone would be; the test
        # makes hci0 pairable for this one step so the agent is asked.
        await b.set(b.adapter, ADAPTER, "Powered", Variant("b", True))
        await b.call(b.adapter, ADAPTER, "RemoveDevice", "o", [b_dev])
        await a.call("/org/bluez/hci0", ADAPTER, "RemoveDevice", "o", [b_on_device])

        # Powered on with its bond, B's controller may have connected by
        # itself; a link left from then, no longer bonded, would hold the one
        # link for good and the device would not advertise.
        async def unlinked():
            linked = []
            for phone, path in ((b, b_dev), (a, b_on_device)):
                props = (await phone.objects()).get(path, {}).get(DEVICE)
                if props and props["Connected"].value:
                    linked.append((phone, path))
            for phone, path in linked:
                try:
                    await phone.call(path, DEVICE, "Disconnect")
                except BluezError:
                    pass
            return not linked
        await wait_until("no link between phone B and the device", unlinked)
        refusals = log.count("Pairing refused: the device has an administrator")
        await a.set("/org/bluez/hci0", ADAPTER, "Pairable", Variant("b", True))
        b_dev, _ = await b.discover(device)
        await b.connect(b_dev)
        try:
            await b.call(b_dev, DEVICE, "Pair")
            raise Failed("phone B paired while the device is claimed")
        except BluezError as error:
            results.line(f"info refused pairing: {error}")
        await log.wait_for("Pairing refused: the device has an administrator method=compare",
                           refusals + 1)
        expect(await b.get(b_dev, DEVICE, "Paired") is False, "phone B shows as paired")
        done()

        step("refused-link-drops-and-reads-fail")
        await wait_until("phone B's link to drop",
                         lambda: _is_false(b.get(b_dev, DEVICE, "Connected")))
        await b.connect(b_dev)
        b_chars = await b.characteristics(b_dev)
        try:
            got = await b.read(b_chars[RESPONSE])
            raise Failed(f"phone B read the response outbox unpaired: {got!r}")
        except BluezError as error:
            results.line(f"info unpaired protected read: {error}")
        await a.set("/org/bluez/hci0", ADAPTER, "Pairable", Variant("b", False))
        done()

        step("admin-reset-removes-bond")
        # B leaves the one link to A, which resets the device: the daemon
        # removes A's bond and opens pairing again.
        try:
            await b.call(b_dev, DEVICE, "Disconnect")
        except BluezError:
            pass
        await b.set(b.adapter, ADAPTER, "Powered", Variant("b", False))
        a_dev, _ = await a.discover(device)
        await a.connect(a_dev)
        a_chars = await a.characteristics(a_dev)
        await a.send(a_chars[REQUEST], {"id": 9, "method": "factory_reset"})
        await log.wait_for(f"Removed BlueZ bond after factory_reset peer={a.address}")

        async def bond_gone():
            return a_on_device not in await a.objects()
        await wait_until("hci0 to forget phone A", bond_gone)

        async def pairable():
            return await a.get("/org/bluez/hci0", ADAPTER, "Pairable") is True
        await wait_until("hci0 to be pairable again", pairable)
        status = await asyncio.to_thread(http_status, args.http_port, token, "health")
        expect(status == 401, f"HTTP with the old token after the reset: {status}")
        done()
        results.line("ok done")
        return 0
    except Exception as error:  # any failure at all fails the step it happened in
        results.line(f"FAIL {step_name}: {type(error).__name__}: {error}")
        for frame in traceback.format_exc().splitlines():
            results.line(f"info {frame}")
        return 1


async def _is_false(value):
    return (await value) is False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon-log", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--http-port", type=int, required=True)
    args = parser.parse_args()
    results = Results(args.results)
    return asyncio.run(scenario(args, results))


if __name__ == "__main__":
    sys.exit(main())
